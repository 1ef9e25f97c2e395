#pragma once

#include <memory>
#include <string>

#include "board/BoardLibrary.h"
#include "board/FlashOperations.h"
#include "cli/Options.h"
#include "cli/Output.h"
#include "flash/BoardSession.h"

// The board library for the length of a command, and the board it names
// opened through the core's board session (its lock, its answer check and
// the pending-journal rule).
namespace cli {

// The session's purpose for the command's own work: whether it erases or
// programs (refused over a pending journal), recovers, or only reads.
flash::BoardPurpose purposeOf(const Options& options);

// The request for a board's session for the command: the lock held in the
// name of "vorlin-flash COMMAND", --wait honoured, notes on stderr.
flash::SessionRequest boardRequest(board::BoardLibrary& library, board::BoardIndex index, flash::BoardPurpose purpose,
                                   const Options& options, Output& output, const board::StopFlag& stop);

// Opens it; throws Failure with the refusal's exit status (boardRefusalExit).
std::unique_ptr<flash::BoardSession> openBoard(board::BoardLibrary& library, board::BoardIndex index,
                                               flash::BoardPurpose purpose, const Options& options, Output& output,
                                               const board::StopFlag& stop);

// The exit status of a session refused: 3 for a board that is missing or
// does not answer, 75 for one in use, 1 for a pending journal, 4 for a folder.
int boardRefusalExit(flash::SessionRefusal why);

class Session {
 public:
  // Loads the library (exit 3 when it cannot be used) and, when the command
  // needs a board, opens the board's session for purposeOf(options) before
  // any traffic.
  Session(const Options& options, Output& output, const board::StopFlag& stop, bool needsBoard);

  board::BoardLibrary& library() { return *library_; }
  board::BoardIndex index() const { return index_; }
  // The session's board as the core's jobs use it (every call's status
  // looked at, see flash::BoardSession::board()); the library itself before
  // a board is opened.
  board::FlashLink link() { return {board_ ? board_->board() : *library_, index_, platform::clock()}; }
  // The board as the device list names it ("[0] name - DeviceID: 5A7100"),
  // for a map's title: its name call and its device ID call.
  QString boardEntry();

  // Progress on the output's line; the stop flag read before every byte.
  board::LoopControl control();

  // The board's session: its name, device ID and pending journals, and the
  // core's jobs for it.
  const flash::BoardSession& board() const { return *board_; }
  uint32_t deviceId() const { return board_->deviceId(); }
  // A delay option in counter ticks for this session's board: microseconds
  // as given, or with "auto" the recommended delay of the board's saved
  // calibration, said on stderr and in the JSON ("delay_auto"). Without a
  // usable profile a usage error that points at `vorlin-flash calibrate`;
  // the library is asked for the device ID only, no register is touched.
  int64_t delayTicks(const std::string& text, const QString& option = "--delay");

 private:
  Output& output_;
  const board::StopFlag& stop_;
  std::unique_ptr<board::BoardLibrary> library_;
  board::BoardIndex index_ = 0;
  std::unique_ptr<flash::BoardSession> board_;
};

// Session::delayTicks for a board's session opened by the core's job.
int64_t boardDelayTicks(const flash::BoardSession& board, const std::string& text, const QString& option,
                        Output& output);

// A delay option in counter ticks; a bad value is a usage error naming it.
int64_t delayTicks(const std::string& microseconds, const QString& option);

// The --delay word that takes the delay from the board's calibration.
inline constexpr const char* AutoDelay = "auto";

}  // namespace cli
