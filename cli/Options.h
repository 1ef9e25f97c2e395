#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/DelayAnalysis.h"
#include "board/FlashProtocol.h"
#include "cli/BoardList.h"

// What the user asked for, as the parser leaves it: numbers converted and
// each checked on its own; ranges are judged later, against the file and the
// flash.
namespace cli {

// Exit statuses, documented in --help and the README.
enum ExitCode : int {
  ExitDone = 0,
  ExitFlashDisagrees = 1,  // verify found differing bytes, blank-check non-0xFF bytes
  ExitUsage = 2,           // unknown option, bad number, range outside file or flash, missing argument
  ExitBoard = 3,           // library cannot be loaded, lacks a function, board index does not exist
  ExitFile = 4,            // a file cannot be read or written
  ExitInternal = 70,       // an unexpected failure (out of memory, a bug)
  ExitInUse = 75,          // another process holds the board (try again later, or --wait)
  ExitInterrupted = 130,   // Ctrl+C
};

class Output;

struct Options {
  // The command to run, from the command table, and its name.
  void (*run)(const Options&, Output&, const std::atomic<bool>&) = nullptr;
  // Whether the command leaves a production record with --log.
  bool logged = false;
  std::string commandName;
  // The arguments after the program's name, as given, for the run log.
  std::vector<std::string> arguments;

  // Before the command.
  std::optional<std::string> library;
  int64_t board = 0;
  bool boardGiven = false;  // --board was on the command line
  // --board as a list or "all"; unset for a single index (then `board`).
  std::optional<BoardChoice> boards;
  // --log FILE, else $VORLIN_FLASH_LOG: the production record.
  std::optional<std::string> log;
  std::string delay = "16";  // µs, a plain decimal
  bool json = false;
  bool quiet = false;
  bool wait = false;  // for a board another process holds

  // read, blank-check: inclusive flash range.
  int64_t start = 0;
  int64_t end = board::FlashSize - 1;
  std::string output;  // read -o
  bool doubleRead = false;

  // write, verify: the file and its range, where it goes.
  std::string file;
  std::optional<int64_t> fileStart, fileEnd, flashStart;
  bool chipErase = false;  // write --erase chip
  std::optional<std::string> backup;
  bool verify = true;
  bool discardRest = false;            // write: leave the rest of an erased sector erased
  bool full = false;                   // write: erase and program every touched sector, whatever it holds
  bool dryRun = false;                 // write: read and plan only
  std::optional<std::string> format;   // write, verify, read: raw|ihex|srec|bit
  std::optional<int64_t> flashOffset;  // write, verify: moves a HEX or S-record image

  // erase
  std::optional<int64_t> firstSector, lastSector;
  bool chip = false;
  bool eraseCheck = true;  // read the erased sectors back

  // recover
  bool force = false;  // put back even what an interrupted write cannot have left

  // analyze
  std::string mainDelay = "128";
  std::string offDelay = "16";
  int32_t probes = analysis::ProbeCount;
  std::optional<uint32_t> seed;
  std::optional<std::string> fill;
  bool fillFromFlash = false;
  std::optional<std::string> saveFill;
  std::optional<std::string> report;
  std::optional<std::string> csv;  // one row per visited cell
  std::optional<std::string> map;  // the delay map, .png or .svg

  // calibrate (with --seed above)
  double target = 1e-4;  // the failure rate bounded
  double guardUs = 0.5;  // added to S(0)
  std::vector<double> certifyOffUs;
};

}  // namespace cli
