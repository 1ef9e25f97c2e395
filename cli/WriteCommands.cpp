// write, erase, recover: the commands that change the flash. The write
// engine, the erase check and the recovery decide everything; these only
// read the options, run them and word what they report.

#include <QJsonArray>
#include <QStringList>
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "board/FlashProtocol.h"
#include "board/Pacer.h"
#include "board/Scheduler.h"
#include "cli/BoardRun.h"
#include "cli/CommandTable.h"
#include "cli/Failure.h"
#include "cli/FileArgs.h"
#include "cli/ImageArgs.h"
#include "cli/Interrupt.h"
#include "cli/MetricsOption.h"
#include "cli/Numbers.h"
#include "cli/OptionKinds.h"
#include "cli/Ranges.h"
#include "cli/Reports.h"
#include "cli/Session.h"
#include "cli/Wording.h"
#include "flash/BoardSession.h"
#include "flash/EraseCheck.h"
#include "flash/Journal.h"
#include "flash/OptionValues.h"
#include "flash/Recovery.h"
#include "flash/VerifyText.h"
#include "flash/WriteEngine.h"
#include "platform/Clock.h"
#include "platform/UserError.h"

namespace cli {
namespace {

// The engine's progress on the output's line, one step per phase.
flash::WriteControl writeControl(Output& out, const board::StopFlag& stop, QString& phase) {
  // The returned callbacks hold out and phase by reference, so both must outlive every use of the
  // control. The phase also carries the step's state from one progress call to the next.
  flash::WriteControl control;
  control.progress = [&out, &phase](const char* name, int64_t done, int64_t total) {
    // A new step begins only when the name differs from the last one seen. An empty phase
    // therefore opens a step on the first report, and later reports under the same name just move
    // the count.
    if (phase != name) {
      phase = name;
      out.beginStep(phase, total, phase == flash::PhaseErase ? "sectors" : "bytes");
    }
    out.advance(done);
  };
  control.stop = &stop;
  // Entering a critical section records it twice: enterCritical gets the sector and journal, and
  // prepareAbruptEnd gets the state to report if the program is ended at once. Both must be
  // cleared when the section ends, or an interrupt after it would describe a sector that is no
  // longer in danger.
  control.critical = [&out](int32_t sector, bool begins, const QString& journal) {
    if (begins) {
      enterCritical(sector, journal);
      out.prepareAbruptEnd(criticalState(sector, journal));
    } else {
      leaveCritical();
      out.prepareAbruptEnd();
    }
  };
  return control;
}

// Runs a task of the core alone; whatever way it ends, no critical section
// is left for a later Ctrl+C to announce.
template <typename T>
T runTask(board::Pacer& pacer, board::BoardTask<T> task, Output& out) {
  // A destructor does the clearing so that it also happens when runAlone throws, for example on a
  // board that stops answering. It has to be constructed before the task runs.
  struct Leave {
    Output& out;
    ~Leave() {
      leaveCritical();
      out.prepareAbruptEnd();
    }
  } leave{out};
  T result = board::runAlone(pacer, std::move(task));
  // Reached only when the task returns a result. An exception passes over this line, while the
  // clearing in leave still happens.
  out.endStep();
  return result;
}

// recover's lines in the run log (--log): a "started" line before its first
// journal is put back, then its result, as a write records its own.
class RecoverRecord {
 public:
  RecoverRecord(std::unique_ptr<flash::RunLog> log, const Options& o, Output& out)
      : log_(std::move(log)), o_(o), out_(out), base_(commandRecord(o)) {
    // The board number comes from the options, so a record written before any session exists can
    // already say which board was meant.
    base_.board = o.board;
  }

  // Fills in what is known only once the session is open. If opening fails, this is not called and
  // the closing record goes out without these fields. Two pending journals with --force give the
  // plan "recover 2 journals (--force)"; one without it gives "recover 1 journal".
  void board(const flash::BoardSession& board) {
    base_.name = board.info().name;
    base_.deviceId = board.deviceId();
    QStringList journals;
    for (const QString& j : board.pendingJournals()) journals << j;
    base_.file = journals.join(", ");
    base_.plan = QString("recover %1 journal%2%3")
                     .arg(journals.size())
                     .arg(journals.size() == 1 ? "" : "s")
                     .arg(o_.force ? " (--force)" : "");
  }
  // Before the first change: a log that cannot take it changes nothing.
  void started() {
    try {
      append("started", std::nullopt);
    } catch (const platform::UserError& e) {
      // The message can promise that nothing was put back because started() is called before the
      // loop over the journals. The failure then reaches recoverCommand, which tries the log once
      // more through ended(), where a second error is only a warning.
      throw Failure(ExitFile, e.message() + "; nothing was put back on board " + QString::number(base_.board));
    }
  }
  void ended(int code, const QString& why) {
    // Any status other than done or interrupted counts as failed, whether the cause was a file,
    // the board or the flash contents.
    const flash::ResultKind kind = code == ExitDone          ? flash::ResultKind::Done
                                   : code == ExitInterrupted ? flash::ResultKind::Stopped
                                                             : flash::ResultKind::Failed;
    const QString word = flash::resultWord(kind);
    try {
      append(why.isEmpty() ? word : word + ": " + why, code);
    } catch (const platform::UserError& e) {
      // The recovery's own outcome stands; a done one becomes a file error.
      if (code != ExitDone) {
        // A recovery that already failed keeps its own exit status and message. Throwing here
        // would replace them with the log's error and hide what happened to the board.
        out_.error("warning: " + e.message());
        return;
      }
      throw Failure(ExitFile, e.message());
    }
  }

 private:
  void append(const QString& result, std::optional<int> exitStatus) {
    // Without a log each record is dropped here, so the callers need not ask whether there is one.
    if (!log_) return;
    // Works on a copy, so the started and ended lines share the board, name, file and plan and
    // differ only in time, result, exit status and duration. The duration comes from the steady
    // clock, which a change of the system time cannot bend, and counts from the construction of
    // this object, so it includes opening the session.
    flash::RunRecord record = base_;
    record.utc = flash::utcText(platform::clock().utcNow());
    record.result = result;
    record.exitStatus = exitStatus;
    record.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    appendRecord(*log_, record, out_);
  }

  std::unique_ptr<flash::RunLog> log_;
  const Options& o_;
  Output& out_;
  flash::RunRecord base_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace

void writeOptions(CLI::App& write, Options& o) {
  write.add_option("FILE", o.file, "the image: raw bytes, Intel HEX, S-records or a bitstream (see --format)")
      ->type_name("FILE")
      ->required();
  addFileRange(&write, o);
  addImageOptions(&write, o);
  write
      .add_option_function<std::string>(
          "--erase",
          [&o](const std::string& mode) {
            // The test below is for a missing value, not for a false one: a mode that means sector
            // erases is a present false and is stored as such. Only a word that could not be read
            // becomes a usage error.
            const flash::OptionValue<bool> chip = flash::eraseIsChip(mode);
            if (!chip.value) throw CLI::ValidationError("--erase", chip.error);
            o.chipErase = *chip.value;
          },
          "sector: erase only the sectors where a bit must go from 0 to 1, and put back what they held outside "
          "the image (default); chip: one chip erase where it loses nothing kept, that is with --discard-rest "
          "(nothing outside the image kept) or an image that fills the flash; otherwise the sector erases, "
          "as with sector, said in the plan")
      ->type_name("sector|chip");
  write.add_flag("--discard-rest", o.discardRest,
                 "leave the bytes outside the image in an erased sector erased (0xFF) instead of putting them back");
  write.add_flag("--full", o.full,
                 "erase every sector the image touches and program every image byte but 0xFF, whatever the flash "
                 "holds (for boards whose plan reads cannot be trusted); the rest of those sectors is still read "
                 "twice and put back unless --discard-rest");
  // Sets the same field as --full, so giving both has the same effect as giving one.
  write.add_flag_callback(
      "--program-all", [&o] { o.full = true; },
      "the same as --full (an erased byte already reads 0xFF, so 0xFF bytes never need a program cycle)");
  write.add_flag("--dry-run", o.dryRun,
                 "read the flash and print the plan per sector (unchanged, program, erase and restore); change "
                 "nothing");
  write
      .add_option("--backup", o.backup,
                  "save what the erases will clear (the erased sectors whole, or the whole flash) to FILE, synced, "
                  "before the first erase; nothing is written when nothing is erased; an existing file is never "
                  "replaced")
      ->type_name("FILE");
  write.add_flag_callback(
      "--no-verify", [] {}, "accepted for old scripts, changes nothing: every sector the write changes is read back");
  addMetricsFile(&write, o);
}

void writeCommand(const Options& o, Output& out, const board::StopFlag& stop) {
  MetricsRecord metrics(o);
  const flash::JobResult r = runBoardJob(o, out, stop, [&](const flash::JobResult& result) {
    metrics.job(flash::metricsJobOfImage(qs(o.file)), result, out);
  });
  metrics.finish();
  if (!o.boards) return;
  // Counts the boards that ended with a plan only. With three boards and three plans the dry run
  // summary is used.
  const size_t planned = static_cast<size_t>(std::count_if(
      r.boards.begin(), r.boards.end(), [](const BoardReport& b) { return b.kind == flash::ResultKind::Planned; }));
  // An empty list also matches, since 0 equals 0, so the call to front() further down is reached
  // only with at least one board.
  if (planned == r.boards.size()) {
    out.summary("Dry run on " + boardsText(planned) +
                ": nothing was erased or programmed; each board's plan is in the table.");
    return;
  }
  // The byte count and the format are taken from the first board alone, because one image file was
  // given for the whole run.
  const QJsonObject& json = r.boards.front().json;
  out.summary("Wrote " + count(json.value("bytes").toInteger()) + " bytes of " + qs(o.file) + " (" + formatWords(json) +
              ") on " + boardsText(r.boards.size()) + "; each board's result is in the table.");
}

void eraseOptions(CLI::App& erase, Options& o) {
  CLI::Option_group* which = erase.add_option_group("What to erase");
  auto* sectors = which->add_option_function<std::string>(
      "--sectors",
      [&o](const std::string& text) {
        // A single number gives a range whose two ends are the same sector: "3" sets both to 3,
        // while "2-4" sets 2 and 4. Both fields are set together or, on an error, neither is.
        const flash::OptionValue<platform::NumberRange> range = flash::sectorRange(text);
        if (!range.value) throw CLI::ValidationError("--sectors", range.error);
        o.firstSector = range.value->first;
        o.lastSector = range.value->last;
      },
      "sectors A to B (0..7, 64 KiB each), or sector A alone");
  sectors->type_name("A-B");
  auto* chip = which->add_flag("--chip", o.chip, "the whole flash");
  sectors->excludes(chip);
  chip->excludes(sectors);
  // Exactly one of the two must be given, so a bare erase is refused instead of falling back to
  // some default. eraseCommand depends on this: without --chip it reads firstSector and lastSector
  // with no further test.
  which->require_option(1);
  erase.add_flag_callback(
      "--no-check", [&o] { o.eraseCheck = false; }, "do not read the erased bytes back");
}

void eraseCommand(const Options& o, Output& out, const board::StopFlag& stop) {
  const flash::JobResult r = runBoardJob(o, out, stop);
  if (!o.boards) return;
  // The two sector fields are read only when --chip is absent, which the option group ties to
  // --sectors having set them.
  out.summary("Erased " + (o.chip ? QString("the whole chip") : sectorsText(*o.firstSector, *o.lastSector)) + " on " +
              boardsText(r.boards.size()) + ".");
}

void recoverOptions(CLI::App& recover, Options& o) {
  recover.add_flag("--force", o.force,
                   "put a sector back even where its bytes outside the image hold what no interrupted write can "
                   "have left (the sector was written since, or this is another board in the same slot), or the "
                   "journal names another board name; a warning says which first. A damaged journal is never "
                   "written from: --force sets it aside (renamed to NAME.damaged, kept) so the board can be "
                   "written again");
}

namespace {

// recover's own work, once its session is open: each pending journal put
// back, then the board asked for its device ID again.
void recoverJournals(const Options& o, Output& out, const board::StopFlag& stop, Session& session,
                     RecoverRecord& record) {
  // The delay is worked out first, so an unusable --delay ends the command before the log's
  // started line and before a journal is handled, even if none is pending.
  const int64_t ticks = session.delayTicks(o.delay);
  const flash::BoardSession& board = session.board();
  out.result.insert("journal_folder", board.journalFolder());
  out.result.insert("force", o.force);
  QJsonArray done;
  // Inserting stores the array as it is at that moment; later appends to done do not reach the
  // result. Each handled way out therefore calls this again just before leaving, so that if the
  // second of three journals fails, the JSON still lists the first.
  const auto putDone = [&] { out.result.insert("recovered", done); };
  // With nothing pending the log gets no started line, only the final done record from
  // recoverCommand, and the board is not asked for its device ID again.
  if (board.pendingJournals().empty()) {
    putDone();
    out.summary(flash::recoveredSummaryText(0, session.index()));
    return;
  }
  int64_t recovered = 0;
  QStringList setAside;
  record.started();
  for (const QString& path : board.pendingJournals()) {
    // Declared inside the loop so that each journal starts with an empty phase and opens its own
    // progress step, even when the previous journal ended in a phase of the same name.
    QString phase;
    board::Pacer pacer(platform::clock());
    flash::RecoverResult r;
    try {
      r = runTask(
          pacer,
          flash::recoverJournal(pacer, board.recoverJob(path, ticks, writeControl(out, stop, phase), o.force,
                                                        [&out](const QString& why) {
                                                          // The progress step is closed first so that the
                                                          // warning does not land on the unfinished progress
                                                          // line.
                                                          out.endStep();
                                                          out.error("warning: " + why + "; --force: restoring anyway");
                                                        })),
          out);
    } catch (const board::NoAnswer& silent) {
      putDone();
      stoppedAnswering(silent, "while putting back the journal " + path +
                                   ", which is kept: run vorlin-flash recover again once the board answers");
    } catch (const platform::UserError& e) {
      // A journal that cannot be removed or set aside: a file's fault.
      putDone();
      throw Failure(ExitFile, e.message());
    }
    QJsonArray imageRanges;
    for (const flash::AddressRange& range : r.imageRanges) {
      imageRanges.append(
          QJsonObject{{"start", static_cast<qint64>(range.first)}, {"end", static_cast<qint64>(range.last())}});
    }
    // Built for every outcome but added to the list only for the restored, torn and set aside
    // ones. The failing outcomes leave it out and report through their own message or their own
    // JSON key.
    QJsonObject entry{{"journal", path},
                      {"sector", r.sector},
                      {"erased", r.erased},
                      {"restored", static_cast<qint64>(r.restored)},
                      {"image_ranges", imageRanges}};
    const QString text = flash::recoverResultText(r, qs(o.delay));
    // Three outcomes go on to the next journal; the others end the command at this one, leaving
    // the later journals untouched for another run.
    switch (r.outcome) {
      case flash::RecoverOutcome::Restored:
        entry.insert("outcome", "restored");
        done.append(entry);
        ++recovered;
        out.data(text);
        break;
      // Counts as recovered just like a restored sector; the difference shows only in the outcome
      // word and the text.
      case flash::RecoverOutcome::Torn:
        entry.insert("outcome", "torn");
        done.append(entry);
        ++recovered;
        out.data(text);
        break;
      // Listed among the handled journals but not counted in recovered. The loop goes on so that
      // intact journals are still put back, and the path is kept to turn the final result into a
      // failure.
      case flash::RecoverOutcome::SetAside:
        entry.insert("outcome", "set_aside");
        entry.insert("set_aside_as", r.setAsidePath);
        entry.insert("damage", r.problem);
        done.append(entry);
        setAside << r.setAsidePath;
        out.endStep();
        out.error("warning: " + text);
        break;
      case flash::RecoverOutcome::Damaged:
        putDone();
        out.result.insert("damaged", QJsonObject{{"journal", path}, {"damage", r.problem}});
        throw Failure(ExitFlashDisagrees, text + " (recover --force sets it aside as " + path + flash::DamagedSuffix +
                                              " and writes nothing from it: the bytes it kept are then not put back)");
      case flash::RecoverOutcome::Unreadable:
        putDone();
        throw Failure(ExitFile, text);
      case flash::RecoverOutcome::OtherBoard:
        putDone();
        throw Failure(ExitBoard, text);
      // Both are refusals that --force overrides, so they share a message that names it. A
      // differing board name alone has no first rewritten byte, and the "rewritten" object is then
      // left out.
      case flash::RecoverOutcome::OtherName:
      case flash::RecoverOutcome::Rewritten:
        putDone();
        if (r.firstRewritten) {
          out.result.insert("rewritten", QJsonObject{{"sector", r.sector},
                                                     {"bytes", static_cast<qint64>(r.rewritten)},
                                                     {"first", mismatchJson(*r.firstRewritten)}});
        }
        throw Failure(ExitFlashDisagrees, text + " (recover --force puts the sector back anyway)");
      // Unlike the case above, the message does not offer --force: the fault lies in what the
      // flash read back, not in a check that can be waived.
      case flash::RecoverOutcome::UnstableReads:
      case flash::RecoverOutcome::VerifyMismatch:
        putDone();
        throw Failure(ExitFlashDisagrees, text);
      case flash::RecoverOutcome::Stopped:
        putDone();
        interrupted(text);
    }
  }
  // Covers the path where each journal was handled. It comes before the answer check so that the
  // list is in the JSON even if the board turns out to be silent.
  putDone();
  try {
    board.confirmAnswering();
  } catch (const board::NoAnswer& silent) {
    stoppedAnswering(silent,
                     "by the end of the recovery; what it read back may not be true: run vorlin-flash "
                     "recover again once the board answers");
  }
  // Checked only after the last journal, so the message can give both counts. One set aside and
  // two restored end in "1 damaged journal set aside (...), nothing written from it, so what it
  // kept is not back; 2 others recovered".
  if (!setAside.isEmpty()) {
    // The board can be written again, but what those journals kept is not
    // back: not a success.
    const QString them = setAside.size() == 1 ? QStringLiteral("it") : QStringLiteral("them");
    throw Failure(ExitFlashDisagrees,
                  "board " + QString::number(session.index()) + ": " + QString::number(setAside.size()) +
                      " damaged journal" + (setAside.size() == 1 ? "" : "s") + " set aside (" + setAside.join(", ") +
                      "), nothing written from " + them + ", so what " + them + " kept is not back; " +
                      QString::number(recovered) + " other" + (recovered == 1 ? "" : "s") + " recovered");
  }
  out.summary(flash::recoveredSummaryText(recovered, session.index()));
}

}  // namespace

void recoverCommand(const Options& o, Output& out, const board::StopFlag& stop) {
  // A log that cannot take the record stops the command before any traffic.
  RecoverRecord record(openRunLog(o), o, out);
  try {
    // The session lives inside the try block, so it is destroyed before any of the closing records
    // is written, on success as well as on failure. A refusal to open the board is thrown from
    // here and is recorded too.
    Session session(o, out, stop, true);
    record.board(session.board());
    recoverJournals(o, out, stop, session, record);
  } catch (const Failure& f) {
    // With a failing status a log error only warns, so the original failure is still the one
    // passed on below.
    record.ended(f.code, f.message);
    throw;
  } catch (const platform::UserError& e) {
    // Reported as an unexpected failure by the command's caller; recorded as such.
    record.ended(ExitInternal, e.message());
    throw;
  }
  // Stands outside the try block: if the log cannot take this line, the file error goes straight
  // to the caller instead of being caught above and recorded a second time.
  record.ended(ExitDone, QString());
}

}  // namespace cli
