// read, verify, blank-check, erase and write on several boards at once
// (--board LIST or all): each board's work is the single-board command's,
// as a board task; flash::runBoards drives them all on one thread.

#include <QFile>
#include <algorithm>
#include <set>

#include "board/FlashProtocol.h"
#include "board/RangeTasks.h"
#include "cli/CommandTable.h"
#include "cli/Failure.h"
#include "cli/FileArgs.h"
#include "cli/ImageArgs.h"
#include "cli/ManyBoards.h"
#include "cli/Ranges.h"
#include "cli/Reports.h"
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
  for (size_t i = 0; i < names.size(); ++i) reportRead(many.reports()[i], range, names[i], formatText(format), o);
  many.run<std::optional<flash::UnstableRead>>(
      [&](board::Pacer& pace, size_t slot) {
        return flash::readChecked(pace, {many.board(slot).board(), many.reports()[slot].info.index},
                                  static_cast<uint32_t>(range.first), bytes[slot], ticks,
                                  many.control(slot, "Reading", range.size()), o.doubleRead);
      },
      [&](BoardReport& r, const std::optional<flash::UnstableRead>& unstable) {
        const size_t slot = static_cast<size_t>(&r - many.reports().data());
        if (unstable) {
          r.fail(ExitFlashDisagrees, "unstable reads",
                 flash::unstableReadText(*unstable, span(range.first, range.last), qs(o.delay)) + "; " + r.file +
                     " was not written");
          return;
        }
        try {
          commitOutput(files[slot],
                       flash::rangeFileBytes(format, bytes[slot], static_cast<uint32_t>(range.first), r.file));
        } catch (const Failure& f) {
          r.fail(f.code, "file failed", f.message);
          return;
        }
        r.sha256 = flash::sha256Hex(bytes[slot]);
        r.settle({}, "done");
      },
      "while reading; the flash is unchanged and the file was not written");
  many.finish();
  out.summary("Read " + count(range.size()) + " bytes from " + span(range.first, range.last) + " of " +
              boardsText(many.reports().size()) + ".");
}

void verifyManyCommand(const Options& o, Output& out, const board::StopFlag& stop) {
  const flash::Image image = loadImageArgument(o);
  const int64_t ticks = delayTicks(o.delay, "--delay");
  ManyBoards many(o, out, stop);
  const QString sha = flash::sha256Hex(image.joinedBytes());
  for (BoardReport& r : many.reports()) {
    r.file = qs(o.file);
    r.sha256 = sha;
  }
  many.run<board::VerifyResult>(
      [&](board::Pacer& pace, size_t slot) {
        return flash::verifyImage(pace, {many.board(slot).board(), many.reports()[slot].info.index}, image.segments,
                                  ticks, many.control(slot, "Verifying", image.byteCount()));
      },
      [&](BoardReport& r, const board::VerifyResult& v) { reportVerify(r, v, image, o); },
      "while comparing; the flash is unchanged");
  many.finish();
  out.summary("Verified " + count(image.byteCount()) + " bytes of " + qs(o.file) + " (" + formatText(image.format) +
              ") at " + span(*image.lowestAddress(), *image.highestAddress()) + " on " +
              boardsText(many.reports().size()) + ": all match.");
}

void blankCheckManyCommand(const Options& o, Output& out, const board::StopFlag& stop) {
  const FlashRange range = flashRange(o);
  const int64_t ticks = delayTicks(o.delay, "--delay");
  ManyBoards many(o, out, stop);
  const std::vector<uint8_t> erased(static_cast<size_t>(range.size()), board::ErasedByte);
  many.run<board::VerifyResult>(
      [&](board::Pacer& pace, size_t slot) {
        return board::verifyRange(pace, {many.board(slot).board(), many.reports()[slot].info.index},
                                  static_cast<uint32_t>(range.first), erased, ticks,
                                  many.control(slot, "Checking", range.size()));
      },
      [&](BoardReport& r, const board::VerifyResult& v) { reportBlankCheck(r, v, range); },
      "while checking; the flash is unchanged");
  many.finish();
  out.summary(span(range.first, range.last) + " is blank on " + boardsText(many.reports().size()) + ": all " +
              count(range.size()) + " bytes read 0xFF.");
}

void eraseManyCommand(const Options& o, Output& out, const board::StopFlag& stop) {
  const int64_t ticks = delayTicks(o.delay, "--delay");
  ManyBoards many(o, out, stop);
  many.run<flash::EraseResult>(
      [&](board::Pacer& pace, size_t slot) {
        const flash::BoardInfo& info = many.reports()[slot].info;
        flash::EraseJob job{
            many.board(slot).board(), info.index, info.deviceId, flash::EraseMode::Sector, 0, 0, true, 0, {}};
        job.mode = o.chip ? flash::EraseMode::Chip : flash::EraseMode::Sector;
        job.firstSector = static_cast<int32_t>(o.firstSector.value_or(0));
        job.lastSector = static_cast<int32_t>(o.lastSector.value_or(0));
        job.check = o.eraseCheck;
        job.delayTicks = ticks;
        job.control.progress = many.phaseProgress(slot);
        job.control.stop = &stop;
        job.control.changing = many.changing(slot);
        return flash::eraseAndCheck(pace, std::move(job));
      },
      [&](BoardReport& r, const flash::EraseResult& e) { reportErase(r, e, o); }, EraseNoAnswerText);
  many.finish();
  out.summary("Erased " + (o.chip ? QString("the whole chip") : sectorsText(*o.firstSector, *o.lastSector)) + " on " +
              boardsText(many.reports().size()) + ".");
}

void writeManyCommand(const Options& o, Output& out, const board::StopFlag& stop) {
  const flash::Image loaded = loadImageArgument(o);
  const int64_t ticks = delayTicks(o.delay, "--delay");
  if (o.backup) requireNamesEachBoard(*o.backup, "--backup", o);
  ManyBoards many(o, out, stop);
  std::vector<QString> backups;
  if (o.backup) {
    backups = perBoardNames(*o.backup, "--backup", many);
    for (const QString& b : backups) checkOutputPlace(platform::nativeName(b).toStdString(), true);
  }
  const flash::Segments& image = loaded.segments;
  const QString sha = flash::sha256Hex(loaded.joinedBytes());
  for (BoardReport& r : many.reports()) {
    r.file = qs(o.file);
    r.sha256 = sha;
    r.bytes = loaded.byteCount();
    r.plan = o.chipErase ? QString("chip erase") : QString("sector erase");
  }
  many.run<flash::WriteResult>(
      [&](board::Pacer& pace, size_t slot) {
        flash::WriteOptions options;
        options.erase = o.chipErase ? flash::EraseMode::Chip : flash::EraseMode::Sector;
        options.full = o.full;
        options.discardRest = o.discardRest;
        options.dryRun = o.dryRun;
        if (o.backup) options.backupPath = backups[slot];
        flash::WriteControl control;
        control.progress = many.phaseProgress(slot);
        control.stop = &stop;
        control.changing = many.changing(slot);
        return flash::writeImage(pace, many.board(slot).writeJob(image, ticks, options, control));
      },
      [&](BoardReport& r, const flash::WriteResult& w) {
        const size_t slot = static_cast<size_t>(&r - many.reports().data());
        reportWrite(r, w, o, loaded, o.backup ? backups[slot] : QString());
        for (const QString& warning : w.warnings) out.error(QString("board %1: warning: ").arg(r.info.index) + warning);
      },
      "while writing; any journal left names the sectors to put back (vorlin-flash recover)");
  many.finish();
  const size_t planned =
      static_cast<size_t>(std::count_if(many.reports().begin(), many.reports().end(),
                                        [](const BoardReport& r) { return r.kind == flash::ResultKind::Planned; }));
  if (planned == many.reports().size()) {
    out.summary("Dry run on " + boardsText(planned) +
                ": nothing was erased or programmed; each board's plan is in "
                "the table.");
    return;
  }
  out.summary("Wrote " + count(loaded.byteCount()) + " bytes of " + qs(o.file) + " (" + formatText(loaded.format) +
              ") on " + boardsText(many.reports().size()) + "; each board's result is in the table.");
}

}  // namespace cli
