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

// vorlin-flash serve: where it listens, whom it admits, and its limits.
struct ServeSettings {
  std::optional<std::string> socket;      // else $XDG_RUNTIME_DIR/vorlin-flash/socket
  std::optional<std::string> allowGroup;  // members may connect besides the server's own user
  int maxClients = 64;
  int64_t maxLine = 1 << 20;     // bytes of one request line
  int maxQueuedEvents = 10'000;  // a client's unread events before its events are dropped
  int idleSeconds = 60;          // a client with no job that sends nothing this long is disconnected
  int keptResults = 100;         // ended jobs kept for "jobs"
};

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
  // --server [SOCKET]: run the command through a running server; "" its
  // default socket.
  std::optional<std::string> server;
  ServeSettings serve;
  bool json = false;
  bool quiet = false;
  // write, cycle: add the job's boards to node_exporter's textfile of the line's figures
  std::optional<std::string> metricsFile;

  // ledger: the CSV export, and resolving what a cycle left.
  bool ledgerCsv = false;
  bool resolve = false;
};

}  // namespace cli
