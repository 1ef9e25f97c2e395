#pragma once

#include <span>

#include "board/FlashOperations.h"
#include "cli/Options.h"
#include "cli/Output.h"

namespace CLI {
class App;
}

// The commands of vorlin-flash, one row each: the name, the line --help
// shows, the options it takes and the function that runs it. The parser and
// the dispatcher only walk this table.
namespace cli {

using CommandRun = void (*)(const Options&, Output&, const board::StopFlag&);
using CommandOptions = void (*)(CLI::App& command, Options& options);

struct CommandDef {
  const char* name;
  const char* help;
  CommandOptions addOptions;
  CommandRun run;
  // Whether it takes several boards at once (--board LIST or all); not a
  // command that works on one board only, such as one that measures a
  // board's timing.
  bool manyBoards = false;
  // Whether --log records it (a line per board).
  bool logged = false;
};

std::span<const CommandDef> commandTable();

// The rows, by family (each in its own file).
void listOptions(CLI::App& command, Options& o);
void listCommand(const Options& o, Output& out, const board::StopFlag& stop);
void readOptions(CLI::App& command, Options& o);
void readCommand(const Options& o, Output& out, const board::StopFlag& stop);
// read -o -: the bytes go to standard output, so nothing else may (--json
// is refused); called before anything is sent.
void takeStdoutFor(const std::string& output, Output& out);
void verifyOptions(CLI::App& command, Options& o);
void verifyCommand(const Options& o, Output& out, const board::StopFlag& stop);
void blankCheckOptions(CLI::App& command, Options& o);
void blankCheckCommand(const Options& o, Output& out, const board::StopFlag& stop);
void writeOptions(CLI::App& command, Options& o);
void writeCommand(const Options& o, Output& out, const board::StopFlag& stop);
void eraseOptions(CLI::App& command, Options& o);
void eraseCommand(const Options& o, Output& out, const board::StopFlag& stop);
void recoverOptions(CLI::App& command, Options& o);
void recoverCommand(const Options& o, Output& out, const board::StopFlag& stop);
void analyzeOptions(CLI::App& command, Options& o);
void analyzeCommand(const Options& o, Output& out, const board::StopFlag& stop);
void calibrateOptions(CLI::App& command, Options& o);
void calibrateCommand(const Options& o, Output& out, const board::StopFlag& stop);
void cycleOptions(CLI::App& command, Options& o);
void cycleCommand(const Options& o, Output& out, const board::StopFlag& stop);
void ledgerOptions(CLI::App& command, Options& o);
void ledgerCommand(const Options& o, Output& out, const board::StopFlag& stop);
void serveOptions(CLI::App& command, Options& o);
void serveCommand(const Options& o, Output& out, const board::StopFlag& stop);

}  // namespace cli
