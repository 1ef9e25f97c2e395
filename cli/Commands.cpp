#include "cli/Commands.h"

#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <iostream>
#include <memory>
#include <new>

#include "analysis/DelayAnalysis.h"
#include "analysis/TallyCsv.h"
#include "analysis/TestFill.h"
#include "board/BoardLibrary.h"
#include "board/Ticks.h"
#include "cli/CommandLine.h"
#include "flash/DeviceList.h"
#include "flash/Offsets.h"
#include "map/DelayMap.h"
#include "platform/Files.h"
#include "platform/TextForms.h"
#include "platform/UserError.h"
#include "randomity/Randomity.h"

namespace cli {
namespace {

// Ends a command with an exit status and the reason.
class Failure : public std::exception {
 public:
  Failure(int code, QString message) : code(code), message(std::move(message)) {}
  const char* what() const noexcept override { return "command failed"; }
  int code;
  QString message;
};

[[noreturn]] void interrupted(const QString& whatTheFlashHolds) {
  throw Failure(ExitInterrupted, "interrupted " + whatTheFlashHolds);
}

// --- Text forms --------------------------------------------------------------

QString address(int64_t value) { return "0x" + platform::hexText(static_cast<uint64_t>(value), 5); }
QString byteText(uint8_t value) { return "0x" + platform::hexText(value, 2); }
QString span(int64_t first, int64_t last) { return address(first) + ".." + address(last); }
QString count(int64_t n) { return platform::decimalText(n); }
QString qs(const std::string& text) { return QString::fromStdString(text); }

QJsonObject mismatchJson(const board::Mismatch& m) {
  return {{"address", static_cast<qint64>(m.address)}, {"expected", m.expected}, {"read", m.read}};
}

// --- Files -------------------------------------------------------------------

std::vector<uint8_t> readInput(const std::string& path) {
  try {
    return platform::readWholeFile(qs(path)).bytes;
  } catch (const platform::UserError& e) {
    throw Failure(ExitFile, e.message());
  }
}

// Refuses, before anything is sent to the board, a file that could not be
// written after a long operation anyway.
void checkOutputPlace(const std::string& path, bool mustNotExist) {
  const QFileInfo info(qs(path));
  if (info.isDir()) throw Failure(ExitFile, "Cannot create file " + qs(path) + ": it is a folder");
  if (!info.absoluteDir().exists()) {
    throw Failure(ExitFile,
                  "Cannot create file " + qs(path) + ": the folder " + info.absolutePath() + " does not exist");
  }
  if (mustNotExist && info.exists()) {
    throw Failure(ExitFile, "Cannot create file " + qs(path) + ": a file of that name already exists");
  }
}

void saveOutput(const std::string& path, std::span<const uint8_t> bytes) {
  try {
    platform::saveFile(qs(path), bytes);
  } catch (const platform::UserError& e) {
    throw Failure(ExitFile, e.message());
  }
}

// --- The board ---------------------------------------------------------------

class Session {
 public:
  Session(const Options& options, Output& output, const board::StopFlag& stop, bool needsBoard)
      : output_(output), stop_(stop) {
    const std::string path = options.library.value_or(board::BoardLibrary::configuredPath());
    try {
      library_ = board::BoardLibrary::load(path);
    } catch (const board::LibraryLoadError& e) {
      throw Failure(ExitBoard, QString::fromLocal8Bit(e.what()));
    }
    output.result.insert("library", qs(path));
    if (!needsBoard) return;
    index_ = options.board;
    output.result.insert("board", static_cast<qint64>(index_));
    const int32_t highest = library_->getHighestBoardIndex();
    if (index_ > highest) {
      throw Failure(
          ExitBoard,
          highest < 0 ? QString("board %1 does not exist: the library reports no board").arg(index_)
                      : QString("board %1 does not exist: the library reports boards 0..%2").arg(index_).arg(highest));
    }
  }

  board::Board& library() { return *library_; }
  board::FlashLink link() { return {*library_, index_, platform::clock()}; }

  // Progress on the output's line; the stop flag read before every byte.
  board::LoopControl control() {
    return {[this](int64_t done) { output_.advance(done); }, &stop_};
  }

 private:
  Output& output_;
  const board::StopFlag& stop_;
  std::unique_ptr<board::BoardLibrary> library_;
  board::BoardIndex index_ = 0;
};

int64_t delayTicks(const std::string& microseconds, const QString& option) {
  try {
    return board::delayTicks(qs(microseconds), platform::clock().counterFrequency());
  } catch (const platform::UserError& e) {
    throw Failure(ExitUsage, option + " " + qs(microseconds) + ": " + e.message());
  }
}

// --- Ranges ------------------------------------------------------------------

struct FlashRange {
  int64_t first = 0;
  int64_t last = 0;
  int64_t size() const { return last - first + 1; }
};

FlashRange flashRange(const Options& o) {
  if (o.end < o.start) {
    throw Failure(ExitUsage, "the range " + span(o.start, o.end) + " is empty: --end lies below --start");
  }
  return {o.start, o.end};
}

struct FileRange {
  int64_t fileStart, fileEnd, flashStart, flashEnd;
  int64_t size() const { return fileEnd - fileStart + 1; }
};

// The file range and where it goes; by default the whole file to flash 0.
FileRange fileRange(const Options& o, int64_t fileSize) {
  const QString file = qs(o.file);
  if (fileSize == 0) throw Failure(ExitUsage, file + " is empty: nothing to program or compare");
  FileRange r{o.fileStart.value_or(0), o.fileEnd.value_or(fileSize - 1), o.flashStart.value_or(0), 0};
  r.flashEnd = r.flashStart + (r.fileEnd - r.fileStart);
  const flash::RangeCheck check = flash::checkRanges({r.fileStart, r.fileEnd, r.flashStart, r.flashEnd}, fileSize);
  const QString fileSpan = span(0, fileSize - 1);
  if (!check.inside[0]) {
    throw Failure(ExitUsage, "--file-start " + address(r.fileStart) + " lies outside " + file + " (" + fileSpan + ")");
  }
  if (!check.inside[1]) {
    throw Failure(ExitUsage, "--file-end " + address(r.fileEnd) + " lies outside " + file + " (" + fileSpan + ")");
  }
  if (r.fileEnd < r.fileStart) {
    throw Failure(ExitUsage,
                  "the file range " + span(r.fileStart, r.fileEnd) + " is empty: --file-end lies below --file-start");
  }
  if (!check.inside[2]) {
    throw Failure(ExitUsage, "--flash-start " + address(r.flashStart) + " lies outside the flash (" +
                                 span(0, board::FlashSize - 1) + ")");
  }
  if (!check.passed) {
    throw Failure(ExitUsage, "the " + count(r.size()) + " bytes from " + address(r.flashStart) +
                                 " run past the end of the flash (" + address(board::FlashSize - 1) + ")");
  }
  return r;
}

void putFileRange(Output& out, const FileRange& r, const std::string& file) {
  out.result.insert("file", qs(file));
  out.result.insert("file_start", static_cast<qint64>(r.fileStart));
  out.result.insert("file_end", static_cast<qint64>(r.fileEnd));
  out.result.insert("flash_start", static_cast<qint64>(r.flashStart));
  out.result.insert("flash_end", static_cast<qint64>(r.flashEnd));
  out.result.insert("bytes", static_cast<qint64>(r.size()));
}

QJsonArray sectorList(int64_t first, int64_t last) {
  QJsonArray sectors;
  for (int64_t s = first; s <= last; ++s) sectors.append(static_cast<qint64>(s));
  return sectors;
}

QString sectorsText(int64_t first, int64_t last) {
  const QString which = first == last ? "sector " + count(first) : "sectors " + count(first) + ".." + count(last);
  return which + " (" + span(first * board::SectorSize, (last + 1) * board::SectorSize - 1) + ")";
}

// The flash comparison's verdict: a failure naming the first differing byte.
void requireNoMismatch(const board::VerifyResult& v, const QString& what) {
  if (v.mismatches == 0) return;
  const board::Mismatch& m = *v.first;
  throw Failure(ExitFlashDisagrees, what + ": " + count(v.mismatches) + " of " + count(v.checked) +
                                        " bytes differ; the first at " + address(m.address) + ": expected " +
                                        byteText(m.expected) + ", read " + byteText(m.read));
}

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

// --- Commands ----------------------------------------------------------------

void listBoards(const Options& o, Output& out, const board::StopFlag& stop) {
  Session session(o, out, stop, false);
  QJsonArray boards;
  const std::vector<flash::BoardInfo> infos = flash::listBoards(session.library());
  for (const flash::BoardInfo& info : infos) {
    out.data(flash::deviceEntry(info));
    QJsonObject entry{{"index", static_cast<qint64>(info.index)}, {"device_id", static_cast<qint64>(info.deviceId)}};
    if (info.nameError == 0) {
      entry.insert("name", info.name);
    } else {
      entry.insert("name_error", static_cast<qint64>(info.nameError));
    }
    boards.append(entry);
  }
  out.result.insert("boards", boards);
  if (infos.empty()) out.summary("The board library reports no board.");
}

void readFlash(const Options& o, Output& out, const board::StopFlag& stop) {
  const FlashRange range = flashRange(o);
  checkOutputPlace(o.output, false);
  const int64_t ticks = delayTicks(o.delay, "--delay");
  out.result.insert("start", static_cast<qint64>(range.first));
  out.result.insert("end", static_cast<qint64>(range.last));
  out.result.insert("bytes", static_cast<qint64>(range.size()));
  out.result.insert("file", qs(o.output));
  out.result.insert("double_read", o.doubleRead);
  Session session(o, out, stop, true);

  out.beginStep("Reading", range.size(), "bytes");
  std::vector<uint8_t> bytes;
  try {
    bytes = board::readRange(session.link(), static_cast<uint32_t>(range.first), range.size(), o.doubleRead, ticks,
                             session.control());
  } catch (const board::Stopped& s) {
    interrupted("after reading " + count(s.done) + " of " + count(range.size()) +
                " bytes; the flash is unchanged and " + qs(o.output) + " was not written");
  }
  out.endStep();
  saveOutput(o.output, bytes);
  out.summary("Read " + count(range.size()) + " bytes from " + span(range.first, range.last) + " into " + qs(o.output) +
              ".");
}

void writeFlash(const Options& o, Output& out, const board::StopFlag& stop) {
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
  const int64_t ticks = delayTicks(o.delay, "--delay");
  putFileRange(out, r, o.file);
  out.result.insert("erase", o.chipErase ? "chip" : "sector");
  out.result.insert("program_all", o.programAll);
  Session session(o, out, stop, true);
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
    requireNoMismatch(v, "verify failed");
    verified = "verified";
  }
  out.summary("Wrote " + count(r.size()) + " bytes of " + qs(o.file) + " (" + span(r.fileStart, r.fileEnd) + ") to " +
              span(r.flashStart, r.flashEnd) + ": erased " + erasedText + ", programmed " + count(counts.programmed) +
              ", skipped " + count(counts.skipped) + " (0xFF); " + verified +
              (o.backup ? "; backup in " + qs(*o.backup) : QString()) + ".");
}

void verifyFlash(const Options& o, Output& out, const board::StopFlag& stop) {
  const std::vector<uint8_t> data = readInput(o.file);
  const FileRange r = fileRange(o, static_cast<int64_t>(data.size()));
  const int64_t ticks = delayTicks(o.delay, "--delay");
  putFileRange(out, r, o.file);
  Session session(o, out, stop, true);
  out.beginStep("Verifying", r.size(), "bytes");
  board::VerifyResult v;
  try {
    v = board::verifyRange(session.link(), static_cast<uint32_t>(r.flashStart),
                           std::span<const uint8_t>(data).subspan(r.fileStart, r.size()), ticks, session.control());
  } catch (const board::Stopped& s) {
    interrupted("after comparing " + count(s.done) + " of " + count(r.size()) + " bytes; the flash is unchanged");
  }
  out.endStep();
  out.result.insert("mismatches", static_cast<qint64>(v.mismatches));
  if (v.first) out.result.insert("first_mismatch", mismatchJson(*v.first));
  requireNoMismatch(v, "verify failed");
  out.summary("Verified " + count(r.size()) + " bytes at " + span(r.flashStart, r.flashEnd) + " against " + qs(o.file) +
              " (" + span(r.fileStart, r.fileEnd) + "): all match.");
}

void eraseFlash(const Options& o, Output& out, const board::StopFlag& stop) {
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

void blankCheck(const Options& o, Output& out, const board::StopFlag& stop) {
  const FlashRange range = flashRange(o);
  const int64_t ticks = delayTicks(o.delay, "--delay");
  out.result.insert("start", static_cast<qint64>(range.first));
  out.result.insert("end", static_cast<qint64>(range.last));
  out.result.insert("bytes", static_cast<qint64>(range.size()));
  Session session(o, out, stop, true);
  const std::vector<uint8_t> erased(static_cast<size_t>(range.size()), board::ErasedByte);
  out.beginStep("Checking", range.size(), "bytes");
  board::VerifyResult v;
  try {
    v = board::verifyRange(session.link(), static_cast<uint32_t>(range.first), erased, ticks, session.control());
  } catch (const board::Stopped& s) {
    interrupted("after checking " + count(s.done) + " of " + count(range.size()) + " bytes; the flash is unchanged");
  }
  out.endStep();
  out.result.insert("blank", v.mismatches == 0);
  out.result.insert("non_blank", static_cast<qint64>(v.mismatches));
  if (v.first) {
    out.result.insert("first_non_blank",
                      QJsonObject{{"address", static_cast<qint64>(v.first->address)}, {"read", v.first->read}});
    throw Failure(ExitFlashDisagrees, span(range.first, range.last) + " is not blank: " + count(v.mismatches) + " of " +
                                          count(v.checked) + " bytes are not 0xFF; the first at " +
                                          address(v.first->address) + " reads " + byteText(v.first->read));
  }
  out.summary(span(range.first, range.last) + " is blank: all " + count(range.size()) + " bytes read 0xFF.");
}

// The map draws text, which needs Qt's Gui application; the command line
// never shows a window, so it always takes the offscreen platform, with or
// without a display. Made before any traffic, so a missing platform plugin
// stops the command before the flash is touched.
void prepareDrawing() {
  if (QGuiApplication::instance() != nullptr) return;
  static int argc = 3;
  static char program[] = "vorlin-flash";
  static char platformOption[] = "-platform";
  static char offscreen[] = "offscreen";
  static char* argv[] = {program, platformOption, offscreen, nullptr};
  // Qt's note that it made up a runtime folder is no news to a script
  // reading stderr; everything else Qt says still reaches it.
  static const QtMessageHandler previous = qInstallMessageHandler(nullptr);
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtWarningMsg && message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set"))) return;
    previous(type, context, message);
  });
  static QGuiApplication application(argc, argv);
  // QGuiApplication takes the environment's locale again; '.' stays.
  QLocale::setDefault(QLocale::c());
}

void analyzeDelays(const Options& o, Output& out, const board::StopFlag& stop) {
  const int64_t frequency = platform::clock().counterFrequency();
  const QString mainText = qs(o.mainDelay);
  const QString offText = qs(o.offDelay);
  std::vector<uint8_t> fill;
  if (o.fill) fill = readInput(*o.fill);
  // The start delays, the probe count and a given fill are judged before
  // anything is sent; a fill still to come is stood in for by zeros.
  try {
    analysis::DelayAnalysis(mainText, offText, frequency,
                            o.fill ? fill : std::vector<uint8_t>(static_cast<size_t>(analysis::FillSize)), o.probes);
  } catch (const platform::UserError& e) {
    throw Failure(ExitUsage, e.message());
  }
  const int64_t mainTicks = delayTicks(o.mainDelay, "--main");
  const int64_t offTicks = delayTicks(o.offDelay, "--off");
  if (o.saveFill) checkOutputPlace(*o.saveFill, false);
  if (o.report) checkOutputPlace(*o.report, false);
  if (o.csv) checkOutputPlace(*o.csv, false);
  if (o.map) {
    const std::optional<delaymap::MapFormat> format = delaymap::mapFormatOf(qs(*o.map));
    if (format != delaymap::MapFormat::Png && format != delaymap::MapFormat::Svg) {
      throw Failure(ExitUsage, "--map " + qs(*o.map) + ": the map is drawn as PNG or SVG; name a .png or .svg file");
    }
    checkOutputPlace(*o.map, false);
    prepareDrawing();
  }
  out.result.insert("main_us", mainText);
  out.result.insert("off_us", offText);
  out.result.insert("probes", o.probes);
  out.result.insert("fill", o.fill ? "file" : o.fillFromFlash ? "flash" : "generated");
  if (o.fill) out.result.insert("fill_file", qs(*o.fill));
  Session session(o, out, stop, true);
  const board::FlashLink link = session.link();
  const QString testArea = span(board::TestBase, board::TestBase + analysis::FillSize - 1);

  uint32_t seed = 0;
  if (o.fillFromFlash) {
    out.beginStep("Reading the fill", analysis::FillSize, "bytes");
    try {
      fill = board::readTestArea(link, analysis::FillSize, mainTicks, offTicks, session.control());
    } catch (const board::Stopped& s) {
      interrupted("while reading the fill (" + count(s.done) + " of " + count(analysis::FillSize) +
                  " bytes); the flash is unchanged");
    }
  } else {
    if (!o.fill) {
      // As the window's Generate, but a given seed replaces the clock's.
      if (o.seed) {
        seed = *o.seed;
        randomity::MTSeed(seed);
      } else {
        seed = analysis::SeedNewFill();
      }
      fill = analysis::GenerateFill();
    }
    out.beginStep("Erasing sector 7", 1, "sector");
    board::eraseTestSector(link);
    out.beginStep("Programming the fill", analysis::FillSize, "bytes");
    try {
      board::programTestArea(link, fill, mainTicks, offTicks, session.control());
    } catch (const board::Stopped& s) {
      interrupted("while programming the fill: sector 7 (" + testArea + ") is erased and its first " + count(s.done) +
                  " bytes hold the fill; the rest of the flash is unchanged");
    }
    out.beginStep("Verifying the fill", analysis::FillSize, "bytes");
    int64_t mismatches = 0;
    try {
      mismatches = board::countTestAreaMismatches(link, fill, mainTicks, offTicks, session.control());
    } catch (const board::Stopped&) {
      interrupted("while verifying the fill: sector 7 (" + testArea +
                  ") holds the fill; the rest of the flash is unchanged");
    }
    out.result.insert("fill_mismatches", static_cast<qint64>(mismatches));
    if (mismatches > 0) {
      throw Failure(ExitFlashDisagrees, "the fill did not verify: " + count(mismatches) + " of " +
                                            count(analysis::FillSize) + " bytes of sector 7 differ at --main " +
                                            mainText + " --off " + offText + "; no analysis was run");
    }
  }
  out.endStep();
  if (o.saveFill) {
    saveOutput(*o.saveFill, fill);
    out.result.insert("fill_saved", qs(*o.saveFill));
  }

  // A given seed makes the probe order reproducible; without one the
  // generator goes on from the fill it just drew (as the window's does), or,
  // with a fill from elsewhere, starts from the clock, and says where.
  if (o.fill || o.fillFromFlash) {
    seed = o.seed.value_or(platform::millisecondsOfDay(platform::clock().utcNow()));
    randomity::MTSeed(seed);
  }
  out.result.insert("seed", static_cast<qint64>(seed));

  analysis::DelayAnalysis analysis(mainText, offText, frequency, fill, o.probes);
  int64_t probesStarted = 0;
  analysis::AnalysisIo io;
  io.randomWord = [&] {
    ++probesStarted;
    return randomity::RandomWord();
  };
  io.randomBit = randomity::RandomBit;
  io.readTestByte = [&](uint16_t offset, int64_t main, int64_t off) {
    if (stop.load(std::memory_order_relaxed)) throw board::Stopped(probesStarted - 1);
    return board::readTestByteTimed(link, offset, main, off);
  };
  io.progress = [&](int) { out.advance(probesStarted); };
  out.beginStep("Analyzing", o.probes, "probes");
  QStringList report;
  try {
    report = analysis.run(io);
  } catch (const board::Stopped& s) {
    out.result.insert("probes_done", static_cast<qint64>(s.done));
    interrupted("after " + count(s.done) + " of " + count(o.probes) + " probes, no report written; sector 7 (" +
                testArea + ") holds the fill, the rest of the flash is unchanged");
  }
  out.endStep();
  out.result.insert("end_main_us", analysis.mainDelayText());
  out.result.insert("end_off_us", analysis.offDelayText());
  out.result.insert("report", QJsonArray::fromStringList(report));

  // The run's tally, its boundary fit and its late waits, for the JSON, the
  // CSV and the map.
  QString boardEntry;
  for (const flash::BoardInfo& info : flash::listBoards(session.library())) {
    if (info.index == o.board) boardEntry = flash::deviceEntry(info);
  }
  const delaymap::DelayMapData map =
      delaymap::DelayMapData::fromRun(analysis, boardEntry, platform::dateTimeText(platform::clock().localNow()));
  out.result.insert("stretched", static_cast<qint64>(map.stretched));
  out.result.insert("fit", analysis::fitJson(map.fits));
  if (o.csv) {
    // Whatever the file's extension: the option names the format.
    const QByteArray csv = analysis::tallyCsv(map.tally);
    saveOutput(*o.csv, std::span(reinterpret_cast<const uint8_t*>(csv.constData()), static_cast<size_t>(csv.size())));
    out.result.insert("csv_file", qs(*o.csv));
  }
  if (o.map) {
    try {
      delaymap::saveDelayMap(qs(*o.map), map, {delaymap::MapFormat::Png, delaymap::MapFormat::Svg});
    } catch (const platform::UserError& e) {
      throw Failure(ExitFile, e.message());
    }
    out.result.insert("map_file", qs(*o.map));
  }

  if (o.report) {
    QByteArray text;
    for (const QString& line : report) text += line.toUtf8() + '\n';
    saveOutput(*o.report, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.constData()),
                                                   static_cast<size_t>(text.size())));
    out.result.insert("report_file", qs(*o.report));
    out.summary("Analysed " + count(o.probes) + " probes from " + mainText + "/" + offText + " \u00B5s (seed " +
                count(seed) + "); the report is in " + qs(*o.report) + ".");
  } else {
    for (const QString& line : report) out.data(line);
  }
}

}  // namespace

int runCommand(const Options& options, Output& output, const board::StopFlag& stop) {
  output.result.insert("command", qs(options.commandName));
  int code = ExitDone;
  QString message;
  try {
    switch (options.command) {
      case Command::List:
        listBoards(options, output, stop);
        break;
      case Command::Read:
        readFlash(options, output, stop);
        break;
      case Command::Write:
        writeFlash(options, output, stop);
        break;
      case Command::Verify:
        verifyFlash(options, output, stop);
        break;
      case Command::Erase:
        eraseFlash(options, output, stop);
        break;
      case Command::BlankCheck:
        blankCheck(options, output, stop);
        break;
      case Command::Analyze:
        analyzeDelays(options, output, stop);
        break;
    }
  } catch (const Failure& f) {
    code = f.code;
    message = f.message;
  } catch (const platform::UserError& e) {
    code = ExitInternal;
    message = e.message();
  } catch (const std::bad_alloc&) {
    code = ExitInternal;
    message = "out of memory";
  } catch (const std::exception& e) {
    code = ExitInternal;
    message = QString::fromLocal8Bit(e.what());
  }
  output.endStep();
  if (code == ExitInterrupted) output.result.insert("interrupted", true);
  if (code != ExitDone) output.error(message);
  output.finish(code, message);
  return code;
}

int run(int argc, const char* const* argv, const board::StopFlag& stop) {
  const ParseResult parsed = parseCommandLine(argc, argv, std::cout);
  std::cout.flush();
  if (!parsed.options) {
    if (parsed.exitCode == ExitDone) return ExitDone;
    Output output(parsed.json, false, false);
    output.result.insert("command", parsed.commandName.empty() ? QJsonValue() : QJsonValue(qs(parsed.commandName)));
    const QString message = qs(parsed.error) + " (see --help)";
    output.error(message);
    output.finish(parsed.exitCode, message);
    return parsed.exitCode;
  }
  const Options& o = *parsed.options;
  Output output(o.json, o.quiet, ::isatty(STDERR_FILENO) == 1);
  return runCommand(o, output, stop);
}

}  // namespace cli
