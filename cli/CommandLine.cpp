// The parser is CLI11 (Debian libcli11-dev): subcommands, per-command help
// and validators come with it, and it is header-only.
#include "cli/CommandLine.h"

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <functional>
#include <limits>

#include "cli/CommandTable.h"
#include "cli/OptionKinds.h"
#include "flash/BoardChoice.h"
#include "flash/OptionValues.h"
#include "platform/Version.h"

namespace cli {
namespace {

// Printed by --help. The example numbers belong together: 0x7FFFF is 524287, the last address of
// 512 KiB, and an inclusive end of 0xFF from 0 makes 256 bytes.
const char* const Description =
    "vorlin-flash: program, read, verify and analyse the 512 KiB flash of an FPGA board.\n"
    "\n"
    "Numbers: addresses, offsets and counts in hex with 0x (0x7FFFF) or plain decimal\n"
    "(524287; a leading 0 does not make it octal). End addresses are inclusive:\n"
    "--start 0 --end 0xFF is 256 bytes. Delays in microseconds, decimal with '.'\n"
    "(12.5) whatever the locale.\n";

// The statuses are plain text here, apart from the Exit constants the code returns, so a changed
// or added status must be changed in both places, and likewise the order of severity.
const char* const Footer =
    "Board library: --library, else $ZENDRA_LIBRARY, else libzendra.so.\n"
    "Each command has its own --help.\n"
    "--server [SOCKET]: run list, read, write, verify, erase or blank-check through a running\n"
    "vorlin-flash serve (default socket $XDG_RUNTIME_DIR/vorlin-flash/socket), same output and status.\n"
    "\n"
    "Exit status:\n"
    "  0    done (with several boards: every board done)\n"
    "  1    the flash disagrees (verify found differing bytes, blank-check found bytes not 0xFF,\n"
    "       the analysis fill did not verify, an erased sector does not read 0xFF, two reads of bytes to keep\n"
    "       differed, a journal of an interrupted write is pending: write, erase, analyze and calibrate\n"
    "       are refused on that board until recover puts it back; recover refused a sector changed since)\n"
    "  2    usage: unknown option, bad number, range outside file or flash, missing argument\n"
    "  3    the board library cannot be loaded or lacks a function, or the board does not exist or\n"
    "       does not answer (its name call fails) or stops answering during the command\n"
    "  4    a file cannot be read or written\n"
    "  70   an unexpected failure (out of memory, a bug)\n"
    "  75   the board is in use by another process (named in the message); nothing was sent to it.\n"
    "       One process at a time works on a board; --wait waits for it instead\n"
    "  130  interrupted (Ctrl+C); stderr says what the flash now holds. A write finishes the sector\n"
    "       it is erasing and restoring first; a second Ctrl+C ends the program at once. A Ctrl+C\n"
    "       when nothing was left to do is reported, and the command keeps its own status\n"
    "With several boards each board has its own status (see the table and --json's boards); the\n"
    "command's is the most severe of them in the order 3, 75, 4, 1, 130, 70.\n";

// The bound the windows put on their delays. Only a number is judged here;
// whether the text is a delay at all is the option's own check.
CLI::Validator delayBound() { return CLI::Validator(flash::delayBoundProblem, ""); }

// Why no command could be found: the first word that is neither an option
// nor an option's value is not a command, or there is no such word. Empty
// when that word is a command (the parser's own message then says what is
// wrong).
std::string commandProblem(int argc, const char* const* argv) {
  // The names come from the command table, so a command added there appears in both messages
  // without a change here.
  std::string names;
  for (const CommandDef& def : commandTable()) names += (names.empty() ? "" : ", ") + std::string(def.name);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") break;
    if (arg.starts_with("-")) {
      // The program's options whose value is the next word. Skipping it makes "--board 1 raed"
      // complain about 'raed' and not about '1'. The form --board=1 matches none of these and is
      // one word, so nothing is skipped. A new program option with a value has to be added here.
      const bool takesValue = arg == "--library" || arg == "--board" || arg == "--log" || arg == "--delay";
      if (takesValue) ++i;
      continue;
    }
    for (const CommandDef& def : commandTable()) {
      // Empty tells the caller to keep the parser's message, as the command itself was found.
      if (arg == def.name) return {};
    }
    return "unknown command '" + arg + "': the commands are " + names;
  }
  return "no command given: the commands are " + names;
}

}  // namespace

ParseResult parseCommandLine(int argc, const char* const* argv, std::ostream& out) {
  ParseResult result;
  // Looks for --json by hand, because a parse that fails returns before o.json is used, and the
  // error must still be reported in the form asked for. Words after "--" are not options and do
  // not count.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--") break;
    if (std::string(argv[i]) == "--json") result.json = true;
  }

  // The option callbacks and bound fields below write into this object, so it must not be moved
  // until the parse is over; that happens at the very end.
  Options o;

  CLI::App app{Description, "vorlin-flash"};
  app.footer(Footer);
  app.set_version_flag("--version", std::string("vorlin-flash ") + platform::VersionText);
  app.require_subcommand(1);
  // Options of the program may also follow the command.
  app.fallthrough();
  app.add_option("--library", o.library, "the board library to load")->type_name("PATH");
  app.add_option_function<std::string>(
         "--board",
         [&o](const std::string& text) {
           flash::BoardChoiceParse parsed = flash::parseBoardChoice(text);
           if (!parsed.choice) throw CLI::ValidationError("--board", parsed.error);
           o.boardGiven = true;
           // One index goes to o.board and leaves o.boards empty; a list or all goes to o.boards.
           // Later code tells the two cases apart by whether o.boards is set.
           if (parsed.choice->kind == flash::BoardChoice::Kind::One) {
             o.board = parsed.choice->indices.front();
             o.boards.reset();
           } else {
             o.boards = std::move(parsed.choice);
           }
         },
         "the board's index as `list` shows it (default 0); for read, write, verify, erase and blank-check\n"
         "also a list (0,2,3 or 0-3) or all: those boards at once, each with its own result; list shows\n"
         "only the boards it names")
      ->type_name("N|LIST|all");
  app.add_option("--log", o.log,
                 "append one JSON line per board to FILE for read, write, verify, erase, blank-check and\n"
                 "recover (default $VORLIN_FLASH_LOG), as each board ends; a synced \"started\" line comes\n"
                 "first before a board's flash is changed; a log that cannot be opened or written stops the\n"
                 "command first")
      ->type_name("FILE");
  addDelay(&app, "--delay", o.delay,
           "wait after each address write, in microseconds, 0..100000 (default 16); auto: the\n"
           "recommended delay of the board's calibration (see calibrate)",
           true)
      ->check(delayBound());
  app.add_flag("--json", o.json, "print exactly one JSON object on stdout when the command ends, also on failure");
  app.add_flag("--quiet", o.quiet, "no progress line and no summary; errors and data still appear");
  app.add_flag("--wait", o.wait,
               "when another process is using the board, wait until it lets go (without it: exit 75 at once)");

  // The definitions' addresses are kept past the loop that fills this, so commandTable() must hand
  // out a table that outlives the parse, not a temporary copy.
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
    // CLI11 reports --help and --version by throwing too, with exit code 0. app.exit() writes
    // their text to `out`; its error stream is thrown away.
    if (e.get_exit_code() == 0) {  // --help or --version
      std::ostringstream ignored;
      app.exit(e, out, ignored);
      result.exitCode = ExitDone;
      return result;
    }
    result.exitCode = ExitUsage;
    std::string message = e.what();
    // With no command recognised, the parser's message is replaced by one that names the wrong
    // word and lists the commands. Once a command has been parsed, its own message is the more
    // exact one and stays.
    if (parsedCommand() == nullptr) {
      const std::string problem = commandProblem(argc, argv);
      if (!problem.empty()) message = problem;
    }
    // Keeps the error on one line, whatever the parser put in it.
    for (char& c : message) {
      if (c == '\n') c = ' ';
    }
    result.error = message;
    return result;
  }

  for (const auto& [sub, def] : commands) {
    if (!sub->parsed()) continue;
    o.commandName = def->name;
    // A command whose name is no job operation gets List here as a filler; what actually runs is
    // def->run.
    o.op = flash::jobOpFromName(def->name).value_or(flash::JobOp::List);
    o.logged = def->logged;
    // A record in the log needs the board's name and ID and the hash of what
    // went through it: a single board with a log runs as a list of one.
    const char* envLog = std::getenv("VORLIN_FLASH_LOG");
    // An empty VORLIN_FLASH_LOG counts as not set. With a log, "--board 2" becomes the list {2},
    // and no --board at all becomes a list of the default board.
    if (!o.boards && o.logged && (o.log || (envLog != nullptr && *envLog != '\0'))) {
      o.boards = flash::BoardChoice{flash::BoardChoice::Kind::List, {o.board}};
    }
    o.run = def->run;
    // This comes after the rewrite above, so a list made for the log is judged like one the user
    // gave: a command marked as logged needs manyBoards as well to run with a log.
    if (o.boards && !def->manyBoards) {
      result.commandName = o.commandName;
      result.exitCode = ExitUsage;
      result.error = o.commandName + " works on one board at a time (it measures or needs that board alone): " +
                     "give --board N, not a list or all";
      return result;
    }
  }
  for (int i = 1; i < argc; ++i) o.arguments.emplace_back(argv[i]);
  // The name and the JSON flag are copied before `o` is moved from. The options are set on this
  // path alone; the error and help returns leave them unset.
  result.commandName = o.commandName;
  result.json = o.json;
  result.options = std::move(o);
  return result;
}

}  // namespace cli
