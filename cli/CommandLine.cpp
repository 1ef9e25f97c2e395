// The parser is CLI11 (Debian libcli11-dev): subcommands, per-command help
// and validators come with it, and it is header-only.
#include "cli/CommandLine.h"

#include <CLI/CLI.hpp>
#include <functional>
#include <limits>

#include "cli/Numbers.h"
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

const std::string NumberHint = " (hex with 0x, or decimal)";

// A number option: the text must be a number and lie in min..max.
CLI::Option* addNumber(CLI::App* app, const std::string& name, const std::string& help, int64_t min, int64_t max,
                       std::function<void(int64_t)> store, const std::string& typeName = "ADDR") {
  const std::string shown = name.substr(name.rfind(',') + 1);
  auto* option = app->add_option_function<std::string>(
      name,
      [shown, min, max, store](const std::string& text) {
        const std::optional<int64_t> value = parseNumber(text);
        if (!value) throw CLI::ValidationError(shown, "'" + text + "' is not a number" + NumberHint);
        if (*value < min || *value > max) {
          // Flash addresses are shown as the help writes them, in hex.
          const bool hex = max == board::FlashSize - 1;
          const auto bound = [hex](int64_t v) {
            return hex ? "0x" + platform::hexText(static_cast<uint64_t>(v), 1).toStdString() : std::to_string(v);
          };
          throw CLI::ValidationError(shown, "'" + text + "' is outside " + bound(min) + ".." + bound(max));
        }
        store(*value);
      },
      help);
  option->type_name(typeName);
  return option;
}

CLI::Option* addDelay(CLI::App* app, const std::string& name, std::string& target, const std::string& help) {
  const std::string shown = name;
  auto* option = app->add_option_function<std::string>(
      name,
      [shown, &target](const std::string& text) {
        if (!isPlainDecimal(text)) {
          throw CLI::ValidationError(shown, "'" + text + "' is not a delay in microseconds (digits, at most one '.')");
        }
        target = text;
      },
      help);
  option->type_name("US");
  return option;
}

}  // namespace

ParseResult parseCommandLine(int argc, const char* const* argv, std::ostream& out) {
  ParseResult result;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--") break;
    if (std::string(argv[i]) == "--json") result.json = true;
  }

  Options o;
  constexpr int64_t flashLast = board::FlashSize - 1;
  constexpr int64_t anyValue = std::numeric_limits<int64_t>::max();
  const auto into = [](auto& target) { return [&target](int64_t v) { target = v; }; };

  CLI::App app{Description, "vorlin-flash"};
  app.footer(Footer);
  app.set_version_flag("--version", std::string("vorlin-flash ") + platform::VersionText);
  app.require_subcommand(1);
  // Options of the program may also follow the command.
  app.fallthrough();
  app.add_option("--library", o.library, "the board library to load")->type_name("PATH");
  addNumber(&app, "--board", "the board's index as `list` shows it (default 0)", 0, anyValue, into(o.board), "N");
  addDelay(&app, "--delay", o.delay, "wait after each address write, in microseconds (default 16)");
  app.add_flag("--json", o.json, "print exactly one JSON object on stdout when the command ends, also on failure");
  app.add_flag("--quiet", o.quiet, "no progress line and no summary; errors and data still appear");

  CLI::App* list = app.add_subcommand("list", "List the boards: index, name, device ID");

  CLI::App* read = app.add_subcommand("read", "Read a flash range into a file");
  read->add_option("-o,--output", o.output, "the file to write (replaced when it exists)")
      ->type_name("FILE")
      ->required();
  addNumber(read, "--start", "first flash address (default 0)", 0, flashLast, into(o.start));
  addNumber(read, "--end", "last flash address, inclusive (default 0x7FFFF)", 0, flashLast, into(o.end));
  read->add_flag("--double-read", o.doubleRead, "read each address twice and keep the second byte");

  // write and verify take the same file range and its place in the flash.
  const auto addFileRange = [&](CLI::App* command) {
    addNumber(command, "--file-start", "first byte of the file range (default 0)", 0, anyValue, into(o.fileStart));
    addNumber(command, "--file-end", "last byte of the file range, inclusive (default: the file's last)", 0, anyValue,
              into(o.fileEnd));
    addNumber(command, "--flash-start", "flash address of the range's first byte (default 0)", 0, anyValue,
              into(o.flashStart));
  };
  CLI::App* write =
      app.add_subcommand("write",
                         "Erase, program and verify: a file range into the flash. Bytes equal to 0xFF are left as the\n"
                         "erase leaves them (--program-all programs them too); verify reads every byte back.");
  write->add_option("FILE", o.file, "the file to program (raw bytes)")->type_name("FILE")->required();
  addFileRange(write);
  std::string erase = "sector";
  write->add_option("--erase", erase, "sector: only the sectors the range touches (default); chip: the whole flash")
      ->check(CLI::IsMember({"sector", "chip"}))
      ->type_name("sector|chip");
  write
      ->add_option("--backup", o.backup,
                   "before erasing, save what the erase will clear (whole sectors, or the whole flash) to FILE; "
                   "an existing file is never replaced")
      ->type_name("FILE");
  bool noVerify = false;
  write->add_flag("--no-verify", noVerify, "do not read the range back");
  write->add_flag("--program-all", o.programAll, "program every byte, 0xFF included");

  CLI::App* verify = app.add_subcommand("verify", "Compare a file range with the flash");
  verify->add_option("FILE", o.file, "the file to compare with")->type_name("FILE")->required();
  addFileRange(verify);

  CLI::App* eraseCommand = app.add_subcommand("erase", "Erase sectors or the whole chip");
  constexpr int64_t lastSectorIndex = board::FlashSize / board::SectorSize - 1;
  auto* sectors = eraseCommand->add_option_function<std::string>(
      "--sectors",
      [&o](const std::string& text) {
        const std::optional<NumberRange> range = parseRange(text);
        if (!range) throw CLI::ValidationError("--sectors", "'" + text + "' is not A-B or A" + NumberHint);
        if (range->first > range->last || range->last > lastSectorIndex) {
          throw CLI::ValidationError("--sectors", "'" + text + "': sectors run from 0 to " +
                                                      std::to_string(lastSectorIndex) + ", first not after last");
        }
        o.firstSector = range->first;
        o.lastSector = range->last;
      },
      "sectors A to B (0..7, 64 KiB each), or sector A alone");
  sectors->type_name("A-B");
  auto* chip = eraseCommand->add_flag("--chip", o.chip, "the whole flash");
  sectors->excludes(chip);
  chip->excludes(sectors);
  eraseCommand->require_option(1);

  CLI::App* blank = app.add_subcommand("blank-check", "Check that a flash range reads 0xFF throughout");
  addNumber(blank, "--start", "first flash address (default 0)", 0, flashLast, into(o.start));
  addNumber(blank, "--end", "last flash address, inclusive (default 0x7FFFF)", 0, flashLast, into(o.end));

  CLI::App* analyze = app.add_subcommand(
      "analyze",
      "Delay analysis on the test sector 7 (0x70000..0x7FFFF): a staircase over the two read delays,\n"
      "then the failure rate per delay pair. Generates a test fill and erases and programs sector 7\n"
      "with it (verified), unless --fill or --fill-from-flash says otherwise.");
  addDelay(analyze, "--main", o.mainDelay, "start of the wait after the address write (default 128)");
  addDelay(analyze, "--off", o.offDelay, "start of the wait after the data read (default 16)");
  addNumber(
      analyze, "--probes", "number of probes (default 102400)", 1, std::numeric_limits<int32_t>::max(),
      [&o](int64_t v) { o.probes = static_cast<int32_t>(v); }, "N");
  addNumber(
      analyze, "--seed", "seed of the generator: fill and probe order (default: from the clock; reported)", 0,
      std::numeric_limits<uint32_t>::max(), [&o](int64_t v) { o.seed = static_cast<uint32_t>(v); }, "N");
  auto* fill =
      analyze->add_option("--fill", o.fill, "program this 64 KiB fill instead of a generated one")->type_name("FILE");
  auto* fromFlash = analyze->add_flag("--fill-from-flash", o.fillFromFlash,
                                      "take the fill as sector 7 holds it now; nothing is erased or programmed");
  fill->excludes(fromFlash);
  fromFlash->excludes(fill);
  analyze->add_option("--save-fill", o.saveFill, "save the fill to FILE")->type_name("FILE");
  analyze->add_option("--report", o.report, "write the report to FILE instead of stdout")->type_name("FILE");
  analyze
      ->add_option("--csv", o.csv,
                   "write one row per visited delay pair to FILE:\n"
                   "main_us,off_us,fails,total,failure_percent,stretched")
      ->type_name("FILE");
  analyze
      ->add_option("--map", o.map,
                   "draw the delay map (failure rate per delay pair, fitted boundary) to FILE,\n"
                   "PNG or SVG by its extension (.png, .svg)")
      ->type_name("FILE");

  const std::pair<CLI::App*, Command> commands[] = {
      {list, Command::List},       {read, Command::Read},          {write, Command::Write},
      {verify, Command::Verify},   {eraseCommand, Command::Erase}, {blank, Command::BlankCheck},
      {analyze, Command::Analyze},
  };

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

  for (const auto& [sub, command] : commands) {
    if (sub->parsed()) {
      o.command = command;
      o.commandName = sub->get_name();
    }
  }
  o.chipErase = erase == "chip";
  o.verify = !noVerify;
  result.commandName = o.commandName;
  result.json = o.json;
  result.options = std::move(o);
  return result;
}

}  // namespace cli
