#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

#include "analysis/Calibration.h"
#include "board/FlashProtocol.h"
#include "platform/UserError.h"

// A board's calibration kept between runs: one JSON file per device ID in
// the user's state folder, so later commands can use its delays.
namespace analysis {

struct ProfileSetting {
  double offUs = 0;
  double mainUs = 0;  // S(off)
  int64_t reads = 0;
  int64_t failures = 0;
  double bound = 1;
};

struct Profile {
  uint32_t deviceId = 0;
  QString dateUtc;  // "2026-12-16T10:15:30Z"
  QString programVersion;
  double target = 0;
  double confidence = 0;
  double guardUs = 0;
  // The 50 % curve: main50(off) = floor + rise · max(0, knee − off).
  Band floorUs;
  Band risePerUs;
  Band kneeUs;
  std::vector<CurvePoint> curveTable;
  std::vector<ProfileSetting> certified;  // certified settings only
  double recommendedUs = 0;
};

// The profile of a run that recommended a delay, dated now (the process
// clock, UTC) and stamped with this program's version. Throws
// std::invalid_argument for a run without a recommendation.
Profile makeProfile(uint32_t deviceId, const CalibrationResult& result);

// $XDG_STATE_HOME/vorlin-flash/profiles, else ~/.local/state/vorlin-flash/profiles
// (a relative XDG_STATE_HOME is ignored, as the base directory rules say).
// Throws platform::UserError when neither gives an absolute folder.
QString profileFolder();
// The folder's file for the board: "board-005A7101.json".
QString profilePath(uint32_t deviceId);

QByteArray profileJson(const Profile& profile);
// Throws platform::UserError naming `path` and the first thing wrong, and
// pointing at `vorlin-flash calibrate`.
Profile profileFromJson(const QByteArray& json, const QString& path);

// Writes the profile to profilePath, creating missing folders (mode 0700);
// the file is replaced only once the new one is complete. Returns the path.
QString saveProfile(const Profile& profile);

// The board's saved profile, or nothing when it has none (no file at
// profilePath). Throws platform::UserError when there is one that cannot be
// read or is not a profile of this board; the message says to run
// `vorlin-flash calibrate`. What --delay auto and the windows read.
std::optional<Profile> findProfile(uint32_t deviceId);

// No profile for the board: "No calibration profile for board 0x005A7101
// (PATH does not exist)". A front end adds how to make one.
class NoProfile : public platform::UserError {
 public:
  explicit NoProfile(uint32_t deviceId);
};

// The board's saved profile. Throws NoProfile when there is none, and
// platform::UserError as findProfile does when it cannot be read or is not
// a profile of this board.
Profile loadProfile(uint32_t deviceId);

// The certified main delay at off delay 0, S(0), when the profile has one.
std::optional<double> certifiedAtOff0(const Profile& profile);

// For a read delay below the profile's S(0): "--delay 2 µs is below board
// 0's certified 11.40 µs (PATH, calibrated DATE): its reads may come back
// wrong", where `delay` is the front end's words for the delay asked and its
// value ("--delay 2"); the front end adds what to do instead. Empty when the
// delay is at or above it, or nothing is certified.
QString belowCertifiedText(const Profile& profile, const QString& path, board::BoardIndex index, double delayUs,
                           const QString& delay);

// Whether the board still reads its test area stable at the profile's
// recommended delay, where the calibration's fill check passed: a sample of
// the area (every 16th byte) read twice with the read cycle, compared. Empty
// when every pair agrees; else the refusal: what disagreed, to which a front
// end adds how to calibrate again. Reads only.
QString staleDelayText(const board::FlashLink& link, const Profile& profile, const QString& path);

}  // namespace analysis
