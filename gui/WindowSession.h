#pragma once

#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "board/Board.h"
#include "board/FlashProtocol.h"
#include "flash/BoardSession.h"
#include "flash/WriteEngine.h"
#include "gui/JobRunner.h"

// The windows' side of the board session: each job that reads or changes a
// board's flash opens one on the board thread before its first call and
// closes it when it ends, so the command line can use the board between
// jobs. The lock, the pending-journal rule and their texts are the core's.
namespace gui {

// Opens the job's session; a board whose library has a file is always
// locked (see board::Board::libraryFile). A board another process holds is
// waited for up to the job's limit (JobControl::boardWaitLimit); the wait is
// logged, and Stop ends it. The lock names the holder
// "VorlinFlashUploader <job>". A read's warning of pending journals goes to
// the job's log. firstCalls: the job's own first calls (see
// flash::BoardSession::openForJob); listedDeviceId: the device ID the
// window's device list gave for the board, the lock's key when firstCalls
// does not ask it. Throws the core's SessionError, whose text the error box
// shows.
std::unique_ptr<flash::BoardSession> openJobSession(board::Board& board, board::BoardIndex index,
                                                    flash::BoardPurpose purpose, const QString& job,
                                                    JobControl& control,
                                                    const std::function<flash::JobIdentity()>& firstCalls = {},
                                                    std::optional<uint32_t> listedDeviceId = std::nullopt);

// What a job learns from its first call when that reads the device ID (the
// described upload's and the test fill's erase): that read, made here.
flash::JobIdentity deviceIdRead(const board::FlashLink& link);

// The write engine's progress and Stop through the job: sectors counted
// while erasing, bytes with figures in the other phases.
flash::WriteControl engineControl(JobControl& job);

// What one byte cycle (an address write, a wait of delayTicks, a data read
// or write) is expected to take, in seconds: the wait and the library's two
// calls.
double cycleSeconds(int64_t delayTicks, int64_t ticksPerSecond);

// The write engine's phases as the job expects them before the plan is
// read: every sector the image touches erased and put back around it.
void expectWrite(JobControl& job, const flash::Segments& image, flash::EraseMode erase, double cycleSeconds);
// The same once the plan is known (WriteControl::changing): the phases that
// follow as the plan has them, the reads before it over.
void expectWritePlan(JobControl& job, const flash::WritePlan& plan, double cycleSeconds);

// Runs a handler that may erase or program a board under the error guard.
// When its session was refused over pending journals, the refusal's error
// box is followed by `offer` (offerRecovery), itself guarded.
void guardedChange(const std::function<void()>& handler, const std::function<void()>& offer);

// Asks whether to recover the journals pending for the board now; yes
// recovers each on the board thread with the core's checks (no force),
// progress and Stop through jobs, and logs the core's text for each. A
// journal that cannot be recovered (its sector changed since, another
// board) is logged and thrown, for the error box.
void offerRecovery(JobRunner& jobs, board::Board& board, board::BoardIndex index, int64_t delayTicks,
                   const QString& delayText, const std::function<void(const QString&)>& log);

}  // namespace gui
