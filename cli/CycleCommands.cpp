// cycle and ledger: a production job's cycle on its boards, and its ledger of
// serial numbers.
#include <CLI/CLI.hpp>
#include <QJsonArray>

#include "board/BoardLibrary.h"
#include "cli/BoardRun.h"
#include "cli/CommandTable.h"
#include "cli/Failure.h"
#include "cli/MetricsOption.h"
#include "cli/Session.h"
#include "cli/Wording.h"
#include "flash/BoardChoice.h"
#include "flash/Cycle.h"
#include "flash/JobFile.h"
#include "flash/SerialLedger.h"
#include "platform/Clock.h"
#include "platform/TextForms.h"

namespace cli {
namespace {

// The cycle's events as a write of several boards shows them.
class CycleLines : public flash::CycleEvents {
 public:
  explicit CycleLines(Output& out) : lines_(out, false) {}
  void boardsOpened(const std::vector<flash::BoardJobResult>& boards) override {
    // The lines must begin before the first progress event reaches them, so begun_ is set only
    // afterwards.
    lines_.begin(boards);
    begun_ = true;
  }
  // Only the boards' lines show progress: a resolution reads one board
  // after another and draws none.
  void progress(const flash::ProgressEvent& e) override {
    if (begun_) lines_.progress(e);
  }
  // Unlike progress, log, warning and critical pass on whether or not begun_ is set, so a
  // resolution's messages still get through.
  void log(board::BoardIndex board, const QString& text) override { lines_.log(board, text); }
  void warning(board::BoardIndex board, const QString& text) override { lines_.warning(board, text); }
  void critical(board::BoardIndex board, int32_t sector, bool begins, const QString& journal) override {
    lines_.critical(board, sector, begins, journal);
  }
  void end() {
    // Does nothing when no boards were opened, so the caller can end the lines after a refused
    // cycle too.
    if (begun_) lines_.end();
  }

 private:
  BoardLines lines_;
  bool begun_ = false;
};

flash::JobContext contextFor(Output& out) {
  flash::JobContext context{.clock = platform::clock()};
  context.holder = "vorlin-flash";
  context.outputKey = "-o";
  context.backupKey = "--backup";
  // Holds out by reference, so the context must not outlive the Output. Both commands keep it as a
  // local variable.
  context.boardDelay = [&out](const flash::BoardSession& board, const std::string& delay) {
    return boardDelayTicks(board, delay, "--delay", out);
  };
  return context;
}

// The job file with what the command line names over it.
flash::JobFile jobOf(const Options& o) {
  // The file is loaded first and the options are laid over it, so one that is not given leaves the
  // job's value alone. --wait can only switch waiting on; its absence does not undo a wait set in
  // the file.
  flash::JobFile job = flash::loadJobFile(qs(o.file));
  if (o.library) job.request.library = o.library;
  if (o.log) job.request.log = o.log;
  if (o.wait) job.request.wait = true;
  job.request.command = qs(o.commandName);
  // Cleared before filling, so the list holds this command line's arguments and none from the
  // loaded job.
  job.request.commandArguments.clear();
  for (const std::string& a : o.arguments) job.request.commandArguments << qs(a);
  return job;
}

QString serialWord(const flash::CycleBoardResult& b) {
  // Without a serial number the board's plain word is enough. With number 17 a committed board
  // reads "done #17" or "kept #17".
  if (!b.serial) return b.result.word;
  const QString number = "#" + QString::number(*b.serial);
  if (b.committed) return (b.kept ? "kept " : "done ") + number;
  // A board whose word is "failed" reads "failed #17 void" for a number newly given to it. A kept
  // number was committed by an earlier cycle, so a failure now does not make it void and the word
  // is left off.
  return b.result.word + ' ' + number + (b.kept ? QString() : QString(" void"));
}

}  // namespace

void cycleOptions(CLI::App& cycle, Options& o) {
  cycle.add_option("JOB", o.file, "the job file (.vfjob)")->type_name("JOB")->required();
  cycle
      .add_option_function<std::string>(
          "--boards",
          [&o](const std::string& text) {
            // Runs while the command line is parsed, so a malformed list is a usage error before
            // the job file is even read.
            flash::BoardChoiceParse parsed = flash::parseBoardChoice(text);
            if (!parsed.choice) throw CLI::ValidationError("--boards", parsed.error);
            // "--boards 2" parses as a single board; it is made a list of one, so the cycle gets
            // either a list or all.
            if (parsed.choice->kind == flash::BoardChoice::Kind::One)
              parsed.choice->kind = flash::BoardChoice::Kind::List;
            o.boards = std::move(parsed.choice);
            // Tells cycleCommand that boards were named; without it the cycle takes every board.
            o.boardGiven = true;
          },
          "the boards of the cycle: a list (0,2,3 or 0-3) or all (default all)")
      ->type_name("LIST|all");
  addMetricsFile(&cycle, o);
}

void cycleCommand(const Options& o, Output& out, const board::StopFlag& stop) {
  const flash::JobFile job = jobOf(o);
  // These keys go in before the cycle runs, so the report of a refused or failed cycle names its
  // job and library as well.
  out.result.insert("job", job.name);
  out.result.insert("job_file", job.path);
  out.result.insert("library", qs(job.request.library.value_or(board::BoardLibrary::configuredPath())));
  MetricsRecord metrics(o);
  // Every board unless named: a log alone makes no list of board 0 here.
  std::optional<flash::BoardChoice> boards;
  // An empty choice stands for every board. When a board was named without a list in o.boards,
  // o.board becomes a list of one.
  if (o.boardGiven) boards = o.boards.value_or(flash::BoardChoice{flash::BoardChoice::Kind::List, {o.board}});
  flash::JobContext context = contextFor(out);
  CycleLines lines(out);
  const flash::CycleResult r = flash::runCycle(context, job, boards, lines, stop);
  // Ended before the throw below, so the boards' lines are closed before an error is printed.
  lines.end();
  // Also ahead of the throw, so a cycle that was refused reaches the metrics with its error.
  metrics.cycle(flash::metricsJobOfCycle(job), r, r.error == flash::ErrorKind::None, out);
  if (job.serial) out.result.insert("ledger", job.serial->ledger);
  // Number 0 means that no cycle was started, so there are no boards to show and the reason is the
  // whole answer. Once a cycle has its number, a failure is carried in shown and told board by
  // board.
  if (r.cycle == 0) throw Failure(r.error, r.message);
  out.result.insert("cycle", static_cast<qint64>(r.cycle));
  out.result.insert("cycle_seconds", r.seconds);
  // wordBoards takes a JobResult, so each board of the cycle is reduced to its inner result, with
  // the serial number and its fate folded into the word.
  flash::JobResult shown;
  shown.error = r.error;
  shown.message = r.message;
  QStringList committed;
  for (const flash::CycleBoardResult& b : r.boards) {
    flash::BoardJobResult row = b.result;
    row.word = serialWord(b);
    shown.boards.push_back(row);
    // Kept numbers are listed here too, as they carry the same committed flag.
    if (b.committed && b.serial) committed << QString::number(*b.serial);
  }
  wordBoards(out, shown);
  // The second arg call fills its five places in one pass, so a "%1" inside a job's name is not
  // taken for a place marker. One number reads "serial 17 committed", two read "serials 17, 18
  // committed".
  out.summary(QString("Cycle %1 of %2 on %3: serial%4 %5 committed (ledger %6).")
                  .arg(r.cycle)
                  .arg(job.name, boardsText(r.boards.size()), committed.size() == 1 ? "" : "s", committed.join(", "),
                       job.serial ? job.serial->ledger : QString()));
  metrics.finish();
}

void ledgerOptions(CLI::App& ledger, Options& o) {
  ledger.add_option("JOB", o.file, "the job file (.vfjob)")->type_name("JOB")->required();
  ledger.add_flag("--csv", o.ledgerCsv, "every board-cycle as a CSV row on stdout (in --json: \"csv\")");
  ledger.add_flag("--resolve", o.resolve,
                  "resolve each reservation a cycle that did not end left: a board that holds the reserved number "
                  "and verifies against the image commits it; anything else voids it");
}

void ledgerCommand(const Options& o, Output& out, const board::StopFlag& stop) {
  const bool csv = o.ledgerCsv;
  const bool resolve = o.resolve;
  const flash::JobFile job = jobOf(o);
  // Without a serial rule there is no ledger to show, so the command ends before a ledger is
  // opened or a board is read.
  if (!job.serial) throw Failure(flash::ErrorKind::Usage, "the job " + job.name + " has no serial rule");
  // A reference into job, which has to stay alive for the rest of the function.
  const flash::SerialRule& rule = *job.serial;
  out.result.insert("job", job.name);
  out.result.insert("job_file", job.path);
  out.result.insert("ledger", rule.ledger);
  if (resolve) {
    flash::JobContext context = contextFor(out);
    CycleLines lines(out);
    const std::vector<flash::Resolution> done = flash::resolveLedger(context, job, lines, stop);
    QJsonArray resolved;
    for (const flash::Resolution& r : done) {
      // Serial numbers are written as text: many JSON readers hold numbers as doubles, which are
      // exact only up to 2^53, and 9007199254740993 would come back as 9007199254740992.
      resolved.append(QJsonObject{{"serial", QString::number(r.reservation.number)},
                                  {"board", static_cast<qint64>(r.reservation.board.index)},
                                  {"cycle", static_cast<qint64>(r.reservation.cycle)},
                                  {"committed", r.committed},
                                  {"why", r.why}});
    }
    out.result.insert("resolved", resolved);
    if (done.empty()) out.note("no reservation without an outcome: nothing to resolve");
  }
  // Opened after the resolution, so the counters, the next number and the open reservations below
  // already include the outcomes just settled.
  const flash::SerialLedger ledger(rule.ledger);
  const flash::LedgerCounters c = ledger.counters();
  const std::optional<uint64_t> next = ledger.nextNumber(rule);
  const std::vector<flash::Reservation> open = ledger.unresolved();
  QJsonArray unresolved;
  for (const flash::Reservation& r : open) {
    unresolved.append(QJsonObject{{"serial", QString::number(r.number)},
                                  {"board", static_cast<qint64>(r.board.index)},
                                  {"name", r.board.name},
                                  {"device_id", flash::deviceIdText(r.board.deviceId)},
                                  {"cycle", static_cast<qint64>(r.cycle)},
                                  {"utc", r.utc}});
  }
  out.result.insert("counters", QJsonObject{{"cycles", static_cast<qint64>(c.cycles)},
                                            {"passed", static_cast<qint64>(c.passed)},
                                            {"failed", static_cast<qint64>(c.failed)},
                                            {"total", static_cast<qint64>(c.total())},
                                            {"yield", c.yield()},
                                            {"last_cycle_seconds", c.lastCycleSeconds},
                                            {"mean_cycle_seconds", c.meanCycleSeconds}});
  out.result.insert("numbers_left", QString::number(ledger.numbersLeft(rule)));
  // Null when the rule has no next number to give; the text form then leaves out its "(next ...)"
  // part.
  out.result.insert("next", next ? QJsonValue(QString::number(*next)) : QJsonValue());
  out.result.insert("unresolved", unresolved);
  // With --csv the rows replace the summary on stdout, so they can be piped on as they are. In
  // JSON the whole table is one string beside the other keys.
  if (csv) {
    const QString text = ledger.csv();
    if (out.json()) {
      out.result.insert("csv", text);
    } else {
      // Text that ends in a newline would split into one more, empty piece; skipping it makes
      // "a\nb\n" two rows, not three.
      for (const QString& line : text.split('\n', Qt::SkipEmptyParts)) out.data(line);
    }
  } else {
    out.data("job:        " + job.name + " (" + job.path + ")");
    out.data("ledger:     " + rule.ledger);
    out.data(QString("cycles:     %1").arg(c.cycles));
    out.data(QString("passed:     %1").arg(c.passed));
    out.data(QString("failed:     %1").arg(c.failed));
    out.data(QString("total:      %1").arg(c.total()));
    // With no boards counted there is no ratio to form, so a dash stands in place of a percentage.
    out.data("yield:      " + (c.total() == 0 ? QString("-") : platform::percentText(c.passed, c.total()) + " %"));
    out.data(QString("last cycle: %1 s").arg(c.lastCycleSeconds, 0, 'f', 1));
    out.data(QString("mean cycle: %1 s").arg(c.meanCycleSeconds, 0, 'f', 1));
    // Reads like "left: 90 of 1..100 (next 11)".
    out.data(QString("left:       %1 of %2..%3%4")
                 .arg(ledger.numbersLeft(rule))
                 .arg(rule.first)
                 .arg(rule.last)
                 .arg(next ? QString(" (next %1)").arg(*next) : QString()));
    for (const flash::Reservation& r : open) {
      out.data(QString("unresolved: serial %1 on board %2 (%3), cycle %4, %5")
                   .arg(r.number)
                   .arg(r.board.index)
                   .arg(flash::deviceIdText(r.board.deviceId))
                   .arg(r.cycle)
                   .arg(r.utc));
    }
  }
  // After --resolve the hint is left out, since it would only name the command that has just run;
  // reservations still open are listed above all the same.
  if (!open.empty() && !resolve) {
    out.note(QString("%1 reservation%2 without an outcome: a cycle did not end; vorlin-flash ledger %3 --resolve "
                     "resolves them")
                 .arg(open.size())
                 .arg(open.size() == 1 ? "" : "s")
                 .arg(qs(o.file)));
  }
}

}  // namespace cli
