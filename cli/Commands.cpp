/*
 * Carries a command line through to one exit status. run takes --server out of the arguments, has
 * the rest parsed, and then either reports a usage error or hands the options to runCommand.
 * runCommand calls the function stored in the options and turns what it throws into a code and a
 * message. Both ways end in Output::finish, except --help and --version, which leave with nothing
 * added to their text. The command table also tells takeServerOption which words are command names
 * and so cannot be a socket.
 */
#include "cli/Commands.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <new>
#include <optional>
#include <vector>

#include "cli/CommandLine.h"
#include "cli/CommandTable.h"
#include "cli/Failure.h"
#include "cli/Session.h"
#include "cli/Wording.h"
#include "platform/UserError.h"

namespace cli {

std::span<const CommandDef> commandTable() {
  // Static because the returned span only points at the rows. A flag left out of a row keeps
  // CommandDef's default of false: list takes several boards but is not logged, and recover does
  // neither.
  static const CommandDef table[] = {
      {"list", "List the boards: index, name, device ID (with --board, only those boards)", listOptions, listCommand,
       true},
      {"read", "Read a flash range into a file", readOptions, readCommand, true, true},
      {"write",
       "Write an image (raw, Intel HEX, S-records, bitstream) into the flash, touching as little as it can:\n"
       "each sector is read first and left unchanged, programmed, or erased, programmed and the bytes\n"
       "outside the image put back; every changed sector is read back. Refused while a journal of an\n"
       "interrupted write is pending for the board (run recover first).",
       writeOptions, writeCommand, true, true},
      {"verify", "Compare a file range with the flash", verifyOptions, verifyCommand, true, true},
      {"erase", "Erase sectors or the whole chip, then read them back (every byte must read 0xFF)", eraseOptions,
       eraseCommand, true, true},
      {"recover",
       "Put back what an interrupted write was putting back: for each journal pending for the board,\n"
       "every byte of its sector outside the image gets its old value again",
       recoverOptions, recoverCommand},
      {"blank-check", "Check that a flash range reads 0xFF throughout", blankCheckOptions, blankCheckCommand, true,
       true},
      {"analyze",
       "Delay analysis on the test sector 7 (0x70000..0x7FFFF): a staircase over the two read delays,\n"
       "then the failure rate per delay pair. Generates a test fill and erases and programs sector 7\n"
       "with it (verified), unless --fill or --fill-from-flash says otherwise.",
       analyzeOptions, analyzeCommand},
      {"calibrate",
       "Find the read delays this board reads right at: erases sector 7 (0x70000..0x7FFFF), programs a\n"
       "test fill at --delay, locates the 50 % curve over both delays, certifies main delays with a 95 %\n"
       "bound on the failure rate, checks the recommended --delay and saves it as the board's profile\n"
       "(--delay auto uses it).",
       calibrateOptions, calibrateCommand},
      {"cycle",
       "One cycle of a production job (.vfjob) on its boards at once: the job's image and each board's\n"
       "own serial number from the job's ledger, written and verified; a board's number is committed\n"
       "once it verified, void when its cycle failed. A board that holds a number the ledger committed\n"
       "keeps it. Refused before any board traffic while the ledger has reservations without an\n"
       "outcome (ledger --resolve) or fewer numbers left than boards.",
       cycleOptions, cycleCommand, true, true},
      {"ledger",
       "A production job's ledger of serial numbers: the counters, the numbers left and the\n"
       "reservations a cycle that did not end left; --csv every board-cycle, --resolve settles each\n"
       "such reservation by reading its board",
       ledgerOptions, ledgerCommand},
      {"serve",
       "Serve jobs to local clients (a test sequencer, a script, --server) on a Unix socket: JSON-RPC 2.0,\n"
       "one message a line (docs/server-protocol.md). Jobs of many clients run at once on one board\n"
       "thread; SIGTERM or Ctrl+C stops every job at its safe point, answers its client and exits 0.",
       serveOptions, serveCommand},
  };
  return table;
}

namespace {

// What the flash holds when a second Ctrl+C ends the command outside a
// sector's critical section (which says more, see WriteCommands.cpp).
QString abruptState(const Options& o) {
  // Tested before the names, so even an analyze whose purpose comes out as Inspect reports an
  // unchanged flash and not a partial test fill.
  if (purposeOf(o) == flash::BoardPurpose::Inspect) return "the flash is unchanged";
  if (o.commandName == "analyze" || o.commandName == "calibrate") {
    return "the test sector 7 (0x70000..0x7FFFF) may hold part of its test fill";
  }
  return "a sector then being erased or written may not be whole: the journals pending for the board "
         "(vorlin-flash list) name what to put back";
}

}  // namespace

int runCommand(const Options& options, Output& output, const board::StopFlag& stop) {
  // Both calls come before the run: a command that throws still has its name in the result, and a
  // second Ctrl+C during the run finds its text ready.
  output.result.insert("command", qs(options.commandName));
  output.setAbruptState(abruptState(options));
  int code = ExitDone;
  QString message;
  try {
    // Handlers are tried from top to bottom. Failure and std::bad_alloc derive from
    // std::exception, so they must stay above it: caught there, a Failure would lose its own code
    // for ExitInternal and its reason for "command failed".
    options.run(options, output, stop);
  } catch (const Failure& f) {
    code = f.code;
    message = f.message;
  } catch (const board::NoAnswer& silent) {
    // A command without words of its own for it (analyze, calibrate).
    code = ExitBoard;
    message = QString::fromStdString(silent.what());
  } catch (const flash::JobError& e) {
    // The kind of the error picks the status through the core's table, the same one a Failure
    // built from an ErrorKind uses.
    code = exitStatus(e.kind());
    message = e.message();
  } catch (const platform::UserError& e) {
    code = ExitInternal;
    message = e.message();
  } catch (const std::bad_alloc&) {
    code = ExitInternal;
    message = "out of memory";
  } catch (const std::exception& e) {
    code = ExitInternal;
    message = QString::fromLocal8Bit(e.what());
  }
  // The handlers above neither return nor rethrow, so the step is ended after a failure as well,
  // before an error line is printed.
  output.endStep();
  // A stop that came when no step was left to skip: the work is done, and
  // the user is told that the request was seen.
  if (code == ExitDone && stop.load(std::memory_order_relaxed)) {
    // The status stays ExitDone although the line goes through error(); a script sees the late
    // stop by this key. The relaxed load is enough because only the flag's own value matters.
    output.result.insert("stop_after_last_step", true);
    output.error("stop requested after the last step: nothing was left undone");
  }
  if (code == ExitInterrupted) output.result.insert("interrupted", true);
  if (code != ExitDone) output.error(message);
  // Comes last, since the result must have all its keys by now. After a success message is still
  // empty.
  output.finish(code, message);
  return code;
}

namespace {

// --server [SOCKET] anywhere on the line: taken out before the parser sees
// it, since its value is optional and a command's name is no socket.
std::optional<std::string> takeServerOption(std::vector<const char*>& args) {
  std::optional<std::string> server;
  // Starts behind the program's name and has no step of its own: after an erase the next argument
  // has moved to index i, so only an argument that is kept advances it. If --server is repeated,
  // the last one counts.
  for (size_t i = 1; i < args.size();) {
    const std::string arg = args[i];
    // From "--" on, the arguments stay for the parser, even one spelled --server.
    if (arg == "--") break;
    if (arg.rfind("--server=", 0) == 0) {
      // 9 is the length of "--server=", so "--server=/tmp/s" gives "/tmp/s". This form takes
      // whatever follows, so a socket called "list" has to be named this way.
      server = arg.substr(9);
      args.erase(args.begin() + static_cast<long>(i));
    } else if (arg == "--server") {
      // Set at once, so the option counts as given even when no socket follows.
      server = "";
      args.erase(args.begin() + static_cast<long>(i));
      if (i < args.size()) {
        const std::string next = args[i];
        const bool command = std::any_of(commandTable().begin(), commandTable().end(),
                                         [&](const CommandDef& def) { return next == def.name; });
        // "--server write a.bin" leaves "write" for the parser, and "--server --json" leaves the
        // option; "--server /tmp/s list" takes "/tmp/s" and removes it, so the parser sees just
        // "list".
        if (!command && next.rfind("-", 0) != 0) {
          server = next;
          args.erase(args.begin() + static_cast<long>(i));
        }
      }
    } else {
      ++i;
    }
  }
  return server;
}

// What a command run through a server cannot do; empty when it can.
std::string serverProblem(const Options& o) {
  // The names must match the command table's, and the message below repeats them, so a change to
  // this list belongs in both. The checks run in order and the first problem found is the one
  // reported.
  static const char* const served[] = {"list", "read", "write", "verify", "erase", "blank-check"};
  if (std::find_if(std::begin(served), std::end(served), [&](const char* n) { return o.commandName == n; }) ==
      std::end(served)) {
    return "--server: " + o.commandName +
           " does not run through a server (list, read, write, verify, erase and blank-check do): run it "
           "without --server";
  }
  if (o.library) return "--server: the server runs its own board library; --library does not go with it";
  if (o.output == "-") return "--server: -o - would be the server's standard output: name a file";
  if (o.delay == AutoDelay) return "--server: --delay auto is not taken by the server: give the delay";
  return {};
}

}  // namespace

int run(int argc, const char* const* argv, const board::StopFlag& stop) {
  // Copies the pointers, not the text, so arguments can be removed without changing argv.
  std::vector<const char*> args(argv, argv + argc);
  const std::optional<std::string> server = takeServerOption(args);
  ParseResult parsed = parseCommandLine(static_cast<int>(args.size()), args.data(), std::cout);
  // With a parse error there are no options to check, and the parser's own reason stands.
  if (server && parsed.options) {
    parsed.options->server = server;
    const std::string problem = serverProblem(*parsed.options);
    if (!problem.empty()) {
      parsed.exitCode = ExitUsage;
      parsed.error = problem;
      // Emptying the options sends this down the usage-error path below. commandName and json stay
      // as the parser set them, so the refusal can still name the command and answer in JSON.
      parsed.options.reset();
    }
  }
  // Text the parser printed for --help or --version goes out before an Output exists.
  std::cout.flush();
  if (!parsed.options) {
    // No options and ExitDone means that help or version was the whole request; no result object
    // follows it.
    if (parsed.exitCode == ExitDone) return ExitDone;
    Output output(parsed.json, false, false);
    // The key is there in either case: null tells a reader that the parser did not get as far as a
    // command's name.
    output.result.insert("command", parsed.commandName.empty() ? QJsonValue() : QJsonValue(qs(parsed.commandName)));
    const QString message = qs(parsed.error) + " (see --help)";
    output.error(message);
    output.finish(parsed.exitCode, message);
    return parsed.exitCode;
  }
  // Refers into parsed, which lives until run returns and so outlasts the command.
  const Options& o = *parsed.options;
  Output output(o.json, o.quiet, ::isatty(STDERR_FILENO) == 1);
  return runCommand(o, output, stop);
}

}  // namespace cli
