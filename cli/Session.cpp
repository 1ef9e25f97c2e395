#include "cli/Session.h"

#include "analysis/BoardProber.h"
#include "analysis/Profile.h"
#include "board/Ticks.h"
#include "cli/Failure.h"
#include "cli/Reports.h"
#include "cli/Wording.h"
#include "flash/DeviceList.h"
#include "platform/UserError.h"

namespace cli {

Session::Session(const Options& options, Output& output, const board::StopFlag& stop, bool needsBoard)
    : output_(output), stop_(stop) {
  const std::string path = options.library.value_or(board::BoardLibrary::configuredPath());
  try {
    library_ = board::BoardLibrary::load(path);
  } catch (const board::LibraryLoadError& e) {
    throw Failure(ExitBoard, QString::fromLocal8Bit(e.what()));
  }
  output.result.insert("library", qs(path));
  if (!needsBoard) return;
  index_ = options.board;
  output.result.insert("board", static_cast<qint64>(index_));
  const int32_t highest = library_->getHighestBoardIndex();
  if (index_ > highest) {
    throw Failure(ExitBoard,
                  highest < 0
                      ? QString("board %1 does not exist: the library reports no board").arg(index_)
                      : QString("board %1 does not exist: the library reports boards 0..%2").arg(index_).arg(highest));
  }
  journals_ = checkJournals(*library_, index_, output, !handlesJournalsItself(options.commandName));
}

QString Session::boardEntry() { return flash::deviceEntry(flash::boardInfo(*library_, index_)); }

board::LoopControl Session::control() {
  return {[this](int64_t done) { output_.advance(done); }, &stop_};
}

int64_t Session::delayTicks(const std::string& text, const QString& option) {
  if (text != AutoDelay) return cli::delayTicks(text, option);
  uint32_t deviceId = 0;
  library_->getDeviceId(index_, &deviceId);
  analysis::Profile profile;
  try {
    profile = analysis::loadProfile(deviceId);
  } catch (const platform::UserError& e) {
    throw Failure(ExitUsage, option + " auto: " + e.message());
  }
  const QString path = analysis::profilePath(deviceId);
  const QString us = QString::number(profile.recommendedUs, 'f', 2);
  output_.result.insert("delay_auto", QJsonObject{{"delay_us", profile.recommendedUs},
                                                  {"profile", path},
                                                  {"calibrated_utc", profile.dateUtc},
                                                  {"device_id", deviceIdText(deviceId)}});
  output_.note(option + " auto: " + us + " \u00B5s, board " + QString::number(index_) + "'s recommended delay from " +
               path + " (calibrated " + profile.dateUtc + ")");
  return analysis::ticksFromMicroseconds(profile.recommendedUs, platform::clock().counterFrequency());
}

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
