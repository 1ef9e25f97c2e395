/*
 * Keeps one job's record as a template and writes stamped copies of it to the run log. A job calls
 * started() before it changes the flash, then one of done(), stopped() or failed(), which all pass
 * through end(). A line that cannot be written stops the job at the start, but gives only a
 * warning at the end, when the board's work is already over.
 */
#include "gui/WindowRecord.h"

#include <QMetaObject>
#include <QPointer>
#include <exception>
#include <new>

#include "flash/BoardResult.h"
#include "flash/JobRecord.h"
#include "platform/Clock.h"
#include "platform/TextForms.h"
#include "platform/UserError.h"

namespace gui {

WindowRecord::WindowRecord(const QString& command, QStringList arguments, board::BoardIndex board, QString boardName,
                           uint32_t deviceId, bool changes, std::function<void(const QString&)> warn)
    : record_(flash::runRecord(command, std::move(arguments))), warn_(std::move(warn)) {
  record_.board = board;
  record_.name = std::move(boardName);
  record_.deviceId = deviceId;
  try {
    log_ = std::make_unique<flash::RunLog>(flash::windowLogPath());
  } catch (const platform::UserError& e) {
    // The board number is added for a change because the error ends the job; a read continues with
    // log_ left null.
    if (changes) {
      throw platform::UserError(e.message() + "; nothing was sent to board " + platform::decimalText(board));
    }
    warn_("warning: this " + command + " goes unrecorded: " + e.message());
  }
}

WindowRecord::~WindowRecord() = default;

void WindowRecord::write(flash::RunRecord record) {
  // Null for a read whose log could not be opened: its lines are dropped.
  if (!log_) return;
  record.utc = flash::utcText(platform::clock().utcNow());
  // Counted from the construction of this object, so time spent waiting for the board is included.
  record.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - since_).count();
  log_->append(record);
}

void WindowRecord::started(uint32_t deviceId, const QString& plan) {
  record_.deviceId = deviceId;
  record_.plan = plan;
  // A copy, so the "started" result does not stay in the template for the final line.
  flash::RunRecord line = record_;
  line.result = QStringLiteral("started");
  try {
    write(line);
  } catch (const platform::UserError& e) {
    throw platform::UserError(e.message() + "; nothing was erased or programmed on board " +
                              platform::decimalText(record_.board));
  }
}

void WindowRecord::end(const QString& result, const QString& sha256, const std::optional<board::Mismatch>& first) {
  if (ended_) return;
  // Set before the write, so a line that failed to be written is not tried again by a later call.
  ended_ = true;
  flash::RunRecord line = record_;
  line.result = result;
  line.sha256 = sha256;
  line.firstMismatch = first;
  try {
    write(line);
  } catch (const platform::UserError& e) {
    warn_("warning: " + e.message());
  }
}

void WindowRecord::done(const QString& sha256, const QString& note) {
  end(flash::resultWord(flash::ResultKind::Done) + (note.isEmpty() ? QString() : ": " + note), sha256, std::nullopt);
}

void WindowRecord::stopped(const QString& stopLine) { end(flash::stoppedResult(stopLine), {}, std::nullopt); }

void WindowRecord::failed(const QString& why, const std::optional<board::Mismatch>& first) {
  end(QString(flash::resultWord(flash::ResultKind::Failed)) + ": " + why, {}, first);
}

void WindowRecord::endOnError(const std::function<void()>& body) {
  try {
    body();
  } catch (const platform::UserError& e) {
    // Has no effect if the body already ended the record, so a more exact line written there is
    // kept.
    failed(e.message());
    throw;
  } catch (const std::bad_alloc&) {
    failed(QStringLiteral("out of memory"));
    throw;
  } catch (const std::exception& e) {
    failed(QString::fromLocal8Bit(e.what()));
    throw;
  }
}

std::function<void(const QString&)> logOnWindow(QObject* context, std::function<void(const QString&)> log) {
  return [window = QPointer<QObject>(context), log = std::move(log)](const QString& line) {
    // Tested here and again inside the call, as the window may go away while the call is queued.
    if (!window) return;
    QMetaObject::invokeMethod(window.data(), [window, log, line] {
      if (window) log(line);
    });
  };
}

}  // namespace gui
