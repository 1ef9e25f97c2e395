#pragma once

#include "board/FlashOperations.h"
#include "cli/Options.h"
#include "cli/Output.h"

namespace cli {

// Runs the parsed command against the board library and reports through
// output; returns the exit status (ExitCode). The stop flag ends a running
// command at its next byte or probe.
int runCommand(const Options& options, Output& output, const board::StopFlag& stop);

// The whole program after the platform set-up in main: parse, run, report.
int run(int argc, const char* const* argv, const board::StopFlag& stop);

}  // namespace cli
