// The parser is CLI11 (Debian libcli11-dev): subcommands, per-command help
// and validators come with it, and it is header-only.
#include "cli/CommandLine.h"

#include <CLI/CLI.hpp>
#include <functional>
#include <limits>

#include "cli/CommandTable.h"
#include "cli/OptionKinds.h"
#include "platform/TextForms.h"
#include "platform/Version.h"

namespace cli {
namespace {

const char* const Description =
    "vorlin-flash: program, read, verify and analyse the 512 KiB flash of an FPGA board.\n"
    "\n"
    "Numbers: addresses, offsets and counts in hex with 0x (0x7FFFF) or plain decimal\n"
    "(524287; a leading 0 does not make it octal). End addresses are inclusive:\n"
    "--start 0 --end 0xFF is 256 bytes. Delays in microseconds, decimal with '.'\n"
    "(12.5) whatever the locale.\n";

const char* const Footer =
    "Board library: --library, else $ZENDRA_LIBRARY, else libzendra.so.\n"
    "Each command has its own --help.\n"
    "\n"
    "Exit status:\n"
    "  0    done\n"
    "  1    the flash disagrees (verify found differing bytes, blank-check found bytes not 0xFF,\n"
    "       the analysis fill did not verify)\n"
    "  2    usage: unknown option, bad number, range outside file or flash, missing argument\n"
    "  3    the board library cannot be loaded or lacks a function, or the board does not exist\n"
    "  4    a file cannot be read or written\n"
    "  70   an unexpected failure (out of memory, a bug)\n"
    "  130  interrupted (Ctrl+C); stderr says what the flash now holds\n";

}  // namespace

ParseResult parseCommandLine(int argc, const char* const* argv, std::ostream& out) {
  ParseResult result;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--") break;
    if (std::string(argv[i]) == "--json") result.json = true;
  }

  Options o;
  constexpr int64_t anyValue = std::numeric_limits<int64_t>::max();

  CLI::App app{Description, "vorlin-flash"};
  app.footer(Footer);
  app.set_version_flag("--version", std::string("vorlin-flash ") + platform::VersionText);
  app.require_subcommand(1);
  // Options of the program may also follow the command.
  app.fallthrough();
  app.add_option("--library", o.library, "the board library to load")->type_name("PATH");
  addNumber(&app, "--board", "the board's index as `list` shows it (default 0)", 0, anyValue, into(o.board), "N");
  addDelay(&app, "--delay", o.delay,
           "wait after each address write, in microseconds (default 16); auto: the recommended\n"
           "delay of the board's calibration (see calibrate)",
           true);
  app.add_flag("--json", o.json, "print exactly one JSON object on stdout when the command ends, also on failure");
  app.add_flag("--quiet", o.quiet, "no progress line and no summary; errors and data still appear");

  std::vector<std::pair<CLI::App*, const CommandDef*>> commands;
  for (const CommandDef& def : commandTable()) {
    CLI::App* command = app.add_subcommand(def.name, def.help);
    def.addOptions(*command, o);
    commands.emplace_back(command, &def);
  }

  const auto parsedCommand = [&]() -> CLI::App* {
    for (const auto& [sub, command] : commands) {
      if (sub->parsed()) return sub;
    }
    return nullptr;
  };

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (CLI::App* sub = parsedCommand()) result.commandName = sub->get_name();
    if (e.get_exit_code() == 0) {  // --help or --version
      std::ostringstream ignored;
      app.exit(e, out, ignored);
      result.exitCode = ExitDone;
      return result;
    }
    result.exitCode = ExitUsage;
    std::string message = e.what();
    for (char& c : message) {
      if (c == '\n') c = ' ';
    }
    result.error = message;
    return result;
  }

  for (const auto& [sub, def] : commands) {
    if (sub->parsed()) {
      o.run = def->run;
      o.commandName = def->name;
    }
  }
  result.commandName = o.commandName;
  result.json = o.json;
  result.options = std::move(o);
  return result;
}

}  // namespace cli
