/*
 * Opens board sessions for the windows' jobs, turns engine progress and planned work into what a
 * job shows, and runs the recovery of interrupted writes. A session request borrows the job's
 * control for its stop flag, notes and wait limit. For a write, expectWrite() gives a first
 * estimate from the image alone, and expectWritePlan() replaces it once the plan is known.
 * guardedChange() and offerRecovery() work as a pair: the first recognises a refusal over pending
 * journals, the second clears them after the user agrees.
 */
#include "gui/WindowSession.h"

#include <algorithm>

#include "board/FlashOperations.h"
#include "board/Pacer.h"
#include "board/Scheduler.h"
#include "flash/Recovery.h"
#include "flash/SectorImage.h"
#include "flash/WritePlan.h"
#include "gui/ErrorBox.h"
#include "gui/WindowRecord.h"
#include "platform/Clock.h"
#include "platform/TextForms.h"

namespace gui {
namespace {

// Every window job's request: the same lock key, holder name and bounded
// wait, whichever way the session is opened.
flash::SessionRequest jobRequest(board::Board& board, board::BoardIndex index, flash::BoardPurpose purpose,
                                 const QString& job, JobControl& control) {
  // The note callback and the stop flag refer to control, so it has to outlive the opening of the
  // session.
  return {.board = board,
          .libraryFile = board.libraryFile(),
          .index = index,
          .purpose = purpose,
          .holder = ApplicationTitle + ' ' + job,
          .wait = true,
          .stop = control.stopFlag(),
          .note =
              [&control, index](const QString& note) {
                control.log(note);
                // The session says so once, when the wait begins.
                if (note.startsWith(QLatin1String("waiting for board"))) {
                  control.waitingForBoard(index, control.boardWaitLimit());
                }
              },
          .waitAtMost = control.boardWaitLimit()};
}

// Opens a session; a Stop while waiting for the board is a refusal, as the
// board was never reached.
template <typename Open>
std::unique_ptr<flash::BoardSession> openOrRefuse(board::BoardIndex index, JobControl& control, const Open& open) {
  try {
    std::unique_ptr<flash::BoardSession> session = open();
    // Called on success and on a stop, so the job no longer shows itself as waiting for the board.
    control.waited();
    return session;
  } catch (const board::Stopped&) {
    control.waited();
    // Stopped is turned into a SessionError so that the caller's guard reports it like any other
    // refusal. InUse is not JournalsPending, so no recovery is offered for it.
    throw flash::SessionError(flash::SessionRefusal::InUse,
                              "stopped while waiting for board " + platform::decimalText(index) +
                                  ", which another process holds; nothing was sent to it");
  }
}

}  // namespace

std::unique_ptr<flash::BoardSession> openJobSession(board::Board& board, board::BoardIndex index,
                                                    flash::BoardPurpose purpose, const QString& job,
                                                    JobControl& control,
                                                    const std::function<flash::JobIdentity()>& firstCalls,
                                                    std::optional<uint32_t> listedDeviceId) {
  flash::SessionRequest request = jobRequest(board, index, purpose, job, control);
  request.listedDeviceId = listedDeviceId;
  // The request is a local borrowed by the lambda, which openOrRefuse() runs before it returns.
  return openOrRefuse(index, control, [&] { return flash::BoardSession::openForJob(request, firstCalls); });
}

// Meant as the first calls of a session whose job reads the ID anyway; only the ID is filled in.
flash::JobIdentity deviceIdRead(const board::FlashLink& link) {
  flash::JobIdentity identity;
  identity.deviceId = board::readDeviceId(link);
  return identity;
}

flash::WriteControl engineControl(JobControl& job) {
  flash::WriteControl control;
  control.stop = job.stopFlag();
  control.progress = [&job](const char* phase, int64_t done, int64_t total) {
    const QString name = QString::fromUtf8(phase);
    // An erase counts sectors and the other phases count bytes. done is the number finished, so 2
    // of 5 done shows as "sector 3 of 5".
    const bool sectors = name == QLatin1String(flash::PhaseErase);
    job.progress(
        {name,
         sectors ? name + " sector " + platform::decimalText(done + 1) + " of " + platform::decimalText(total) : name,
         done, total, !sectors});
  };
  return control;
}

namespace {

// The library's two calls of a byte cycle, over the wait: a guess that the
// job's own pace soon corrects (see flash::ProgressMeter).
constexpr double CallsSeconds = 1e-6;
constexpr int64_t SectorCount = board::FlashSize / board::SectorSize;

// What the engine's phases after the plan cost in byte cycles and erases.
struct WritePhases {
  // Erases are counted in operations, so a chip erase is 1; the other four fields are numbers of
  // byte cycles.
  int64_t erases = 0;
  int64_t eraseChecks = 0;
  int64_t programs = 0;
  int64_t restores = 0;
  int64_t verifies = 0;
};

void expectAfterPlan(JobControl& job, const WritePhases& w, bool chip, double cycle) {
  // An erase is priced by its settle time, which differs for chip and sector, and not by the byte
  // cycle.
  job.expect(flash::PhaseErase, w.erases, (chip ? board::ChipEraseSettleMs : board::SectorEraseSettleMs) / 1000.0);
  job.expect(flash::PhaseEraseCheck, w.eraseChecks, cycle);
  job.expect(flash::PhaseProgram, w.programs, cycle);
  job.expect(flash::PhaseRestore, w.restores, cycle);
  job.expect(flash::PhaseVerify, w.verifies, cycle);
}

}  // namespace

double cycleSeconds(int64_t delayTicks, int64_t ticksPerSecond) {
  // With 1,000,000 ticks per second, a delay of 5 ticks is 5 µs, and the calls make it 6 µs. A
  // frequency of zero or below gives no wait instead of a division by zero, and a negative delay
  // is raised to zero.
  const double wait = ticksPerSecond > 0 ? static_cast<double>(delayTicks) / static_cast<double>(ticksPerSecond) : 0;
  return std::max(wait, 0.0) + CallsSeconds;
}

// A worst case made before the board is read: every touched sector is taken as erased, programmed
// and restored.
void expectWrite(JobControl& job, const flash::Segments& image, flash::EraseMode erase, double cycle) {
  const bool chip = erase == flash::EraseMode::Chip;
  int64_t imageBytes = 0;
  int64_t sectors = 0;
  int64_t outside = 0;  // bytes of the touched sectors outside the image
  for (const flash::SectorImage& sector : flash::sectorsOf(image)) {
    imageBytes += sector.imageBytes;
    // With sectors of 65536 bytes, an image of 1000 bytes in one sector leaves 64536 outside.
    // These are read twice before the erase and restored after it, so they count for 129072 cycles
    // of second reading.
    outside += board::SectorSize - sector.imageBytes;
    ++sectors;
  }
  // The chip erase reads a sample of every sector twice instead: every 16th
  // byte.
  job.expect(flash::PhasePlanRead, chip ? 0 : imageBytes, cycle);
  // Two samples of one byte in 16 come to an eighth of the flash.
  job.expect(flash::PhaseSecondRead, chip ? 2 * SectorCount * board::SectorSize / 16 : 2 * outside, cycle);
  // A chip erase is one operation, but its check and the final verify cover the whole flash, and
  // nothing is restored.
  expectAfterPlan(
      job,
      chip ? WritePhases{1, board::FlashSize, imageBytes, 0, board::FlashSize}
           : WritePhases{sectors, sectors * board::SectorSize, imageBytes, outside, sectors * board::SectorSize},
      chip, cycle);
}

void expectWritePlan(JobControl& job, const flash::WritePlan& plan, double cycle) {
  // The plan exists only after both reading phases, so they are closed here whatever the estimate
  // said.
  job.phaseDone(flash::PhasePlanRead);
  job.phaseDone(flash::PhaseSecondRead);
  const flash::PlanCounts c = flash::planCounts(plan);
  int64_t programOnlyBytes = 0;
  for (const flash::SectorPlan& sector : plan.sectors) {
    // A sector programmed without an erase is verified over its image bytes only, an erased one
    // over its full size. Two erased sectors of 65536 bytes and 100 program-only bytes give 131172
    // cycles of verifying.
    if (sector.action == flash::SectorAction::ProgramOnly) programOnlyBytes += sector.imageBytes;
  }
  expectAfterPlan(job,
                  plan.chipErase ? WritePhases{1, board::FlashSize, c.program, c.restore, board::FlashSize}
                                 : WritePhases{c.erased, c.erased * board::SectorSize, c.program, c.restore,
                                               c.erased * board::SectorSize + programOnlyBytes},
                  plan.chipErase, cycle);
}

void guardedChange(const std::function<void()>& handler, const std::function<void()>& offer) {
  try {
    handler();
  } catch (const flash::SessionError& e) {
    // The reason is shown before the offer, so the user knows what the question is about. The
    // handler's stack is already unwound, so its session is gone before a recovery opens its own.
    // The offer has a guard of its own because it runs inside this catch block, where the one
    // around handler() no longer applies.
    showCurrentException();
    if (e.why() == flash::SessionRefusal::JournalsPending) guarded(offer);
  } catch (...) {
    showCurrentException();
  }
}

void offerRecovery(JobRunner& jobs, board::Board& board, board::BoardIndex index, int64_t delayTicks,
                   const QString& delayText, const std::function<void(const QString&)>& log) {
  // Tested before the question, so no recovery is offered while a job runs.
  if (JobRunner::anyBusy()) return;
  if (!askYesNo(QString("Recover board %1 now? What an interrupted write left in a sector is put back as it was, "
                        "where nothing has changed it since.")
                    .arg(index))) {
    return;
  }
  int64_t recovered = 0;
  QString failure;
  bool stopped = false;
  // Recorded as a change, with no name and device ID 0 until the session supplies them.
  WindowRecord record(QStringLiteral("recover"), {"delay=" + delayText}, index, QString(), 0, true,
                      logOnWindow(&jobs, log));
  record.endOnError([&] {
    jobs.run(QStringLiteral("A recovery"), index, [&](JobControl& job) {
      // Opened as the command line's recover opens it: the board's name and
      // device ID asked, so a journal of another board is told.
      const flash::SessionRequest request =
          jobRequest(board, index, flash::BoardPurpose::Recover, QStringLiteral("Recover"), job);
      const auto session = openOrRefuse(index, job, [&] { return flash::BoardSession::open(request); });
      const std::vector<QString>& journals = session->pendingJournals();
      record.setName(session->info().name);
      // With nothing pending no "started" line is written; the job then ends with a summary of 0
      // recovered.
      if (!journals.empty()) {
        QStringList paths;
        for (const QString& path : journals) paths << path;
        record.started(session->deviceId(), "recover " + paths.join(", "));
      }
      for (const QString& path : journals) {
        // Each journal gets a new pacer and is run to its end before the next one begins.
        board::Pacer pacer(platform::clock());
        const flash::RecoverResult r = board::runAlone(
            pacer, flash::recoverJournal(pacer, session->recoverJob(path, delayTicks, engineControl(job), false)));
        const QString text = flash::recoverResultText(r, delayText);
        // Journals already recovered stay so, and the ones after this are not touched.
        if (r.outcome == flash::RecoverOutcome::Stopped) {
          job.log("Stopped " + text + ".");
          record.stopped("Stopped " + text);
          stopped = true;
          return;
        }
        if (!flash::recovered(r.outcome)) {
          // Kept as text and thrown after the run. Recording it here, inside the job, keeps the
          // first rewritten byte, which an exception's message alone would lose.
          failure = text;
          record.failed(text, r.firstRewritten);
          return;
        }
        job.log(text + ".");
        ++recovered;
      }
    });
  });
  if (stopped) return;
  if (!failure.isEmpty()) {
    log(errorBoxText(failure));
    throw platform::UserError(failure);
  }
  const QString summary = flash::recoveredSummaryText(recovered, index);
  // No hash is given, as a recovery has no single image to vouch for; the summary goes in as the
  // note.
  record.done({}, summary);
  log(summary);
}

}  // namespace gui
