#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "cli/Options.h"

namespace cli {

struct ParseResult {
  // Set when a command is to run.
  std::optional<Options> options;
  // Otherwise: ExitDone after --help or --version (printed to out), or
  // ExitUsage with the reason in error, one line.
  int exitCode = ExitDone;
  std::string error;
  // As far as the parser got: the command's name and whether --json was
  // asked for, so even a usage error can answer in JSON.
  std::string commandName;
  bool json = false;
};

ParseResult parseCommandLine(int argc, const char* const* argv, std::ostream& out);

}  // namespace cli
