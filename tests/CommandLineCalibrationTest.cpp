// vorlin-flash's calibrate, --delay auto and analyze's fill, run as processes
// against the simulated board. The simulator's timing is scaled down (access
// 10 µs, recovery 1 µs, programming and erasing instant) so the fill and the
// probes take moments. The host only ever makes a wait longer, and the checks
// leave it several microseconds of room: a delay expected to fail is far
// below the access time, one expected to pass above it.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <cmath>
#include <vector>

#include "CommandLineFixture.h"
#include "analysis/Profile.h"

namespace {

using clitest::Result;

constexpr uint32_t SimDeviceId = 0x5A7100;  // board 0

class CommandLineCalibration : public clitest::CommandLineTest {
 protected:
  QString profileFile() const {
    return stateHome() + "/vorlin-flash/profiles/board-" +
           QString::number(SimDeviceId, 16).toUpper().rightJustified(8, '0') + ".json";
  }

  QProcessEnvironment environment() const override {
    QProcessEnvironment env = clitest::CommandLineTest::environment();
    env.insert("ZENDRA_SIM_ACCESS_US", "10");
    env.insert("ZENDRA_SIM_RECOVERY_US", "1");
    env.insert("ZENDRA_SIM_JITTER_US", "0.1");
    return env;
  }

  // A profile of board 0 recommending `us`, as calibrate would save it.
  void saveProfile(double us) const {
    analysis::CalibrationResult r;
    r.end = analysis::CalibrationEnd::Recommended;
    r.target = 1e-2;
    r.confidence = 0.95;
    r.guardUs = 0.5;
    r.curve.status = analysis::KneeStatus::Ok;
    r.curve.floorUs = {2, 1.9, 2.1};
    r.curve.risePerUs = {1, 0.9, 1.1};
    r.curve.kneeUs = {1, 0.9, 1.1};
    analysis::CertifiedSetting zero;
    zero.end = analysis::CertifyEnd::Certified;
    zero.mainUs = us - 0.5;
    zero.reads = 299;
    zero.bound = 0.00997;
    r.certified = {zero};
    r.recommendedUs = us;
    writeFile(profileFile(), analysis::profileJson(analysis::makeProfile(SimDeviceId, r)));
  }
};

// --- analyze ------------------------------------------------------------------

TEST_F(CommandLineCalibration, AnalyzePutsTheFillInAtTheSafeDelayAndStartsTheStaircaseWhereAsked) {
  struct Case {
    const char* safeDelay;
    int exitCode;
    const char* errorPart;
  };
  // 1/0 µs is far below the board's access time: nothing reads right
  // there, so a fill checked at the start delays could never verify.
  for (const Case& c :
       {Case{"12", 0, nullptr}, Case{"1", 1, "differ at --delay 1 (both waits); no analysis was run"}}) {
    SCOPED_TRACE(c.safeDelay);
    const Result r = run(
        {"--json", "--delay", c.safeDelay, "analyze", "--main", "1", "--off", "0", "--probes", "500", "--seed", "3"});
    ASSERT_EQ(r.exitCode, c.exitCode) << r.err.toStdString();
    const QJsonObject o = r.json();
    EXPECT_EQ(o["main_us"].toString(), "1");
    EXPECT_EQ(o["off_us"].toString(), "0");
    EXPECT_EQ(o["fill_delay_us"].toString(), c.safeDelay);
    if (c.errorPart) {
      EXPECT_GT(o["fill_mismatches"].toInteger(), 0);
      EXPECT_TRUE(o["error"].toString().contains(c.errorPart)) << o["error"].toString().toStdString();
      EXPECT_FALSE(o.contains("report"));
    } else {
      EXPECT_EQ(o["fill_mismatches"].toInteger(), 0);
      EXPECT_EQ(o["report"].toArray().size() > 0, true);
    }
  }
}

TEST_F(CommandLineCalibration, AnalyzeNamesItsSeedAndTheSeedRepeatsTheRun) {
  // No seed given: the one drawn from the clock is said on stderr.
  const Result first =
      run({"--delay", "12", "analyze", "--probes", "400", "--main", "3", "--off", "1", "--save-fill", "first.bin"});
  ASSERT_EQ(first.exitCode, 0) << first.err.toStdString();
  const QRegularExpressionMatch m =
      QRegularExpression("^vorlin-flash: seed (\\d+) \\(--seed \\1 repeats this run\\)\n$").match(first.err);
  ASSERT_TRUE(m.hasMatch()) << first.err.toStdString();

  const Result again = run({"--json", "--delay", "12", "analyze", "--probes", "400", "--main", "3", "--off", "1",
                            "--seed", m.captured(1), "--save-fill", "again.bin"});
  ASSERT_EQ(again.exitCode, 0) << again.err.toStdString();
  EXPECT_TRUE(again.err.isEmpty()) << again.err.toStdString();
  const QJsonObject o = again.json();
  EXPECT_EQ(o["seed"].toInteger(), m.captured(1).toLongLong());
  EXPECT_EQ(readFile("again.bin"), readFile("first.bin"));
}

TEST_F(CommandLineCalibration, AnalyzeGivesTheKneeCurveAndFailuresPerOffDelayNotThePooledFit) {
  const Result r =
      run({"--json", "--delay", "12", "analyze", "--probes", "3000", "--main", "1", "--off", "0", "--seed", "8"});
  ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
  const QJsonObject o = r.json();
  EXPECT_FALSE(o.contains("fit"));
  const QJsonObject curve = o["curve"].toObject();
  ASSERT_TRUE(curve.contains("status")) << QJsonDocument(o).toJson().toStdString();
  // Every probe is in the fit or counted apart as stretched.
  EXPECT_EQ(curve["probes"].toInteger() + curve["stretched_left_out"].toObject()["probes"].toInteger(), 3000);
  EXPECT_EQ(curve["stretched_left_out"].toObject()["probes"].toInteger(), o["stretched"].toInteger());
  if (curve.contains("knee_us")) {
    const QJsonObject knee = curve["knee_us"].toObject();
    EXPECT_LE(knee["low"].toDouble(), knee["estimate"].toDouble());
    EXPECT_GE(knee["high"].toDouble(), knee["estimate"].toDouble());
    EXPECT_TRUE(o.contains("pooled_above_knee"));
    EXPECT_FALSE(o["pooled_above_knee"].toObject().contains("margin_us"));
  }
  // Starting below the access time, the staircase sees failures; each off
  // delay listed has some.
  const QJsonArray failures = o["failures_by_off"].toArray();
  ASSERT_FALSE(failures.isEmpty()) << r.out.toStdString();
  for (const QJsonValue& f : failures) EXPECT_GT(f.toObject()["fails"].toInteger(), 0);
}

// --- calibrate ----------------------------------------------------------------

TEST_F(CommandLineCalibration, CalibrateCertifiesRecommendsSavesAndAutoUsesTheProfile) {
  const Result r = run({"--json", "--delay", "12", "calibrate", "--target", "1e-2", "--seed", "11", "--certify-off",
                        "4", "--guard", "0.3", "--map", "calibration.svg"});
  ASSERT_EQ(r.exitCode, 0) << r.err.toStdString() << r.out.toStdString();
  const QJsonObject o = r.json();
  EXPECT_EQ(o["seed"].toInteger(), 11);
  EXPECT_EQ(o["fill_mismatches"].toInteger(), 0);
  EXPECT_EQ(o["confirmation_reads"].toInteger(), 299);
  const QJsonObject c = o["calibration"].toObject();
  EXPECT_EQ(c["end"].toString(), "recommended");
  EXPECT_EQ(c["curve"].toObject()["status"].toString().startsWith("ok") ||
                c["curve"].toObject()["status"].toString() == "unsteady bands",
            true);

  // Certified at off 0, the knee + 0.5 (up to the grid) and 4, in that
  // order, each run long enough for the bound.
  const QJsonArray certified = c["certified"].toArray();
  ASSERT_EQ(certified.size(), 3);
  EXPECT_EQ(certified[0].toObject()["off_us"].toDouble(), 0);
  const double kneeOff = c["curve"].toObject()["knee_us"].toObject()["estimate"].toDouble() + 0.5;
  EXPECT_GE(certified[1].toObject()["off_us"].toDouble(), kneeOff - 1e-9);
  EXPECT_LT(certified[1].toObject()["off_us"].toDouble(), kneeOff + 0.1);
  EXPECT_EQ(certified[2].toObject()["off_us"].toDouble(), 4);
  for (const QJsonValue& v : certified) {
    const QJsonObject s = v.toObject();
    EXPECT_EQ(s["end"].toString(), "certified");
    EXPECT_GE(s["reads"].toInteger(), 299);
    EXPECT_LE(s["bound"].toDouble(), 1e-2);
    // Nothing far below the access time reads right.
    EXPECT_GT(s["main_us"].toDouble(), 5.0);
  }
  const double s0 = certified[0].toObject()["main_us"].toDouble();
  EXPECT_NEAR(c["recommended_delay_us"].toDouble(), s0 + 0.3, 1e-9);
  EXPECT_EQ(c["verify_mismatches"].toInteger(-1), 0);
  EXPECT_EQ(o["profile"].toString(), profileFile());
  EXPECT_GT(c["probes"].toObject()["total"].toInteger(), 0);

  // The map holds the outcome: its headline names every certified setting
  // and the recommendation.
  EXPECT_EQ(o["map_file"].toString(), "calibration.svg");
  const QString svg = QString::fromUtf8(readFile("calibration.svg"));
  EXPECT_TRUE(svg.contains("Calibration map: [0] ")) << svg.left(2000).toStdString();
  EXPECT_TRUE(svg.contains(QString::fromUtf8("recommended delay %1 µs").arg(s0 + 0.3, 0, 'f', 2)));
  for (const QJsonValue& v : certified) {
    EXPECT_TRUE(svg.contains(QString::fromUtf8("S(%1) = %2 µs")
                                 .arg(v.toObject()["off_us"].toDouble(), 0, 'f', 2)
                                 .arg(v.toObject()["main_us"].toDouble(), 0, 'f', 2)));
  }

  // The saved profile is the board's; --delay auto reads sector 7 with it.
  const analysis::Profile saved = analysis::profileFromJson(readFile(profileFile()), profileFile());
  EXPECT_EQ(saved.deviceId, SimDeviceId);
  EXPECT_NEAR(saved.recommendedUs, s0 + 0.3, 1e-9);

  const Result read =
      run({"--json", "--delay", "auto", "read", "--start", "0x70000", "--end", "0x703FF", "-o", "sector7.bin"});
  ASSERT_EQ(read.exitCode, 0) << read.err.toStdString();
  EXPECT_NEAR(read.json()["delay_auto"].toObject()["delay_us"].toDouble(), s0 + 0.3, 1e-9);
  EXPECT_TRUE(read.err.contains("--delay auto: ")) << read.err.toStdString();
  EXPECT_TRUE(read.err.contains(profileFile().toUtf8())) << read.err.toStdString();
  EXPECT_EQ(readFile("sector7.bin"), readFile("state/board-0.flash").mid(0x70000, 0x400));
}

TEST_F(CommandLineCalibration, CalibrateRefusesBadSettingsBeforeAnyTraffic) {
  struct Case {
    QStringList args;
    const char* errorPart;
  };
  const std::vector<Case> cases = {
      {{"calibrate", "--target", "0"}, "--target"},
      {{"calibrate", "--target", "2"}, "--target"},
      {{"calibrate", "--guard", "-1"}, "--guard"},
      {{"calibrate", "--certify-off", "1,x"}, "'x' is not a delay"},
      {{"calibrate", "--map", "calibration.txt"}, "name a .png or .svg file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    QFile::remove(path("trace.txt"));
    const Result r = run(c.args, tracedEnvironment());
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.err.contains(c.errorPart)) << r.err.toStdString();
    EXPECT_TRUE(registerTraffic().isEmpty());
  }
}

TEST_F(CommandLineCalibration, AutoDelayWithoutAProfileIsRefusedBeforeAnyTraffic) {
  writeFile(path("image.bin"), QByteArray(0x100, '\x5A'));
  const std::vector<QStringList> commands = {{"read", "-o", "x.bin", "--end", "0xFF"},
                                             {"write", "image.bin"},
                                             {"verify", "image.bin"},
                                             {"blank-check", "--end", "0xFF"}};
  for (const QStringList& command : commands) {
    SCOPED_TRACE(command.join(' ').toStdString());
    QFile::remove(path("trace.txt"));
    const Result r = run(QStringList{"--delay", "auto"} + command, tracedEnvironment());
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.err.startsWith("vorlin-flash: --delay auto: ")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("vorlin-flash calibrate")) << r.err.toStdString();
    EXPECT_TRUE(registerTraffic().isEmpty()) << registerTraffic().join('\n').toStdString();
  }
  EXPECT_FALSE(QFile::exists(path("x.bin")));
}

TEST_F(CommandLineCalibration, AutoDelayUsesTheSavedDelay) {
  // An erased range reads 0xFF only at a delay past the scaled access time.
  struct Case {
    double profileUs;
    int exitCode;
  };
  for (const Case& c : {Case{12, 0}, Case{0.5, 1}}) {
    SCOPED_TRACE(c.profileUs);
    saveProfile(c.profileUs);
    const Result r = run({"--json", "--delay", "auto", "blank-check", "--end", "0xFF"});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err.toStdString();
    EXPECT_EQ(r.json()["delay_auto"].toObject()["delay_us"].toDouble(), c.profileUs);
  }
}

// A profile the board no longer fits is refused before it is used; a read
// delay below the certified S(0) is warned about.
TEST_F(CommandLineCalibration, AStaleProfileIsRefusedAndADelayBelowItsCertifiedOneIsWarnedAbout) {
  saveProfile(12);  // S(0) 11.5 µs; the board here settles in 10 µs
  QProcessEnvironment slower = environment();
  slower.insert("ZENDRA_SIM_ACCESS_US", "40");
  const Result stale = run({"--delay", "auto", "read", "-o", "auto.bin", "--end", "0xFF"}, slower);
  EXPECT_EQ(stale.exitCode, 1);
  EXPECT_TRUE(stale.err.contains("--delay auto: board 0 no longer reads stable at its calibrated 12.00"))
      << stale.err.toStdString();
  EXPECT_TRUE(stale.err.contains("run vorlin-flash calibrate again")) << stale.err.toStdString();
  EXPECT_FALSE(QFile::exists(path("auto.bin")));
  const Result fits = run({"--delay", "auto", "read", "-o", "auto.bin", "--end", "0xFF"});
  EXPECT_EQ(fits.exitCode, 0) << fits.err.toStdString();

  struct Case {
    const char* delay;
    bool warns;
  };
  for (const Case& c : {Case{"2", true}, Case{"11.4", true}, Case{"11.5", false}, Case{"16", false}}) {
    SCOPED_TRACE(c.delay);
    const Result r = run({"--delay", c.delay, "read", "-o", "x.bin", "--end", "0xFF"});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.err.contains("is below board 0's certified 11.50 \u00B5s"), c.warns) << r.err.toStdString();
  }
}

}  // namespace
