/*
 * Runs one flash job over one board or several and words its outcome for the terminal and the JSON
 * result. runBoardJob turns the options into a request, then either drives the job's tasks on this
 * thread or hands the request to a server; both ways report to the same BoardLines while the job
 * runs and yield one JobResult. The progress display is closed before that result is worded, and a
 * job that did not end done leaves as a Failure.
 */
#include "cli/BoardRun.h"

#include <QJsonArray>
#include <map>

#include "board/BoardLibrary.h"
#include "board/Scheduler.h"
#include "cli/Failure.h"
#include "cli/Interrupt.h"
#include "cli/Reports.h"
#include "cli/ServerClient.h"
#include "cli/Session.h"
#include "cli/Wording.h"
#include "flash/JobImage.h"
#include "platform/Clock.h"
#include "platform/TextForms.h"

namespace cli {
namespace {

QString unitOf(flash::Phase phase) { return phase == flash::Phase::Erase ? "sectors" : "bytes"; }

// One board alone: its keys into the command's object, its lines and
// summary; Failure with its status when it did not end done.
void wordAlone(Output& out, const flash::BoardJobResult& r) {
  // The keys go in before the outcome is looked at, so a failed job still has its JSON.
  for (auto it = r.json.begin(); it != r.json.end(); ++it) out.result.insert(it.key(), it.value());
  if (!r.done()) {
    // Another process's hold can be waited out.
    const bool busy = r.error == flash::ErrorKind::Busy && !r.ran;
    throw Failure(r.error, busy ? r.message + " (--wait waits for it)" : r.message);
  }
  for (const QString& line : r.details) out.data(line);
  out.summary(r.summary);
}

// Several boards: the table, --json's boards, a line on stderr per board
// not done.
}  // namespace

void wordBoards(Output& out, const flash::JobResult& result) {
  std::vector<Output::BoardRow> rows;
  QJsonArray boards;
  for (const flash::BoardJobResult& r : result.boards) {
    const QJsonValue name = r.json.value("name");
    // Only a JSON null name shows as "?".
    rows.push_back({QString::number(r.info.index), name.isNull() ? QString("?") : name.toString(),
                    platform::hexText(r.info.deviceId, 4), r.plan, QString::number(r.bytes), r.word,
                    QString::number(r.seconds, 'f', 1)});
    boards.append(r.json);
    if (!r.done()) {
      // The session's refusals name their board already.
      const QString who = QString("board %1").arg(r.info.index);
      // The space after the number matters: without it "board 1" would also match a message that
      // starts "board 12".
      out.error(r.message.startsWith(who + " ") ? r.message : who + ": " + r.message);
    }
  }
  // The table and the array are put out before the throw, so boards that succeeded are reported
  // even when another failed.
  out.result.insert("boards", boards);
  out.boardTable(rows);
  if (result.error != flash::ErrorKind::None) throw Failure(result.error, result.message);
}

BoardLines::BoardLines(Output& out, bool alone) : out_(out), alone_(alone) {}

BoardLines::~BoardLines() {
  // Whatever way the job ended, no critical section is left for a later
  // Ctrl+C to announce.
  leaveCritical();
  out_.prepareAbruptEnd();
}

void BoardLines::begin(const std::vector<flash::BoardJobResult>& boards) {
  std::vector<int64_t> indices;
  for (const flash::BoardJobResult& b : boards) indices.push_back(b.info.index);
  begin(indices);
}

void BoardLines::begin(const std::vector<int64_t>& boards) {
  if (alone_) return;
  QStringList labels;
  for (size_t i = 0; i < boards.size(); ++i) {
    labels << QString("board %1").arg(boards[i]);
    // A board's row is its place in the list, not its number: boards 0 and 3 get rows 0 and 1.
    slots_[boards[i]] = i;
  }
  out_.beginBoards(labels);
}

void BoardLines::end() {
  if (alone_) {
    out_.endStep();
  } else {
    out_.endBoards();
  }
}

void BoardLines::progress(const flash::ProgressEvent& e) {
  if (!alone_) {
    // begin() must have run by now, since it gives each board its row.
    out_.advanceBoard(slots_[e.board], flash::phaseWord(e.phase), e.done, e.total, unitOf(e.phase));
    return;
  }
  // A lone board has no start call for a phase: the first event of a new phase opens the step,
  // with that event's total. Two erase events followed by one of another phase open two steps.
  if (!phase_ || *phase_ != e.phase) {
    phase_ = e.phase;
    out_.beginStep(flash::phaseWord(e.phase), e.total, unitOf(e.phase));
  }
  out_.advance(e.done);
}

// Unlike a warning, the text goes out without a board prefix, even with several boards.
void BoardLines::log(board::BoardIndex, const QString& text) { out_.error(text); }

void BoardLines::warning(board::BoardIndex board, const QString& text) {
  out_.error((alone_ ? QString() : QString("board %1: ").arg(board)) + "warning: " + text);
}

void BoardLines::critical(board::BoardIndex, int32_t sector, bool begins, const QString& journal) {
  if (begins) {
    enterCritical(sector, journal);
    out_.prepareAbruptEnd(criticalState(sector, journal));
  } else {
    leaveCritical();
    out_.prepareAbruptEnd();
  }
}

QString boardsText(size_t n) { return QString("%1 board%2").arg(n).arg(n == 1 ? "" : "s"); }

QString formatWords(const QJsonObject& boardJson) {
  const QString option = boardJson.value("format").toString();
  const std::optional<flash::ImageFormat> format = flash::parseImageFormat(option.toStdString());
  // A format word that does not parse is passed on as it stands.
  return format ? flash::formatText(*format) : option;
}

QString criticalState(int32_t sector, const QString& journal) {
  // A negative sector stands for the whole chip, and is tested first because no journal applies to
  // it.
  if (sector < 0) return "the chip erase was under way: the flash may hold anything; write the image again";
  const QString which = QString("sector %1").arg(sector);
  if (journal.isEmpty()) return which + " was being written and is not verified: write the image again";
  return which + " was between its erase and its verify: the journal " + journal +
         " holds what it must get back: run vorlin-flash recover";
}

flash::JobResult runBoardJob(const Options& o, Output& out, const board::StopFlag& stop,
                             const std::function<void(const flash::JobResult&)>& ended) {
  // Decided by the option, not by a count: a list naming a single board still gets the table.
  const bool alone = !o.boards;
  if (!o.server) out.result.insert("library", qs(o.library.value_or(board::BoardLibrary::configuredPath())));
  if (alone) out.result.insert("board", static_cast<qint64>(o.board));
  flash::JobRequest request = o;
  request.command = qs(o.commandName);
  for (const std::string& a : o.arguments) request.commandArguments << qs(a);
  flash::JobContext context{.clock = platform::clock()};
  context.holder = "vorlin-flash";
  context.outputKey = "-o";
  context.backupKey = "--backup";
  // A board's saved calibration (--delay auto) is one board's: a list or
  // all is refused by the core.
  if (alone || o.delay != AutoDelay) {
    context.boardDelay = [&out](const flash::BoardSession& board, const std::string& delay) {
      return boardDelayTicks(board, delay, "--delay", out);
    };
  }
  BoardLines lines(out, alone);
  flash::JobResult result;
  if (o.server) {
    // The same job, run by a server: its events come here as the core's.
    result = runOnServer(
        serverSocket(*o.server), request, lines, [&lines](const std::vector<int64_t>& boards) { lines.begin(boards); },
        stop);
    lines.end();
    // The library is the server's.
    if (!result.boards.empty()) out.result.insert("library", result.boards.front().json.value("library"));
  } else {
    flash::JobRun run(context, request, lines, stop);
    // A refused job has started no display, so there is none to close; finish() supplies the
    // reason.
    if (!run.open()) {
      const flash::JobResult refused = run.finish();
      throw Failure(refused.error, refused.message);
    }
    lines.begin(run.boards());
    board::Scheduler scheduler(context.clock);
    // Tasks must be added before run(), which looks at their number once: a single task sleeps
    // each settle whole, several interleave by deadline.
    run.addTo(scheduler);
    scheduler.run();
    lines.end();
    // A task that throws does not make run() throw, so the outcome is known only from here.
    result = run.finish();
  }
  // Called ahead of the wording, which throws for a job not done: a caller's work placed after the
  // return would then be skipped.
  if (ended) ended(result);
  if (alone) {
    wordAlone(out, result.boards.front());
  } else {
    wordBoards(out, result);
  }
  return result;
}

}  // namespace cli
