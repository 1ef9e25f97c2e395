// read, verify, blank-check: the commands that only read the flash.

#include "board/FlashProtocol.h"
#include "board/Pacer.h"
#include "board/Scheduler.h"
#include "cli/BoardRun.h"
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
  // Both ends are inclusive, so the highest address is the size less one. Each option is held to
  // 0..flashLast by itself; nothing here compares the start with the end.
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

// Called before the job runs, so asking for - together with --json is refused before a board is
// used. Any other output name returns at once and leaves out as it was.
void takeStdoutFor(const std::string& output, Output& out) {
  if (output != "-") return;
  if (out.json()) {
    throw Failure(ExitUsage, "-o - writes the flash's bytes to standard output; --json cannot share it");
  }
  out.giveStdoutAway();
}

// The job does the reading and leaves the file behind; what follows it only words the summary.
void readCommand(const Options& o, Output& out, const board::StopFlag& stop) {
  takeStdoutFor(o.output, out);
  const flash::JobResult r = runBoardJob(o, out, stop);
  // The closing sentence is for runs whose options name boards; without them nothing more is added
  // here.
  if (!o.boards) return;
  const FlashRange range = flashRange(o);
  out.summary("Read " + count(range.size()) + " bytes from " + span(range.first, range.last) + " of " +
              boardsText(r.boards.size()) + ".");
}

void verifyOptions(CLI::App& verify, Options& o) {
  verify.add_option("FILE", o.file, "the image to compare with (see --format)")->type_name("FILE")->required();
  addFileRange(&verify, o);
  addImageOptions(&verify, o);
}

// The sentence "all match" is written without looking at the outcome in r, so it holds only if
// runBoardJob leaves by an exception when a board differs.
void verifyCommand(const Options& o, Output& out, const board::StopFlag& stop) {
  const flash::JobResult r = runBoardJob(o, out, stop);
  if (!o.boards) return;
  // The first board's object supplies the byte count, format and addresses for the whole sentence,
  // so the result must hold at least one board by this point.
  const QJsonObject& json = r.boards.front().json;
  out.summary("Verified " + count(json.value("bytes").toInteger()) + " bytes of " + qs(o.file) + " (" +
              formatWords(json) + ") at " +
              span(json.value("flash_start").toInteger(), json.value("flash_end").toInteger()) + " on " +
              boardsText(r.boards.size()) + ": all match.");
}

void blankCheckOptions(CLI::App& blank, Options& o) {
  constexpr int64_t flashLast = board::FlashSize - 1;
  addNumber(&blank, "--start", "first flash address (default 0)", 0, flashLast, into(o.start));
  addNumber(&blank, "--end", "last flash address, inclusive (default 0x7FFFF)", 0, flashLast, into(o.end));
}

// As in verifyCommand, the outcome in r is not examined: reaching the summary is itself taken as
// proof that the boards were blank.
void blankCheckCommand(const Options& o, Output& out, const board::StopFlag& stop) {
  const flash::JobResult r = runBoardJob(o, out, stop);
  if (!o.boards) return;
  // The range is worked out again from the options, as the result is used here only for its number
  // of boards.
  const FlashRange range = flashRange(o);
  out.summary(span(range.first, range.last) + " is blank on " + boardsText(r.boards.size()) + ": all " +
              count(range.size()) + " bytes read 0xFF.");
}

}  // namespace cli
