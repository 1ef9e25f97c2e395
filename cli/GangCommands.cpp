// read, verify, blank-check, erase and write on several boards at once
// (--board LIST or all): each board's work is the single-board command's,
// as a board task; flash::runBoards drives them all on one thread.

#include <QFile>
#include <set>

#include "board/FlashProtocol.h"
#include "board/RangeTasks.h"
#include "cli/CommandTable.h"
#include "cli/Failure.h"
#include "cli/FileArgs.h"
#include "cli/ImageArgs.h"
#include "cli/ManyBoards.h"
#include "cli/Ranges.h"
#include "cli/Session.h"
#include "cli/Wording.h"
#include "flash/CheckedRead.h"
#include "flash/EraseCheck.h"
#include "flash/ImageFile.h"
#include "flash/ImageVerify.h"
#include "flash/Journal.h"
#include "flash/VerifyText.h"
#include "flash/WriteEngine.h"
#include "platform/FileNames.h"
#include "platform/Files.h"
#include "platform/UserError.h"

namespace cli {
namespace {

void putRange(QJsonObject& json, const FlashRange& range) {
  json.insert("start", static_cast<qint64>(range.first));
  json.insert("end", static_cast<qint64>(range.last));
  json.insert("bytes", static_cast<qint64>(range.size()));
}

// Per-board file names from a pattern (checked by requireNamesEachBoard):
// refused before any traffic when two boards share a device ID and the
// pattern names them by it alone.
std::vector<QString> perBoardNames(const std::string& pattern, const char* option, ManyBoards& many) {
  std::vector<QString> names;
  std::set<QString> seen;
  for (const BoardReport& r : many.reports()) {
    names.push_back(boardFileName(pattern, r.info));
    if (r.runs && !seen.insert(names.back()).second) {
      throw Failure(ExitUsage, QString(option) + " " + qs(pattern) + " gives " + names.back() +
                                   " for two boards (the same device ID): use {board}");
    }
  }
  return names;
}

// A file pattern must name each board's file apart ({board} or {id}),
// unless --board lists one index (or a single board runs with --log): then a
// plain name names that board's file. Checked before the library is loaded.
void requireNamesEachBoard(const std::string& pattern, const QString& option, const Options& o) {
  const bool oneBoard = o.boards && o.boards->kind == BoardChoice::Kind::List && o.boards->indices.size() == 1;
  if (namesEachBoard(pattern) || oneBoard) return;
  throw Failure(ExitUsage, option + " " + qs(pattern) +
                               " names one file for several boards: put {board} (the index) or {id} (the device ID "
                               "in hex) in it, e.g. " +
                               option + " board{board}.bin");
}

void noteMismatch(BoardReport& report, const board::VerifyResult& v) {
  report.json.insert("mismatches", static_cast<qint64>(v.mismatches));
  if (v.first) {
    report.json.insert("first_mismatch", mismatchJson(*v.first));
    report.firstMismatch = v.first;
  }
  if (v.mismatches != 0) report.fail(ExitFlashDisagrees, "mismatch", flash::verifyFailureText(v));
}

}  // namespace

void readManyCommand(const Options& o, Output& out, const board::StopFlag& stop) {
  const FlashRange range = flashRange(o);
  const flash::ImageFormat format = outputFormat(o);
  const int64_t ticks = delayTicks(o.delay, "--delay");
  requireNamesEachBoard(o.output, "-o", o);
  takeStdoutFor(o.output, out);
  ManyBoards many(o, out, stop);
  const std::vector<QString> names = perBoardNames(o.output, "-o", many);
  std::vector<platform::OutputFile> files;
  for (const QString& name : names) files.push_back(openOutput(platform::nativeName(name).toStdString()));

  std::vector<std::vector<uint8_t>> bytes(many.reports().size(),
                                          std::vector<uint8_t>(static_cast<size_t>(range.size())));
  const auto runs = many.run<std::optional<flash::UnstableRead>>([&](board::Pacer& pace, size_t slot) {
    return flash::readChecked(pace, {many.library(), many.reports()[slot].info.index},
                              static_cast<uint32_t>(range.first), bytes[slot], ticks,
                              many.control(slot, "Reading", range.size()), o.doubleRead);
  });
  for (size_t i = 0; i < runs.size(); ++i) {
    BoardReport& r = many.reports()[i];
    r.plan = "read " + span(range.first, range.last) + (o.doubleRead ? " twice" : "");
    r.bytes = range.size();
    putRange(r.json, range);
    r.json.insert("file", names[i]);
    r.json.insert("double_read", o.doubleRead);
    r.file = names[i];
    if (!runs[i]) continue;
    if (runs[i]->error) {
      reportTaskError(r, runs[i]->error, "while reading; the flash is unchanged and " + names[i] + " was not written");
      continue;
    }
    if (const std::optional<flash::UnstableRead>& u = *runs[i]->value) {
      r.fail(ExitFlashDisagrees, "unstable reads",
             flash::unstableReadText(*u, span(range.first, range.last), qs(o.delay)) + "; " + names[i] +
                 " was not written");
      continue;
    }
    try {
      commitOutput(files[i], flash::rangeFileBytes(format, bytes[i], static_cast<uint32_t>(range.first), names[i]));
      r.sha256 = flash::sha256Hex(bytes[i]);
    } catch (const Failure& f) {
      r.fail(f.code, "file failed", f.message);
    }
  }
  many.finish();
  out.summary("Read " + count(range.size()) + " bytes from " + span(range.first, range.last) + " of " +
              count(static_cast<int64_t>(runs.size())) + " boards.");
}

void verifyManyCommand(const Options& o, Output& out, const board::StopFlag& stop) {
  const flash::Image image = loadImageArgument(o);
  const int64_t ticks = delayTicks(o.delay, "--delay");
  ManyBoards many(o, out, stop);
  const auto runs = many.run<board::VerifyResult>([&](board::Pacer& pace, size_t slot) {
    return flash::verifyImage(pace, {many.library(), many.reports()[slot].info.index}, image.segments, ticks,
                              many.control(slot, "Verifying", image.byteCount()));
  });
  const QString where = span(*image.lowestAddress(), *image.highestAddress());
  const QString sha = flash::sha256Hex(image.joinedBytes());
  for (size_t i = 0; i < runs.size(); ++i) {
    BoardReport& r = many.reports()[i];
    r.plan = "compare " + where;
    r.bytes = image.byteCount();
    r.json.insert("file", qs(o.file));
    r.json.insert("format", QString::fromUtf8(flash::formatOption(image.format).data()));
    r.json.insert("bytes", static_cast<qint64>(image.byteCount()));
    r.file = qs(o.file);
    r.sha256 = sha;
    if (!runs[i]) continue;
    if (runs[i]->error) {
      reportTaskError(r, runs[i]->error, "while comparing; the flash is unchanged");
      continue;
    }
    noteMismatch(r, *runs[i]->value);
  }
  many.finish();
  out.summary("Verified " + count(image.byteCount()) + " bytes of " + qs(o.file) + " (" + formatText(image.format) +
              ") at " + where + " on " + count(static_cast<int64_t>(runs.size())) + " boards: all match.");
}

void blankCheckManyCommand(const Options& o, Output& out, const board::StopFlag& stop) {
  const FlashRange range = flashRange(o);
  const int64_t ticks = delayTicks(o.delay, "--delay");
  ManyBoards many(o, out, stop);
  const std::vector<uint8_t> erased(static_cast<size_t>(range.size()), board::ErasedByte);
  const auto runs = many.run<board::VerifyResult>([&](board::Pacer& pace, size_t slot) {
    return board::verifyRange(pace, {many.library(), many.reports()[slot].info.index},
                              static_cast<uint32_t>(range.first), erased, ticks,
                              many.control(slot, "Checking", range.size()));
  });
  for (size_t i = 0; i < runs.size(); ++i) {
    BoardReport& r = many.reports()[i];
    r.plan = "blank-check " + span(range.first, range.last);
    r.bytes = range.size();
    putRange(r.json, range);
    if (!runs[i]) continue;
    if (runs[i]->error) {
      reportTaskError(r, runs[i]->error, "while checking; the flash is unchanged");
      continue;
    }
    const board::VerifyResult& v = *runs[i]->value;
    r.json.insert("blank", v.mismatches == 0);
    r.json.insert("non_blank", static_cast<qint64>(v.mismatches));
    if (v.first) {
      r.firstMismatch = v.first;
      r.json.insert("first_non_blank", nonBlankJson(*v.first));
      r.fail(ExitFlashDisagrees, "not blank", notBlankText(range.first, range.last, v));
    }
  }
  many.finish();
  out.summary(span(range.first, range.last) + " is blank on " + count(static_cast<int64_t>(runs.size())) +
              " boards: all " + count(range.size()) + " bytes read 0xFF.");
}

void eraseManyCommand(const Options& o, Output& out, const board::StopFlag& stop) {
  const int64_t ticks = delayTicks(o.delay, "--delay");
  ManyBoards many(o, out, stop);
  const QString plan = o.chip ? QString("erase the chip") : "erase " + sectorsText(*o.firstSector, *o.lastSector);
  const auto runs = many.run<flash::EraseResult>([&](board::Pacer& pace, size_t slot) {
    const flash::BoardInfo& info = many.reports()[slot].info;
    flash::EraseJob job{many.library(), info.index, info.deviceId, flash::EraseMode::Sector, 0, 0, true, 0, {}};
    job.mode = o.chip ? flash::EraseMode::Chip : flash::EraseMode::Sector;
    job.firstSector = static_cast<int32_t>(o.firstSector.value_or(0));
    job.lastSector = static_cast<int32_t>(o.lastSector.value_or(0));
    job.delayTicks = ticks;
    job.control.progress = many.phaseProgress(slot);
    job.control.stop = &stop;
    return flash::eraseAndCheck(pace, std::move(job));
  });
  for (size_t i = 0; i < runs.size(); ++i) {
    BoardReport& r = many.reports()[i];
    r.plan = plan;
    if (!runs[i]) continue;
    if (runs[i]->error) {
      reportTaskError(r, runs[i]->error, "while erasing; which sectors read 0xFF is not known: erase again");
      continue;
    }
    const flash::EraseResult& e = *runs[i]->value;
    r.bytes = static_cast<int64_t>(e.sectorsErased.size()) * board::SectorSize;
    QJsonArray sectors;
    for (const int32_t s : e.sectorsErased) sectors.append(s);
    r.json.insert("sectors_erased", sectors);
    r.json.insert("chip_erased", e.chipErased);
    r.json.insert("checked", e.checked);
    if (e.checked) r.json.insert("non_blank", static_cast<qint64>(e.check.mismatches));
    if (e.outcome == flash::EraseOutcome::Stopped) {
      r.fail(ExitInterrupted, "interrupted",
             "interrupted: " + QString::number(e.sectorsErased.size()) + " sectors erased; the rest unchanged");
      r.json.insert("interrupted", true);
    } else if (e.outcome == flash::EraseOutcome::NotErased && e.check.first) {
      r.firstMismatch = e.check.first;
      r.json.insert("first_non_blank", nonBlankJson(*e.check.first));
      r.fail(ExitFlashDisagrees, "not erased",
             "erased, but " + count(e.check.mismatches) + " bytes do not read 0xFF; the first at " +
                 address(e.check.first->address) + " reads " + byteText(e.check.first->read));
    }
  }
  many.finish();
  out.summary("Erased " + (o.chip ? QString("the whole chip") : sectorsText(*o.firstSector, *o.lastSector)) + " on " +
              count(static_cast<int64_t>(runs.size())) + " boards.");
}

void writeManyCommand(const Options& o, Output& out, const board::StopFlag& stop) {
  const flash::Image loaded = loadImageArgument(o);
  const std::vector<uint8_t> bytes = loaded.joinedBytes();
  const int64_t ticks = delayTicks(o.delay, "--delay");
  if (o.backup) requireNamesEachBoard(*o.backup, "--backup", o);
  ManyBoards many(o, out, stop);
  std::vector<QString> backups;
  if (o.backup) {
    backups = perBoardNames(*o.backup, "--backup", many);
    for (const QString& b : backups) checkOutputPlace(platform::nativeName(b).toStdString(), true);
  }
  const flash::Segments& image = loaded.segments;
  const auto runs = many.run<flash::WriteResult>([&](board::Pacer& pace, size_t slot) {
    flash::WriteOptions options;
    options.erase = o.chipErase ? flash::EraseMode::Chip : flash::EraseMode::Sector;
    options.full = o.full;
    options.discardRest = o.discardRest;
    options.dryRun = o.dryRun;
    if (o.backup) options.backupPath = backups[slot];
    flash::WriteControl control;
    control.progress = many.phaseProgress(slot);
    control.stop = &stop;
    return flash::writeImage(pace, many.board(slot).writeJob(image, ticks, options, control));
  });
  const QString sha = flash::sha256Hex(bytes);
  for (size_t i = 0; i < runs.size(); ++i) {
    BoardReport& r = many.reports()[i];
    r.json.insert("file", qs(o.file));
    r.json.insert("format", QString::fromUtf8(flash::formatOption(loaded.format).data()));
    r.json.insert("bytes", static_cast<qint64>(bytes.size()));
    r.file = qs(o.file);
    r.sha256 = sha;
    r.bytes = static_cast<int64_t>(bytes.size());
    r.plan = o.chipErase ? QString("chip erase") : QString("sector erase");
    if (!runs[i]) continue;
    if (runs[i]->error) {
      reportTaskError(r, runs[i]->error,
                      "while writing; any journal left names the sectors to put back (vorlin-flash recover)");
      continue;
    }
    const flash::WriteResult& w = *runs[i]->value;
    int erased = 0, programmed = 0, unchanged = 0;
    for (const flash::SectorPlan& p : w.plan.sectors) {
      (p.action == flash::SectorAction::Erase         ? erased
       : p.action == flash::SectorAction::ProgramOnly ? programmed
                                                      : unchanged)++;
    }
    r.plan = w.plan.chipErase ? QString("chip erase, %1 sectors").arg(w.plan.sectors.size())
                              : QString("erase %1, program %2, keep %3").arg(erased).arg(programmed).arg(unchanged);
    r.json.insert("plan", flash::planText(w.plan));
    r.json.insert("programmed", static_cast<qint64>(w.programmed));
    r.json.insert("restored", static_cast<qint64>(w.restored));
    r.json.insert("skipped", static_cast<qint64>(w.skipped));
    r.json.insert("chip_erased", w.chipErased);
    r.json.insert("verified", w.outcome == flash::Outcome::Done || w.outcome == flash::Outcome::VerifyMismatch);
    if (w.backupWritten) r.json.insert("backup", backups[i]);
    switch (w.outcome) {
      case flash::Outcome::Done:
      case flash::Outcome::Planned:
        break;
      case flash::Outcome::VerifyMismatch:
        noteMismatch(r, w.verify);
        break;
      case flash::Outcome::EraseDidNotTake:
        if (w.eraseCheck.first) {
          r.json.insert("first_mismatch", mismatchJson(*w.eraseCheck.first));
          r.firstMismatch = w.eraseCheck.first;
        }
        r.fail(ExitFlashDisagrees, "erase did not take", flash::eraseNotTakenText(w));
        break;
      case flash::Outcome::UnstableReads:
        r.fail(ExitFlashDisagrees, "unstable reads",
               QString("two reads of sector %1 disagree (%2 bytes, the first at %3: %4 then %5); nothing was erased")
                   .arg(w.unstable->sector)
                   .arg(w.unstable->differing)
                   .arg(address(w.unstable->firstAddress), byteText(w.unstable->firstRead),
                        byteText(w.unstable->secondRead)));
        break;
      case flash::Outcome::Stopped:
        r.fail(ExitInterrupted, "interrupted", "interrupted; every sector written so far was verified");
        r.json.insert("interrupted", true);
        break;
      case flash::Outcome::Failed:
        r.fail(ExitFile, "file failed", w.failure);
        break;
    }
  }
  many.finish();
  out.summary("Wrote " + count(static_cast<int64_t>(bytes.size())) + " bytes of " + qs(o.file) + " (" +
              formatText(loaded.format) + ") on " + count(static_cast<int64_t>(runs.size())) +
              " boards; each board's result is in the table.");
}

}  // namespace cli
