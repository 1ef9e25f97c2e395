// read, verify, blank-check: the commands that only read the flash.

#include "board/FlashProtocol.h"
#include "board/Pacer.h"
#include "board/Scheduler.h"
#include "cli/CommandTable.h"
#include "cli/Failure.h"
#include "cli/FileArgs.h"
#include "cli/ImageArgs.h"
#include "cli/OptionKinds.h"
#include "cli/Ranges.h"
#include "cli/Reports.h"
#include "cli/Session.h"
#include "cli/Wording.h"
#include "flash/CheckedRead.h"
#include "flash/ImageFile.h"
#include "flash/ImageLoad.h"
#include "flash/ImageVerify.h"
#include "platform/TextForms.h"

namespace cli {

void readOptions(CLI::App& read, Options& o) {
  constexpr int64_t flashLast = board::FlashSize - 1;
  read.add_option("-o,--output", o.output,
                  "the file to write (replaced when it exists, once the read is complete); - for standard output")
      ->type_name("FILE")
      ->required();
  addNumber(&read, "--start", "first flash address (default 0)", 0, flashLast, into(o.start));
  addNumber(&read, "--end", "last flash address, inclusive (default 0x7FFFF)", 0, flashLast, into(o.end));
  read.add_flag("--double-read", o.doubleRead,
                "read each address twice and compare: any difference fails the read (exit 1), naming the count, "
                "the first address and the delay, and no file is written. A single read cannot show that the "
                "board had settled: it returns what the board gave at --delay, right only when the delay suits "
                "the board (see calibrate)");
  addFormatOption(&read, o,
                  "write raw bytes, Intel HEX or S-records (default: Intel HEX for .hex/.mcs/.ihex, S-records for "
                  ".srec/.s19/.s28/.s37/.mot, else raw); a bitstream cannot be written");
}

void takeStdoutFor(const std::string& output, Output& out) {
  if (output != "-") return;
  if (out.json()) {
    throw Failure(ExitUsage, "-o - writes the flash's bytes to standard output; --json cannot share it");
  }
  out.giveStdoutAway();
}

void readCommand(const Options& o, Output& out, const board::StopFlag& stop) {
  const FlashRange range = flashRange(o);
  const flash::ImageFormat format = outputFormat(o);
  takeStdoutFor(o.output, out);
  platform::OutputFile file = openOutput(o.output);
  out.result.insert("format", formatText(format));
  out.result.insert("start", static_cast<qint64>(range.first));
  out.result.insert("end", static_cast<qint64>(range.last));
  out.result.insert("bytes", static_cast<qint64>(range.size()));
  out.result.insert("file", qs(o.output));
  out.result.insert("double_read", o.doubleRead);
  Session session(o, out, stop, true);
  const int64_t ticks = session.delayTicks(o.delay);

  out.beginStep("Reading", range.size(), "bytes");
  std::vector<uint8_t> bytes(static_cast<size_t>(range.size()));
  std::optional<flash::UnstableRead> unstable;
  try {
    unstable = flash::readRangeChecked(session.link(), static_cast<uint32_t>(range.first), bytes, ticks,
                                       session.control(), o.doubleRead);
    session.board().confirmAnswering();
  } catch (const board::Stopped& s) {
    interrupted("after reading " + count(s.done) + " of " + count(range.size()) +
                " bytes; the flash is unchanged and " + qs(o.output) + " was not written");
  } catch (const board::NoAnswer& silent) {
    stoppedAnswering(silent, "while reading; the flash is unchanged and " + qs(o.output) + " was not written");
  }
  out.endStep();
  if (unstable) {
    out.result.insert("unstable", QJsonObject{{"differing", static_cast<qint64>(unstable->differing)},
                                              {"first_address", static_cast<qint64>(unstable->firstAddress)},
                                              {"first_read", unstable->firstRead},
                                              {"second_read", unstable->secondRead}});
    throw Failure(ExitFlashDisagrees, flash::unstableReadText(*unstable, span(range.first, range.last), qs(o.delay)) +
                                          "; " + qs(o.output) + " was not written");
  }
  commitOutput(file, flash::rangeFileBytes(format, bytes, static_cast<uint32_t>(range.first), qs(o.output)));
  BoardReport report = oneBoard(session);
  reportRead(report, range, qs(o.output), formatText(format), o);
  finishOneBoard(out, report);
  out.summary("Read " + count(range.size()) + " bytes from " + span(range.first, range.last) + " into " +
              (o.output == "-" ? QString("standard output") : qs(o.output)) +
              (format == flash::ImageFormat::Raw ? QString() : " (" + formatText(format) + ")") + ".");
}

void verifyOptions(CLI::App& verify, Options& o) {
  verify.add_option("FILE", o.file, "the image to compare with (see --format)")->type_name("FILE")->required();
  addFileRange(&verify, o);
  addImageOptions(&verify, o);
}

void verifyCommand(const Options& o, Output& out, const board::StopFlag& stop) {
  const flash::Image image = loadImageArgument(o);
  putImage(out, image, o);
  Session session(o, out, stop, true);
  const int64_t ticks = session.delayTicks(o.delay);
  out.beginStep("Verifying", image.byteCount(), "bytes");
  board::VerifyResult v;
  const board::FlashLink link = session.link();
  board::Pacer pacer(link.clock);
  try {
    v = board::runAlone(pacer, flash::verifyImage(pacer, {link.board, link.index}, image.segments, ticks,
                                                  {[&](int64_t done) { out.advance(done); }, &stop}));
    session.board().confirmAnswering();
  } catch (const board::Stopped& s) {
    interrupted("after comparing " + count(s.done) + " of " + count(image.byteCount()) +
                " bytes; the flash is unchanged");
  } catch (const board::NoAnswer& silent) {
    stoppedAnswering(silent, "while comparing; the flash is unchanged");
  }
  out.endStep();
  BoardReport report = oneBoard(session);
  reportVerify(report, v, image, o);
  finishOneBoard(out, report);
  out.summary("Verified " + count(image.byteCount()) + " bytes of " + qs(o.file) + " (" + formatText(image.format) +
              ") at " + span(*image.lowestAddress(), *image.highestAddress()) + ": all match.");
}

void blankCheckOptions(CLI::App& blank, Options& o) {
  constexpr int64_t flashLast = board::FlashSize - 1;
  addNumber(&blank, "--start", "first flash address (default 0)", 0, flashLast, into(o.start));
  addNumber(&blank, "--end", "last flash address, inclusive (default 0x7FFFF)", 0, flashLast, into(o.end));
}

void blankCheckCommand(const Options& o, Output& out, const board::StopFlag& stop) {
  const FlashRange range = flashRange(o);
  out.result.insert("start", static_cast<qint64>(range.first));
  out.result.insert("end", static_cast<qint64>(range.last));
  out.result.insert("bytes", static_cast<qint64>(range.size()));
  Session session(o, out, stop, true);
  const int64_t ticks = session.delayTicks(o.delay);
  const std::vector<uint8_t> erased(static_cast<size_t>(range.size()), board::ErasedByte);
  out.beginStep("Checking", range.size(), "bytes");
  board::VerifyResult v;
  try {
    v = board::verifyRange(session.link(), static_cast<uint32_t>(range.first), erased, ticks, session.control());
    session.board().confirmAnswering();
  } catch (const board::Stopped& s) {
    interrupted("after checking " + count(s.done) + " of " + count(range.size()) + " bytes; the flash is unchanged");
  } catch (const board::NoAnswer& silent) {
    stoppedAnswering(silent, "while checking; the flash is unchanged");
  }
  out.endStep();
  BoardReport report = oneBoard(session);
  reportBlankCheck(report, v, range);
  finishOneBoard(out, report);
  out.summary(span(range.first, range.last) + " is blank: all " + count(range.size()) + " bytes read 0xFF.");
}

}  // namespace cli
