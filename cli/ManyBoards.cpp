/*
 * Runs a command on several boards and turns what happened to each into a table row, a JSON entry,
 * a log line and one exit status. The constructor checks the log, resolves the boards and opens
 * their sessions; a slot is a position shared by reports_ and boards_. While tasks run, started()
 * logs a board before its flash changes, and ended() settles its result as soon as its task is
 * over. finish() comes last: it logs the boards that never ran, prints the results and throws if
 * anything is not done.
 */
#include "cli/ManyBoards.h"

#include <QJsonArray>
#include <cstdlib>

#include "cli/Failure.h"
#include "cli/Wording.h"
#include "flash/JobRecord.h"
#include "platform/TextForms.h"
#include "platform/UserError.h"

namespace cli {
namespace {

// Severity is ranked apart from the exit codes because their numeric order differs: for the codes
// 75 and 3, the ranks are 5 and 6, so worstExit returns 3.
int rank(int code) {
  switch (code) {
    case ExitBoard:
      return 6;
    case ExitInUse:
      return 5;
    case ExitFile:
      return 4;
    case ExitFlashDisagrees:
      return 3;
    case ExitInterrupted:
      return 2;
    case ExitDone:
      return 0;
    default:
      return 1;  // ExitInternal, and anything unforeseen
  }
}

QString idText(uint32_t id) { return platform::hexText(id, 4); }

QString refusalWord(flash::SessionRefusal why) {
  switch (why) {
    case flash::SessionRefusal::NoAnswer:
      return "no answer";
    case flash::SessionRefusal::InUse:
      return "in use";
    case flash::SessionRefusal::JournalsPending:
      return "journal pending";
    case flash::SessionRefusal::NoBoard:
      return "no board";
    case flash::SessionRefusal::Folder:
      return "failed";
  }
  return "failed";
}

QString indicesText(const std::vector<int64_t>& indices) {
  QStringList parts;
  for (const int64_t i : indices) parts << QString::number(i);
  return parts.join(", ");
}

}  // namespace

int worstExit(std::span<const int> codes) {
  int worst = ExitDone;
  for (const int code : codes) {
    // The comparison is strict, so between codes of equal rank the first one stays. An empty list
    // gives ExitDone.
    if (rank(code) > rank(worst)) worst = code;
  }
  return worst;
}

std::unique_ptr<flash::RunLog> openRunLog(const Options& o) {
  std::string path;
  // A given --log wins even when it is empty: the environment is then not looked at, and the run
  // has no log.
  if (o.log) {
    path = *o.log;
  } else if (const char* env = std::getenv("VORLIN_FLASH_LOG"); env != nullptr && *env != '\0') {
    path = env;
  }
  if (path.empty()) return nullptr;
  try {
    auto log = std::make_unique<flash::RunLog>(qs(path));
    // Tried here so that a log that cannot be written stops the command while no board has been
    // touched.
    log->checkWritable();
    return log;
  } catch (const platform::UserError& e) {
    throw Failure(ExitFile, e.message() + "; nothing was sent to any board");
  }
}

flash::RunRecord commandRecord(const Options& o) {
  QStringList arguments;
  for (const std::string& a : o.arguments) arguments << qs(a);
  return flash::runRecord(qs(o.commandName), arguments);
}

bool namesEachBoard(const std::string& pattern) {
  // Either placeholder is enough. A pattern with neither gives the same file name for all boards.
  return pattern.find("{board}") != std::string::npos || pattern.find("{id}") != std::string::npos;
}

QString boardFileName(const std::string& pattern, const flash::BoardInfo& info) {
  QString name = qs(pattern);
  // With the pattern "out-{board}.bin", board 3 gets "out-3.bin"; a placeholder that occurs more
  // than once is replaced each time.
  name.replace("{board}", QString::number(info.index));
  name.replace("{id}", idText(info.deviceId));
  return name;
}

// Members are initialised in the order the class declares them, so log_ must stay ahead of
// session_ for the log to be checked before the library is loaded.
ManyBoards::ManyBoards(const Options& o, Output& out, const board::StopFlag& stop)
    : o_(o), out_(out), stop_(stop), log_(openRunLog(o)), session_(o, out, stop, false) {
  board::Board& library = session_.library();
  const int32_t highest = library.getHighestBoardIndex();
  const ResolvedBoards resolved = resolveBoards(*o.boards, highest);
  if (!resolved.missing.empty()) {
    const QString which = resolved.missing.size() == 1 ? "board " + indicesText(resolved.missing) + " does not exist"
                                                       : "boards " + indicesText(resolved.missing) + " do not exist";
    throw Failure(ExitBoard, which +
                                 (highest < 0 ? QString(": the library reports no board")
                                              : QString(": the library reports boards 0..%1").arg(highest)) +
                                 "; nothing was sent to any board");
  }
  if (resolved.indices.empty()) throw Failure(ExitBoard, "--board all: the library reports no board");
  const flash::BoardPurpose purpose = purposeOf(o);
  for (const int64_t index : resolved.indices) {
    BoardReport report;
    report.info.index = index;
    try {
      // If open() throws, nothing has been added to boards_, and the handler adds a null instead.
      // Both vectors therefore grow by one entry per board, which keeps boards_[slot] and
      // reports_[slot] about the same board.
      boards_.push_back(flash::BoardSession::open(boardRequest(session_.library(), index, purpose, o, out, stop)));
      report.info = boards_.back()->info();
    } catch (const flash::SessionError& e) {
      boards_.push_back(nullptr);
      // runTasks skips a report that does not run, so the null session is not used. The loop goes
      // on, and finish() gives this board its row and log line.
      report.runs = false;
      report.fail(boardRefusalExit(e.why()), refusalWord(e.why()), e.message());
      if (!e.journals().empty()) {
        QJsonArray journals;
        for (const QString& j : e.journals()) journals.append(j);
        report.json.insert("journals_pending", journals);
      }
    } catch (const board::Stopped&) {
      // A stop ends the whole command, unlike a refusal. Throwing from the constructor destroys
      // the members built so far in reverse order, so the sessions in boards_ go before the
      // session_ they were opened through.
      throw Failure(
          ExitInterrupted,
          QString("interrupted while waiting for board %1; nothing was sent to it or any later board").arg(index));
    }
    reports_.push_back(std::move(report));
  }
}

board::LoopControl ManyBoards::control(size_t slot, const QString& what, int64_t total) {
  // The callback holds this and the control points at stop_, so neither may be used after the
  // ManyBoards object or the caller's stop flag is gone.
  return {[this, slot, what, total](int64_t done) { out_.advanceBoard(slot, what, done, total, "bytes"); }, &stop_};
}

std::function<void(const char*, int64_t, int64_t)> ManyBoards::phaseProgress(size_t slot) {
  return [this, slot](const char* phase, int64_t done, int64_t total) {
    const QString what = phase;
    // The unit hangs on the exact phase text, so renaming "Erasing" where it is reported would
    // label sectors as bytes.
    out_.advanceBoard(slot, what, done, total, what == "Erasing" ? "sectors" : "bytes");
  };
}

namespace {

// The outcome of an exception that ended a board's task: a stop (with what
// the flash holds) or a failure.
void reportTaskError(BoardReport& report, const std::exception_ptr& error, const QString& whatTheFlashHolds) {
  // Rethrowing lets the handlers sort the error by type. The first match wins, so the specific
  // types must stay above std::exception. whatTheFlashHolds is added for a stop or a silent board
  // and has to read on from those words.
  try {
    std::rethrow_exception(error);
  } catch (const board::Stopped&) {
    report.fail(ExitInterrupted, "stopped", "interrupted " + whatTheFlashHolds);
  } catch (const board::NoAnswer& silent) {
    report.fail(ExitBoard, "no answer", QString::fromStdString(silent.what()) + ' ' + whatTheFlashHolds);
  } catch (const Failure& f) {
    report.fail(f.code, "failed", f.message);
  } catch (const std::bad_alloc&) {
    report.fail(ExitInternal, "failed", "out of memory");
  } catch (const std::exception& e) {
    report.fail(ExitInternal, "failed", QString::fromLocal8Bit(e.what()));
  } catch (...) {
    report.fail(ExitInternal, "failed", "an unknown exception");
  }
}

}  // namespace

QString boardsText(size_t n) { return QString("%1 board%2").arg(n).arg(n == 1 ? "" : "s"); }

void ManyBoards::log(const BoardReport& r, const QString& result, std::optional<int> exitStatus) {
  // Marked even when there is no log or it has failed, so that finish() does not log the board a
  // second time. A started line has no exit status and does not count as a result.
  if (exitStatus) logged_.insert(r.info.index);
  // After the first log failure no more lines are tried, and the first problem is the one
  // reported.
  if (!log_ || !logProblem_.isEmpty()) return;
  flash::RunRecord record = commandRecord(o_);
  record.board = r.info.index;
  record.name = r.info.name;
  record.deviceId = r.info.deviceId;
  record.file = r.file;
  // A hash claims the bytes are on the board: only a board that ended done
  // (its bytes verified, read or compared equal) has one; a started line, a
  // stop or a failure has none.
  if (exitStatus == ExitDone) record.sha256 = r.sha256;
  record.plan = r.plan;
  record.result = result;
  record.firstMismatch = r.firstMismatch;
  record.exitStatus = exitStatus;
  record.seconds = r.seconds;
  appendRecord(*log_, record, out_);
}

void appendRecord(flash::RunLog& log, const flash::RunRecord& record, Output& out) {
  const int64_t torn = log.append(record);
  if (torn > 0) {
    out.error(QString("warning: the log %1 ended in a torn line (%2 bytes, left by a run that did not end); it was "
                      "cut back before this run's record")
                  .arg(log.path())
                  .arg(torn));
  }
}

void ManyBoards::ended(size_t slot, std::exception_ptr error, const std::function<void(BoardReport&)>& word,
                       const QString& ifStopped) {
  BoardReport& r = reports_[slot];
  const flash::BoardSession& session = *boards_[slot];
  // Before its result is worded, a board that ran to its end is asked for
  // its device ID once more: one that went silent after its last call
  // claims nothing. A job that saw it go silent has said so already.
  if (!error && !session.stoppedAnswering()) {
    try {
      // A throw here takes the place of success, so word() is not called and the board is reported
      // with this error.
      session.confirmAnswering();
    } catch (...) {
      error = std::current_exception();
    }
  }
  try {
    if (error) {
      reportTaskError(r, error, ifStopped);
    } else {
      // Wording the result can itself fail; the handler below then makes that this board's failure
      // and keeps it from reaching the other boards.
      word(r);
    }
  } catch (...) {
    reportTaskError(r, std::current_exception(), ifStopped);
  }
  // Catches a board that fell silent while its result was being worded. Only a done result is
  // replaced, so an earlier failure keeps its own cause.
  if (session.stoppedAnswering() && r.exitCode == ExitDone) {
    reportTaskError(r, std::make_exception_ptr(*session.stoppedAnswering()), ifStopped);
  }
  try {
    log(r, r.error.isEmpty() ? QString(flash::resultWord(r.kind)) : QString(flash::resultWord(r.kind)) + ": " + r.error,
        r.exitCode);
  } catch (const platform::UserError& e) {
    // Kept rather than thrown, because other boards may still be running; finish() turns it into a
    // file error.
    logProblem_ = e.message();
  }
}

void ManyBoards::started(size_t slot, const QString& plan) {
  BoardReport& r = reports_[slot];
  r.plan = plan;
  try {
    log(r, "started", std::nullopt);
  } catch (const platform::UserError& e) {
    // The problem is both kept for finish() and thrown, since the throw is what holds back the
    // change to this board's flash.
    logProblem_ = e.message();
    throw Failure(ExitFile,
                  e.message() + "; nothing was erased or programmed on board " + QString::number(r.info.index));
  }
}

std::function<void(const flash::WritePlan&)> ManyBoards::changing(size_t slot) {
  // The plan is worded when the callback is called, and the Failure from started() passes through
  // it to the code about to change the flash.
  return [this, slot](const flash::WritePlan& plan) { started(slot, planSummary(plan)); };
}

void ManyBoards::finish() {
  std::vector<Output::BoardRow> rows;
  QJsonArray boards;
  std::vector<int> codes;
  QStringList notDone;
  for (BoardReport& r : reports_) {
    // A board refused before the run (it does not answer) has its line now.
    if (!logged_.contains(r.info.index)) {
      r.sha256.clear();  // nothing went through it
      try {
        log(r, QString(flash::resultWord(r.kind)) + ": " + r.error, r.exitCode);
      } catch (const platform::UserError& e) {
        logProblem_ = e.message();
      }
    }
    codes.push_back(r.exitCode);
    // A board refused before its name call has no name to show.
    const bool nameless = r.info.nameError != 0 || (!r.runs && r.info.name.isEmpty());
    // A refused board may have no name error and still no name, because its session never opened,
    // so both cases are checked.
    const QString name = nameless ? QString("?") : r.info.name;
    rows.push_back({QString::number(r.info.index), name, idText(r.info.deviceId), r.plan, QString::number(r.bytes),
                    r.result, QString::number(r.seconds, 'f', 1)});
    QJsonObject entry = r.json;
    // Every key of the one-board object, the command's own included.
    entry.insert("command", out_.result.value("command"));
    entry.insert("library", out_.result.value("library"));
    putBoardKeys(entry, r);
    entry.insert("seconds", r.seconds);
    boards.append(entry);
    if (r.exitCode != ExitDone) {
      notDone << QString("board %1 (%2)").arg(r.info.index).arg(r.result);
      // The session's refusals name their board already.
      const QString who = QString("board %1").arg(r.info.index);
      out_.error(r.error.startsWith(who + " ") ? r.error : who + ": " + r.error);
    }
  }
  out_.result.insert("boards", boards);
  out_.boardTable(rows);

  int worst = worstExit(codes);
  if (!logProblem_.isEmpty()) {
    // A log problem weighs as a file error: with all boards done the status becomes ExitFile, but
    // a board that failed with ExitBoard still decides it.
    const int both[] = {worst, ExitFile};
    worst = worstExit(both);
  }
  if (worst == ExitDone) return;
  // With boards 1 and 3 of 4 refused as in use this reads "2 of 4 boards not done: board 1 (in
  // use), board 3 (in use)". It stays empty when only the log failed, and the log's text then
  // stands alone.
  QString message =
      notDone.isEmpty()
          ? QString()
          : QString("%1 of %2 not done: %3").arg(notDone.size()).arg(boardsText(reports_.size()), notDone.join(", "));
  if (!logProblem_.isEmpty()) message += (message.isEmpty() ? "" : "; ") + logProblem_;
  // Thrown after the table and the JSON entries are handed over, so a failed run still shows the
  // result of each board.
  throw Failure(worst, message);
}

}  // namespace cli
