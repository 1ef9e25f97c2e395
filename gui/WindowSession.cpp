#include "gui/WindowSession.h"

#include "board/FlashOperations.h"
#include "board/Pacer.h"
#include "board/Scheduler.h"
#include "flash/Recovery.h"
#include "gui/ErrorBox.h"
#include "platform/Clock.h"
#include "platform/TextForms.h"

namespace gui {
namespace {

std::chrono::milliseconds boardWaitLimit{30'000};

}  // namespace

void setBoardWaitLimit(std::chrono::milliseconds limit) { boardWaitLimit = limit; }

namespace {

// Every window job's request: the same lock key, holder name and bounded
// wait, whichever way the session is opened.
flash::SessionRequest jobRequest(board::Board& board, board::BoardIndex index, flash::BoardPurpose purpose,
                                 const QString& job, JobControl& control) {
  return {.board = board,
          .libraryFile = board.libraryFile(),
          .index = index,
          .purpose = purpose,
          .holder = ApplicationTitle + ' ' + job,
          .wait = true,
          .stop = control.stopFlag(),
          .note = [&control](const QString& note) { control.log(note); },
          .waitAtMost = boardWaitLimit};
}

// Opens a session; a Stop while waiting for the board is a refusal, as the
// board was never reached.
template <typename Open>
std::unique_ptr<flash::BoardSession> openOrRefuse(board::BoardIndex index, const Open& open) {
  try {
    return open();
  } catch (const board::Stopped&) {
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
  return openOrRefuse(index, [&] { return flash::BoardSession::openForJob(request, firstCalls); });
}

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
    const bool sectors = name == QLatin1String(flash::PhaseErase);
    job.progress(
        {name,
         sectors ? name + " sector " + platform::decimalText(done + 1) + " of " + platform::decimalText(total) : name,
         done, total, !sectors});
  };
  return control;
}

void guardedChange(const std::function<void()>& handler, const std::function<void()>& offer) {
  try {
    handler();
  } catch (const flash::SessionError& e) {
    showCurrentException();
    if (e.why() == flash::SessionRefusal::JournalsPending) guarded(offer);
  } catch (...) {
    showCurrentException();
  }
}

void offerRecovery(JobRunner& jobs, board::Board& board, board::BoardIndex index, int64_t delayTicks,
                   const QString& delayText, const std::function<void(const QString&)>& log) {
  if (JobRunner::anyBusy()) return;
  if (!askYesNo(QString("Recover board %1 now? What an interrupted write left in a sector is put back as it was, "
                        "where nothing has changed it since.")
                    .arg(index))) {
    return;
  }
  int64_t recovered = 0;
  QString failure;
  bool stopped = false;
  jobs.run(QStringLiteral("A recovery"), index, [&](JobControl& job) {
    // Opened as the command line's recover opens it: the board's name and
    // device ID asked, so a journal of another board is told.
    const flash::SessionRequest request =
        jobRequest(board, index, flash::BoardPurpose::Recover, QStringLiteral("Recover"), job);
    const auto session = openOrRefuse(index, [&] { return flash::BoardSession::open(request); });
    for (const QString& path : session->pendingJournals()) {
      board::Pacer pacer(platform::clock());
      const flash::RecoverResult r = board::runAlone(
          pacer, flash::recoverJournal(pacer, session->recoverJob(path, delayTicks, engineControl(job), false)));
      const QString text = flash::recoverResultText(r, delayText);
      if (r.outcome == flash::RecoverOutcome::Stopped) {
        job.log("Stopped " + text + ".");
        stopped = true;
        return;
      }
      if (!flash::recovered(r.outcome)) {
        failure = text;
        return;
      }
      job.log(text + ".");
      ++recovered;
    }
  });
  if (stopped) return;
  if (!failure.isEmpty()) {
    log(errorBoxText(failure));
    throw platform::UserError(failure);
  }
  log(flash::recoveredSummaryText(recovered, index));
}

}  // namespace gui
