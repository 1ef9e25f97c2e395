// The calibration profile on disk: saved and loaded back, where it goes, and
// what a missing or damaged one says.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "analysis/Profile.h"
#include "fakes/Scoped.h"
#include "fakes/ScriptedClock.h"
#include "platform/UserError.h"
#include "platform/Version.h"

namespace {

// A finished calibration holding one certified and one failed setting, so that saving it shows
// which settings are kept. Its figures mostly differ from one another, which lets a loaded profile
// reveal swapped fields.
analysis::CalibrationResult recommendedRun() {
  analysis::CalibrationResult r;
  r.end = analysis::CalibrationEnd::Recommended;
  r.target = 1e-4;
  r.confidence = 0.95;
  r.guardUs = 0.5;
  r.curve.status = analysis::KneeStatus::Ok;
  // Each triple is the estimate, then its low and high ends: the round trip expects 1.97 back as
  // the low of kneeUs and 1.03 as the high of risePerUs.
  r.curve.floorUs = {11.01, 10.98, 11.04};
  r.curve.risePerUs = {0.99, 0.95, 1.03};
  r.curve.kneeUs = {2.01, 1.97, 2.05};
  r.curve.table = {{0, 13.0, 12.95, 13.05}, {3, 11.01, 10.98, 11.04}};
  analysis::CertifiedSetting zero;
  zero.offUs = 0;
  zero.end = analysis::CertifyEnd::Certified;
  zero.mainUs = 13.3;
  zero.reads = 29'956;
  zero.bound = 9.99994e-5;
  analysis::CertifiedSetting failed;
  failed.offUs = 7;
  failed.end = analysis::CertifyEnd::AboveRange;
  r.certified = {zero, failed};
  r.recommendedUs = 13.8;
  return r;
}

// Runs f and returns the text of the UserError it throws. Without a throw the result is empty, so
// the checks on its content fail; an exception of another type passes through and fails the test.
QString messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const platform::UserError& e) {
    return e.message();
  }
  return {};
}

TEST(Profile, RoundTripsThroughTheStateFolder) {
  QTemporaryDir dir;
  // This subfolder does not exist yet, so saving has to create it and both levels below it, and
  // their modes can be checked.
  const QString state = dir.path() + "/state";
  fakes::ScopedEnvironment env{{"XDG_STATE_HOME", state.toUtf8().constData()}};
  fakes::ScriptedClock clock;
  platform::ScopedClock scoped(clock);

  // The scoped clock must be in place by now, because the profile takes its date from it.
  const analysis::Profile made = analysis::makeProfile(0x5A7101, recommendedRun());
  EXPECT_EQ(made.dateUtc, "2026-12-16T10:15:30Z");
  EXPECT_EQ(made.programVersion, platform::VersionText);
  const QString path = analysis::saveProfile(made);
  // The board id is padded to eight hex digits in the file name: 0x5A7101 becomes 005A7101.
  EXPECT_EQ(path, state + "/vorlin-flash/profiles/board-005A7101.json");
  for (const QString& folder : {state, state + "/vorlin-flash", state + "/vorlin-flash/profiles"}) {
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &info), 0) << folder.toStdString();
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits, so
    // access for group or others fails the check.
    EXPECT_EQ(info.st_mode & 07777, 0700u) << folder.toStdString();
  }

  const analysis::Profile loaded = analysis::loadProfile(0x5A7101);
  EXPECT_EQ(loaded.deviceId, 0x5A7101u);
  EXPECT_EQ(loaded.dateUtc, made.dateUtc);
  EXPECT_EQ(loaded.programVersion, made.programVersion);
  EXPECT_DOUBLE_EQ(loaded.target, 1e-4);
  EXPECT_DOUBLE_EQ(loaded.guardUs, 0.5);
  EXPECT_DOUBLE_EQ(loaded.kneeUs.low, 1.97);
  EXPECT_DOUBLE_EQ(loaded.risePerUs.high, 1.03);
  ASSERT_EQ(loaded.curveTable.size(), 2u);
  EXPECT_DOUBLE_EQ(loaded.curveTable[1].main50Us, 11.01);
  ASSERT_EQ(loaded.certified.size(), 1u);  // the setting that did not certify is not kept
  EXPECT_DOUBLE_EQ(loaded.certified[0].mainUs, 13.3);
  EXPECT_EQ(loaded.certified[0].reads, 29'956);
  EXPECT_DOUBLE_EQ(loaded.certified[0].bound, 9.99994e-5);
  EXPECT_DOUBLE_EQ(loaded.recommendedUs, 13.8);
}

TEST(Profile, FolderFallsBackToHomeWithoutAnAbsoluteStateHome) {
  // A state home without a leading slash is passed over, and the path is built from HOME instead.
  fakes::ScopedEnvironment env{{"XDG_STATE_HOME", "relative/state"}, {"HOME", "/home/lab"}};
  EXPECT_EQ(analysis::profileFolder(), "/home/lab/.local/state/vorlin-flash/profiles");
  // With neither variable to build on there is no folder to return, and the error has to mention
  // HOME.
  fakes::ScopedEnvironment none{{"XDG_STATE_HOME", nullptr}, {"HOME", nullptr}};
  EXPECT_TRUE(messageOf([] { analysis::profileFolder(); }).contains("HOME"));
}

TEST(Profile, AMissingProfileIsItsOwnErrorAndADamagedOnePointsAtCalibrate) {
  QTemporaryDir dir;
  fakes::ScopedEnvironment env{{"XDG_STATE_HOME", dir.path().toUtf8().constData()}};
  // Each front end says how to make one: the core names no command.
  EXPECT_THROW(analysis::loadProfile(0x5A7102), analysis::NoProfile);
  const QString missing = messageOf([] { analysis::loadProfile(0x5A7102); });
  EXPECT_EQ(missing,
            "No calibration profile for board 0x005A7102 (" + analysis::profilePath(0x5A7102) + " does not exist)");

  fakes::ScriptedClock clock;
  platform::ScopedClock scoped(clock);
  const QString path = analysis::saveProfile(analysis::makeProfile(0x5A7102, recommendedRun()));
  QFile file(path);
  // Read once, before the loop overwrites this same file; each damaged version is then made from a
  // copy of these bytes.
  const QByteArray good = [&] {
    file.open(QIODevice::ReadOnly);
    return file.readAll();
  }();
  file.close();
  // Three depths of damage: text that does not parse, valid JSON with one key renamed, and a
  // complete profile whose stored id disagrees with the board asked for, though the file name
  // matches.
  const struct {
    QByteArray contents;
    QString says;
  } cases[] = {
      {"{ not json", "is not valid JSON"},
      {QByteArray(good).replace("\"recommended_us\"", "\"recommended\""), "lacks \"recommended_us\""},
      {QByteArray(good).replace("\"0x005A7102\"", "\"0x005A7103\""), "belongs to board 0x005A7103, not 0x005A7102"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(c.contents);
    // QFile buffers its writes, so the file has to be closed before loadProfile opens the path, or
    // it could read an empty file.
    file.close();
    const QString message = messageOf([] { analysis::loadProfile(0x5A7102); });
    EXPECT_TRUE(message.startsWith("The calibration profile " + path)) << message.toStdString();
    EXPECT_TRUE(message.contains(c.says)) << message.toStdString();
    EXPECT_TRUE(message.endsWith("run `vorlin-flash calibrate` to make a new one")) << message.toStdString();
  }
}

}  // namespace
