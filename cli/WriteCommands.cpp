// write, erase: the commands that change the flash.

#include "board/FlashProtocol.h"
#include "cli/CommandTable.h"
#include "cli/Failure.h"
#include "cli/FileArgs.h"
#include "cli/Numbers.h"
#include "cli/OptionKinds.h"
#include "cli/Ranges.h"
#include "cli/Session.h"
#include "cli/Wording.h"
#include "platform/Files.h"
#include "platform/UserError.h"

namespace cli {
namespace {

// The flash command for each sector, with the sectors done on the progress
// line; stopped between two sectors, it says which are erased (note follows).
void eraseSectorRange(const board::FlashLink& link, uint32_t unlock, int64_t first, int64_t last, Output& out,
                      const board::StopFlag& stop, const QString& note) {
  out.beginStep("Erasing", last - first + 1, "sectors");
  try {
    board::eraseSectors(
        link, unlock, static_cast<int32_t>(first), static_cast<int32_t>(last),
        [&](int32_t sector) { out.advance(sector - first); }, &stop);
  } catch (const board::Stopped& s) {
    out.result.insert("sectors_erased", sectorList(first, first + s.done - 1));
    interrupted((s.done == 0 ? QString("before the erase; the flash is unchanged")
                             : sectorsText(first, first + s.done - 1) +
                                   " erased (reading 0xFF); the rest of the flash is unchanged") +
                note);
  }
  out.advance(last - first + 1);
  out.endStep();
  out.result.insert("sectors_erased", sectorList(first, last));
}

void eraseChip(const board::FlashLink& link, uint32_t unlock, Output& out) {
  out.beginStep("Erasing the chip", 1, "chip");
  board::sendFlashCommand(link, unlock, board::ChipEraseOpcode, board::ChipEraseSettleMs);
  out.endStep();
  out.result.insert("chip_erased", true);
}

}  // namespace

void writeOptions(CLI::App& write, Options& o) {
  write.add_option("FILE", o.file, "the file to program (raw bytes)")->type_name("FILE")->required();
  addFileRange(&write, o);
  write
      .add_option_function<std::string>(
          "--erase", [&o](const std::string& mode) { o.chipErase = mode == "chip"; },
          "sector: only the sectors the range touches (default); chip: the whole flash")
      ->check(CLI::IsMember({"sector", "chip"}))
      ->type_name("sector|chip");
  write
      .add_option("--backup", o.backup,
                  "before erasing, save what the erase will clear (whole sectors, or the whole flash) to FILE; "
                  "an existing file is never replaced")
      ->type_name("FILE");
  write.add_flag_callback(
      "--no-verify", [&o] { o.verify = false; }, "do not read the range back");
  write.add_flag("--program-all", o.programAll, "program every byte, 0xFF included");
}

void writeCommand(const Options& o, Output& out, const board::StopFlag& stop) {
  const std::vector<uint8_t> data = readInput(o.file);
  const FileRange r = fileRange(o, static_cast<int64_t>(data.size()));
  const std::span<const uint8_t> bytes = std::span<const uint8_t>(data).subspan(r.fileStart, r.size());
  // What the erase clears: whole sectors, or the whole flash.
  const int64_t firstSector = board::sectorOf(static_cast<int32_t>(r.flashStart));
  const int64_t lastSector = board::sectorOf(static_cast<int32_t>(r.flashEnd));
  const FlashRange erased = o.chipErase
                                ? FlashRange{0, board::FlashSize - 1}
                                : FlashRange{firstSector * board::SectorSize, (lastSector + 1) * board::SectorSize - 1};
  if (o.backup) checkOutputPlace(*o.backup, true);
  putFileRange(out, r, o.file);
  out.result.insert("erase", o.chipErase ? "chip" : "sector");
  out.result.insert("program_all", o.programAll);
  Session session(o, out, stop, true);
  const int64_t ticks = session.delayTicks(o.delay);
  const board::FlashLink link = session.link();

  QString backupNote;
  if (o.backup) {
    out.beginStep("Backing up", erased.size(), "bytes");
    std::vector<uint8_t> old;
    try {
      old = board::readRange(link, static_cast<uint32_t>(erased.first), erased.size(), false, ticks, session.control());
    } catch (const board::Stopped& s) {
      interrupted("while reading the backup (" + count(s.done) + " of " + count(erased.size()) +
                  " bytes); nothing was erased or programmed: the flash is unchanged");
    }
    out.endStep();
    try {
      platform::writeFileNeverReplacing(qs(*o.backup), old);
    } catch (const platform::UserError& e) {
      throw Failure(ExitFile, e.message() + "; nothing was erased or programmed: the flash is unchanged");
    }
    out.result.insert("backup", QJsonObject{{"file", qs(*o.backup)},
                                            {"start", static_cast<qint64>(erased.first)},
                                            {"end", static_cast<qint64>(erased.last)},
                                            {"bytes", static_cast<qint64>(erased.size())}});
    backupNote = "; the backup of " + span(erased.first, erased.last) + " is in " + qs(*o.backup);
  }

  const uint32_t unlock = board::unlockWord(board::readDeviceId(link));
  if (o.chipErase) {
    eraseChip(link, unlock, out);
  } else {
    eraseSectorRange(link, unlock, firstSector, lastSector, out, stop, "; nothing was programmed" + backupNote);
  }
  const QString erasedText = o.chipErase ? QString("the whole chip") : sectorsText(firstSector, lastSector);

  out.beginStep("Programming", r.size(), "bytes");
  board::ProgramCounts counts;
  try {
    if (o.programAll) {
      board::programRange(link, static_cast<uint32_t>(r.flashStart), bytes, false, ticks, session.control());
      counts.programmed = r.size();
    } else {
      counts = board::programErasedRange(link, static_cast<uint32_t>(r.flashStart), bytes, ticks, session.control());
    }
  } catch (const board::Stopped& s) {
    out.result.insert("programmed_through", static_cast<qint64>(r.flashStart + s.done - 1));
    const QString area = o.chipErase ? QString("the flash") : QString("those sectors");
    const QString held = s.done == 0 ? "nothing programmed, all of " + area + " reads 0xFF"
                                     : span(r.flashStart, r.flashStart + s.done - 1) +
                                           " holds the file's bytes, the rest of " + area + " reads 0xFF";
    interrupted("while programming: " + erasedText + " erased; " + held + backupNote);
  }
  out.result.insert("programmed", static_cast<qint64>(counts.programmed));
  out.result.insert("skipped", static_cast<qint64>(counts.skipped));

  QString verified = "not verified (--no-verify)";
  out.result.insert("verified", false);
  if (o.verify) {
    out.beginStep("Verifying", r.size(), "bytes");
    board::VerifyResult v;
    try {
      v = board::verifyRange(link, static_cast<uint32_t>(r.flashStart), bytes, ticks, session.control());
    } catch (const board::Stopped& s) {
      interrupted("while verifying (" + count(s.done) + " of " + count(r.size()) + " bytes compared): " + erasedText +
                  " erased and " + span(r.flashStart, r.flashEnd) + " programmed in full" + backupNote);
    }
    out.endStep();
    out.result.insert("verified", true);
    out.result.insert("mismatches", static_cast<qint64>(v.mismatches));
    if (v.first) out.result.insert("first_mismatch", mismatchJson(*v.first));
    requireNoMismatch(v);
    verified = "verified";
  }
  out.summary("Wrote " + count(r.size()) + " bytes of " + qs(o.file) + " (" + span(r.fileStart, r.fileEnd) + ") to " +
              span(r.flashStart, r.flashEnd) + ": erased " + erasedText + ", programmed " + count(counts.programmed) +
              ", skipped " + count(counts.skipped) + " (0xFF); " + verified +
              (o.backup ? "; backup in " + qs(*o.backup) : QString()) + ".");
}

void eraseOptions(CLI::App& erase, Options& o) {
  constexpr int64_t lastSectorIndex = board::FlashSize / board::SectorSize - 1;
  auto* sectors = erase.add_option_function<std::string>(
      "--sectors",
      [&o](const std::string& text) {
        const std::optional<NumberRange> range = parseRange(text);
        if (!range) throw CLI::ValidationError("--sectors", "'" + text + "' is not A-B or A" + NumberHint);
        if (range->first > range->last || range->last > lastSectorIndex) {
          throw CLI::ValidationError("--sectors", "'" + text + "': sectors run from 0 to " +
                                                      std::to_string(lastSectorIndex) + ", first not after last");
        }
        o.firstSector = range->first;
        o.lastSector = range->last;
      },
      "sectors A to B (0..7, 64 KiB each), or sector A alone");
  sectors->type_name("A-B");
  auto* chip = erase.add_flag("--chip", o.chip, "the whole flash");
  sectors->excludes(chip);
  chip->excludes(sectors);
  erase.require_option(1);
}

void eraseCommand(const Options& o, Output& out, const board::StopFlag& stop) {
  Session session(o, out, stop, true);
  const board::FlashLink link = session.link();
  const uint32_t unlock = board::unlockWord(board::readDeviceId(link));
  if (o.chip) {
    eraseChip(link, unlock, out);
    out.summary("Erased the whole chip (" + span(0, board::FlashSize - 1) + ").");
    return;
  }
  eraseSectorRange(link, unlock, *o.firstSector, *o.lastSector, out, stop, QString());
  out.summary("Erased " + sectorsText(*o.firstSector, *o.lastSector) + ".");
}

}  // namespace cli
