/*
 * Loads the board library, opens a board for a command and turns the delay options into counter
 * ticks. The Session constructor sets up the library first and the board after it, if the command
 * needs one; delays then go through the board's saved calibration or, without a board, through
 * plain conversion. Errors from the lower layers become Failure with the exit code for their
 * cause. What is learned on the way goes into output.result before a throw can happen, so a failed
 * command still reports it.
 */
#include "cli/Session.h"

#include <QFileInfo>
#include <QJsonArray>

#include "analysis/BoardProber.h"
#include "analysis/Profile.h"
#include "board/Ticks.h"
#include "cli/Failure.h"
#include "cli/Reports.h"
#include "cli/Wording.h"
#include "flash/DeviceList.h"
#include "flash/JobRun.h"
#include "platform/UserError.h"

namespace cli {

Session::Session(const Options& options, Output& output, const board::StopFlag& stop, bool needsBoard)
    : output_(output), stop_(stop) {
  const std::string path = options.library.value_or(board::BoardLibrary::configuredPath());
  try {
    // The library comes before the board because openBoard works on it, and commands that need no
    // board still need it loaded.
    library_ = board::BoardLibrary::load(path);
  } catch (const board::LibraryLoadError& e) {
    throw Failure(ExitBoard, QString::fromLocal8Bit(e.what()));
  }
  output.result.insert("library", qs(path));
  // board_ stays empty here, and Session::delayTicks relies on that to choose its way.
  if (!needsBoard) return;
  index_ = options.board;
  // Entered before openBoard, so the result names the board even when opening it fails.
  output.result.insert("board", static_cast<qint64>(index_));
  board_ = openBoard(*library_, index_, purposeOf(options), options, output, stop);
}

// The purpose tells the board's session what the command is about to do. A name not listed counts
// as Inspect, so a new command that changes the flash must be added here. analyze is Change unless
// its fill comes from the flash.
flash::BoardPurpose purposeOf(const Options& o) {
  const std::string& c = o.commandName;
  if (c == "recover") return flash::BoardPurpose::Recover;
  // analyze with a fill read from the flash only reads.
  if (c == "write" || c == "cycle" || c == "erase" || c == "calibrate" || (c == "analyze" && !o.fillFromFlash)) {
    return flash::BoardPurpose::Change;
  }
  return flash::BoardPurpose::Inspect;
}

// The same exitStatus gives exit_code in the server's error answers, so a refusal has one status
// either way.
int boardRefusalExit(flash::SessionRefusal why) { return flash::exitStatus(flash::refusalKind(why)); }

flash::SessionRequest boardRequest(board::BoardLibrary& library, board::BoardIndex index, flash::BoardPurpose purpose,
                                   const Options& o, Output& output, const board::StopFlag& stop) {
  // The request holds library by reference, stop by pointer and output inside the note callback,
  // so all three must outlive its use. Notes go to the error stream, apart from the command's
  // result.
  return {.board = library,
          .libraryFile = library.loadedFile(),
          .index = index,
          .purpose = purpose,
          .holder = qs("vorlin-flash " + o.commandName),
          .wait = o.wait,
          .stop = &stop,
          .note = [&output](const QString& text) { output.error(text); }};
}

std::unique_ptr<flash::BoardSession> openBoard(board::BoardLibrary& library, board::BoardIndex index,
                                               flash::BoardPurpose purpose, const Options& o, Output& output,
                                               const board::StopFlag& stop) {
  try {
    return flash::BoardSession::open(boardRequest(library, index, purpose, o, output, stop));
  } catch (const flash::SessionError& e) {
    // The pending journals are put in the result before the throw, so a program reading the JSON
    // gets them as a list and not just in the message.
    if (e.why() == flash::SessionRefusal::JournalsPending) {
      QJsonArray journals;
      for (const QString& j : e.journals()) journals.append(j);
      output.result.insert("journals_pending", journals);
    }
    // Only a board in use gets the hint about --wait, as waiting can help there.
    throw Failure(boardRefusalExit(e.why()),
                  e.why() == flash::SessionRefusal::InUse ? e.message() + " (--wait waits for it)" : e.message());
  } catch (const board::Stopped&) {
    // The stop came while the board was still being waited for, hence the promise that nothing was
    // sent.
    throw Failure(ExitInterrupted,
                  QString("interrupted while waiting for board %1; nothing was sent to it").arg(index));
  }
}

QString Session::boardEntry() { return flash::deviceEntry(flash::boardInfo(*library_, index_)); }

board::LoopControl Session::control() {
  // The callback keeps this and the address of the stop flag, so the control must not be used
  // after the Session or the flag is gone.
  return {[this](int64_t done) { output_.advance(done); }, &stop_};
}

int64_t Session::delayTicks(const std::string& text, const QString& option) {
  // cli:: is needed: inside the class the plain name finds this method, which would call itself
  // without end.
  if (!board_) return cli::delayTicks(text, option);
  return boardDelayTicks(*board_, text, option, output_);
}

namespace {

// A warning on stderr when a delay in ticks is below the board's certified
// S(0) in its saved calibration.
void warnBelowCertified(const flash::BoardSession& board, int64_t ticks, const std::string& text, const QString& option,
                        Output& output) {
  // Only a read delay has a certified floor; the device ID is the one the
  // journal check already asked for.
  if (option != "--delay" || board.deviceId() == 0) return;
  // The comparison is a courtesy: a calibration that cannot be read gives a warning, and the
  // command goes on with the delay it was given.
  try {
    const QString path = analysis::profilePath(board.deviceId());
    if (!QFileInfo::exists(path)) return;
    const analysis::Profile profile = analysis::loadProfile(board.deviceId());
    // Ticks over ticks per second, times a million: at a counter of 1 GHz, 2500 ticks are 2.5 µs.
    const double us = static_cast<double>(ticks) * 1e6 / static_cast<double>(platform::clock().counterFrequency());
    const QString warning =
        analysis::belowCertifiedText(profile, path, board.info().index, us, option + " " + qs(text));
    if (!warning.isEmpty())
      output.error("warning: " + warning + "; use --double-read, a longer --delay or --delay auto");
  } catch (const platform::UserError& e) {
    output.error("warning: cannot compare " + option + " with the board's calibration: " + e.message());
  }
}

}  // namespace

// A delay given as a number is converted and at most warned about. AutoDelay takes the recommended
// delay from the profile for this board's device ID and throws when there is none, when it cannot
// be read or when it is stale.
int64_t boardDelayTicks(const flash::BoardSession& board, const std::string& text, const QString& option,
                        Output& output) {
  if (text != AutoDelay) {
    const int64_t ticks = cli::delayTicks(text, option);
    warnBelowCertified(board, ticks, text, option, output);
    return ticks;
  }
  // The device ID the session asked on opening: a second call could fail
  // or answer otherwise, and the profile must be this board's.
  const uint32_t deviceId = board.deviceId();
  analysis::Profile profile;
  try {
    profile = analysis::loadProfile(deviceId);
  } catch (const analysis::NoProfile& e) {
    // A missing profile has its own handler because calibrating mends it; other errors are passed
    // on without that advice.
    throw Failure(ExitUsage, option + " auto: " + e.message() + "; run `vorlin-flash calibrate` first");
  } catch (const platform::UserError& e) {
    throw Failure(ExitUsage, option + " auto: " + e.message());
  }
  const QString path = analysis::profilePath(deviceId);
  const QString us = QString::number(profile.recommendedUs, 'f', 2);
  // Recorded before the stale check, so a refusal below still shows which delay and profile it was
  // about.
  output.result.insert("delay_auto", QJsonObject{{"delay_us", profile.recommendedUs},
                                                 {"profile", path},
                                                 {"calibrated_utc", profile.dateUtc},
                                                 {"device_id", deviceIdText(deviceId)}});
  output.note(option + " auto: " + us + " \u00B5s, board " + QString::number(board.info().index) +
              "'s recommended delay from " + path + " (calibrated " + profile.dateUtc + ")");
  const QString stale = analysis::staleDelayText({board.board(), board.info().index, platform::clock()}, profile, path);
  // An empty text means the profile still fits. Otherwise the throw comes before any ticks are
  // returned, so the caller cannot go on with the old delay.
  if (!stale.isEmpty()) {
    throw Failure(ExitFlashDisagrees,
                  option + " auto: " + stale + "; run vorlin-flash calibrate again (nothing was changed)");
  }
  return analysis::ticksFromMicroseconds(profile.recommendedUs, platform::clock().counterFrequency());
}

// For callers with no open board. auto is refused, as there is no device ID to find a profile by,
// and text that doesn't convert becomes a usage failure that names the option and its value.
int64_t delayTicks(const std::string& microseconds, const QString& option) {
  if (microseconds == AutoDelay) {
    throw Failure(ExitUsage, option + " auto takes one board's calibration: name one board with --board N");
  }
  try {
    return board::delayTicks(qs(microseconds), platform::clock().counterFrequency());
  } catch (const platform::UserError& e) {
    throw Failure(ExitUsage, option + " " + qs(microseconds) + ": " + e.message());
  }
}

}  // namespace cli
