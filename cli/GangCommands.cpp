// read, verify, blank-check, erase and write on several boards at once
// (--board LIST or all): the core runs the job on every board
// (flash::JobRun); the command line draws a progress line per board, then
// the table, --json's boards and the summary.

#include <QFile>
#include <algorithm>
#include <map>

#include "board/BoardLibrary.h"
#include "board/Scheduler.h"
#include "cli/CommandTable.h"
#include "cli/Failure.h"
#include "cli/Reports.h"
#include "cli/Wording.h"
#include "flash/ImageFile.h"
#include "flash/JobImage.h"
#include "flash/JobRun.h"
#include "platform/Clock.h"
#include "platform/TextForms.h"

namespace cli {
namespace {

// Plan shares its word with Read, so planning does not show as a step of its own. There is no
// default, which lets the compiler warn when a phase is added without a word; the empty string
// after the switch covers a value outside the enumeration.
QString phaseWord(flash::Phase phase) {
  switch (phase) {
    case flash::Phase::Plan:
    case flash::Phase::Read:
      return "Reading";
    case flash::Phase::BackupRead:
      return "Reading twice";
    case flash::Phase::Erase:
      return "Erasing";
    case flash::Phase::Program:
      return "Programming";
    case flash::Phase::Restore:
      return "Restoring";
    case flash::Phase::Verify:
      return "Verifying";
    case flash::Phase::LockWait:
      return "Waiting";
    case flash::Phase::Identify:
      return "Identifying";
    case flash::Phase::Probe:
      return "Probing";
  }
  return {};
}

// The job's events on the command line: a progress line per board, notes
// and warnings on stderr.
class BoardLines : public flash::JobEvents {
 public:
  explicit BoardLines(Output& out) : out_(out) {}
  void boards(const std::vector<flash::BoardJobResult>& boards) {
    QStringList labels;
    for (size_t i = 0; i < boards.size(); ++i) {
      labels << QString("board %1").arg(boards[i].info.index);
      // Progress events name a board by its index while the display counts rows, so boards 2 and 5
      // get slots 0 and 1 here.
      slots_[boards[i].info.index] = i;
    }
    out_.beginBoards(labels);
  }
  void progress(const flash::ProgressEvent& e) override {
    // boards() must run before the first event: operator[] would add an index it does not know
    // with slot 0 and so move the first board's line. An erase counts sectors, the other phases
    // bytes.
    out_.advanceBoard(slots_[e.board], phaseWord(e.phase), e.done, e.total,
                      e.phase == flash::Phase::Erase ? "sectors" : "bytes");
  }
  void log(board::BoardIndex, const QString& text) override { out_.error(text); }
  void warning(board::BoardIndex board, const QString& text) override {
    out_.error(QString("board %1: warning: ").arg(board) + text);
  }

 private:
  Output& out_;
  std::map<board::BoardIndex, size_t> slots_;
};

// Runs the command's job on its boards and words the end: the table, the
// boards of --json, a line on stderr per board not done; Failure with the
// worst status when one is not.
flash::JobResult runOnBoards(const Options& o, Output& out, const board::StopFlag& stop) {
  // Inserted before the job starts, so the result object names the library even when the job is
  // refused or fails.
  out.result.insert("library", qs(o.library.value_or(board::BoardLibrary::configuredPath())));
  flash::JobRequest request = o;
  request.command = qs(o.commandName);
  for (const std::string& a : o.arguments) request.commandArguments << qs(a);
  flash::JobContext context{platform::clock()};
  context.holder = "vorlin-flash";
  context.outputKey = "-o";
  context.backupKey = "--backup";
  BoardLines lines(out);
  flash::JobRun run(context, request, lines, stop);
  // finish() is needed even after a refused open, since it hands over the error and message to
  // throw. No progress lines have begun yet, so none have to be closed.
  if (!run.open()) {
    flash::JobResult refused = run.finish();
    throw Failure(refused.error, refused.message);
  }
  // The boards are taken from the run once open() has succeeded, and their rows must exist before
  // the scheduler starts work that reports progress.
  lines.boards(run.boards());
  board::Scheduler scheduler(context.clock);
  run.addTo(scheduler);
  scheduler.run();
  // The progress lines end before the error lines and the table below are printed.
  out.endBoards();
  flash::JobResult result = run.finish();

  std::vector<Output::BoardRow> rows;
  QJsonArray boards;
  for (const flash::BoardJobResult& r : result.boards) {
    const QJsonValue name = r.json.value("name");
    rows.push_back({QString::number(r.info.index), name.isNull() ? QString("?") : name.toString(),
                    platform::hexText(r.info.deviceId, 4), r.plan, QString::number(r.bytes), r.word,
                    QString::number(r.seconds, 'f', 1)});
    boards.append(r.json);
    if (!r.done()) {
      // The session's refusals name their board already.
      const QString who = QString("board %1").arg(r.info.index);
      // For board 2, "board 2 is busy" goes out as it stands, while "no reply" becomes "board 2:
      // no reply". The space after the number matters: without it, a text about board 21 would
      // pass for one about board 2.
      out.error(r.message.startsWith(who + " ") ? r.message : who + ": " + r.message);
    }
  }
  out.result.insert("boards", boards);
  out.boardTable(rows);
  // Thrown last, so the table, the JSON entries and the error lines of all boards are out even
  // when one failed. It also means that the code after a runOnBoards call, the summaries included,
  // runs only for a job without an error.
  if (result.error != flash::ErrorKind::None) throw Failure(result.error, result.message);
  return result;
}

QString boardsText(size_t n) { return QString("%1 board%2").arg(n).arg(n == 1 ? "" : "s"); }

// The image's words for a summary, from a board's result (every board ran
// the same image).
QString imageWords(const flash::JobResult& r, const Options& o) {
  // The first board stands for the others, so the result must hold at least one.
  const QJsonObject& json = r.boards.front().json;
  const std::optional<flash::ImageFormat> format =
      flash::parseImageFormat(json.value("format").toString().toStdString());
  // A format name that parseImageFormat does not know is shown as the JSON has it instead of being
  // dropped.
  return count(json.value("bytes").toInteger()) + " bytes of " + qs(o.file) + " (" +
         (format ? flash::formatText(*format) : json.value("format").toString()) + ")";
}

}  // namespace

void readManyCommand(const Options& o, Output& out, const board::StopFlag& stop) {
  // Standard output is settled before the job runs, because the run itself already prints through
  // out.
  takeStdoutFor(o.output, out);
  const flash::JobResult r = runOnBoards(o, out, stop);
  // The range comes from the options, not from the results, so the size is per board: 4096 bytes
  // read from each of 4 boards is still reported as 4096.
  const flash::FlashRange range = flash::flashRange(o);
  out.summary("Read " + count(range.size()) + " bytes from " + span(range.first, range.last) + " of " +
              boardsText(r.boards.size()) + ".");
}

void verifyManyCommand(const Options& o, Output& out, const board::StopFlag& stop) {
  const flash::JobResult r = runOnBoards(o, out, stop);
  const QJsonObject& json = r.boards.front().json;
  // "All match" needs no check here, since a mismatch reported as the job's error has already left
  // runOnBoards as a Failure.
  out.summary("Verified " + imageWords(r, o) + " at " +
              span(json.value("flash_start").toInteger(), json.value("flash_end").toInteger()) + " on " +
              boardsText(r.boards.size()) + ": all match.");
}

void blankCheckManyCommand(const Options& o, Output& out, const board::StopFlag& stop) {
  const flash::JobResult r = runOnBoards(o, out, stop);
  const flash::FlashRange range = flash::flashRange(o);
  out.summary(span(range.first, range.last) + " is blank on " + boardsText(r.boards.size()) + ": all " +
              count(range.size()) + " bytes read 0xFF.");
}

void eraseManyCommand(const Options& o, Output& out, const board::StopFlag& stop) {
  const flash::JobResult r = runOnBoards(o, out, stop);
  // Without o.chip both sector options are dereferenced, so they must have been filled in before
  // the command is called.
  out.summary("Erased " + (o.chip ? QString("the whole chip") : sectorsText(*o.firstSector, *o.lastSector)) + " on " +
              boardsText(r.boards.size()) + ".");
}

void writeManyCommand(const Options& o, Output& out, const board::StopFlag& stop) {
  const flash::JobResult r = runOnBoards(o, out, stop);
  const size_t planned = static_cast<size_t>(std::count_if(
      r.boards.begin(), r.boards.end(), [](const BoardReport& b) { return b.kind == flash::ResultKind::Planned; }));
  // The dry run wording needs every board to be Planned: 3 of 3 gives it, while 2 of 3 falls
  // through to the summary below, which leaves the differences to the table.
  if (planned == r.boards.size()) {
    out.summary("Dry run on " + boardsText(planned) +
                ": nothing was erased or programmed; each board's plan is in "
                "the table.");
    return;
  }
  out.summary("Wrote " + imageWords(r, o) + " on " + boardsText(r.boards.size()) +
              "; each board's result is in the table.");
}

}  // namespace cli
