#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/BoardList.h"
#include "flash/JobRequest.h"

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

// The job as the core runs it, and how the command line shows it.
struct Options : flash::JobRequest {
  // The command to run, from the command table, and its name.
  void (*run)(const Options&, Output&, const std::atomic<bool>&) = nullptr;
  // Whether the command leaves a production record with --log.
  bool logged = false;
  std::string commandName;
  // The arguments after the program's name, as given, for the run log.
  std::vector<std::string> arguments;

  bool boardGiven = false;  // --board was on the command line
  bool json = false;
  bool quiet = false;
  // write, cycle: add the job's boards to node_exporter's textfile of the line's figures
  std::optional<std::string> metricsFile;

  // ledger: the CSV export, and resolving what a cycle left.
  bool ledgerCsv = false;
  bool resolve = false;
};

}  // namespace cli
