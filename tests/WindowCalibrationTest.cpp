// Calibrate in the analysis window on the in-process simulator (its default
// timing, paced by a scripted clock): the profile it saves is the one the
// main window offers and vorlin-flash's --delay auto reads; Stop saves none.
#include <gtest/gtest.h>

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMetaObject>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <atomic>
#include <future>
#include <optional>

#include "analysis/Profile.h"
#include "analysis/TestFill.h"
#include "fakes/Scoped.h"
#include "fakes/ScriptedClock.h"
#include "fakes/SimulatedBoard.h"
#include "gui/ErrorBox.h"
#include "gui/MainForm.h"
#include "gui/TemporalForm.h"
#include "platform/Clock.h"

namespace {

constexpr uint32_t SimDeviceId = 0x5A7100;  // board 0

// The simulator with its default timing; at a chosen data read it runs a
// step on the window's thread and waits for it.
class StoppingBoard : public fakes::SimulatedBoard {
 public:
  StoppingBoard() : fakes::SimulatedBoard(sim::SimConfig{}) {}
  int64_t stopAtRead = -1;
  std::function<void()> step;
  std::atomic<int64_t> reads{0};

  uint32_t in32(board::BoardIndex b, uint32_t offset) override {
    if (++reads == stopAtRead && step) {
      std::promise<void> done;
      QMetaObject::invokeMethod(
          qApp,
          [&] {
            step();
            done.set_value();
          },
          Qt::QueuedConnection);
      done.get_future().wait();
    }
    return SimulatedBoard::in32(b, offset);
  }
};

class WindowCalibrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    previousDir = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    state.emplace(std::initializer_list<std::pair<const char*, const char*>>{
        {"XDG_STATE_HOME", dir.filePath("state").toUtf8().constData()}});
    // A tenth of a microsecond a read: waits end within a tenth of their
    // delay, so no probe counts as stretched.
    clock.step = 100;
    scopedClock.emplace(clock);
    form = std::make_unique<gui::TMainForm>(board, false);
    int key = Qt::Key_F9;
    form->FormKeyDown(key, Qt::ControlModifier);
    analysisWindow = form->TemporalForm();
    ASSERT_NE(analysisWindow, nullptr);
  }
  void TearDown() override {
    form.reset();
    scopedClock.reset();
    QDir::setCurrent(previousDir);
  }

  QTemporaryDir dir;
  QString previousDir;
  std::optional<fakes::ScopedEnvironment> state;
  fakes::ScriptedClock clock;
  std::optional<platform::ScopedClock> scopedClock;
  StoppingBoard board;
  fakes::RecordedErrors errors;
  std::unique_ptr<gui::TMainForm> form;
  gui::TTemporalForm* analysisWindow = nullptr;
};

TEST_F(WindowCalibrationTest, CalibrateSavesTheProfileThatTheMainWindowAndDelayAutoUse) {
  ASSERT_FALSE(form->CalibrationLabel->isVisibleTo(form.get())) << "no profile yet, nothing shown";
  ASSERT_FALSE(analysis::findProfile(SimDeviceId));

  analysisWindow->CalibrateButton->click();

  ASSERT_TRUE(errors.shown.empty()) << errors.shown.front().toStdString();
  const QString log = analysisWindow->LogMemo->toPlainText();
  // Certified at off 0 first; the recommendation is S(0) + the guard.
  const QRegularExpressionMatch s0 = QRegularExpression("\nOff 0µs: S = ([0-9.]+)µs \\(\\d+ reads").match(log);
  ASSERT_TRUE(s0.hasMatch()) << log.toStdString();
  const QRegularExpressionMatch recommended =
      QRegularExpression("\nRecommended delay: ([0-9.]+)µs \\(S at off 0 \\+ 0.5µs guard").match(log);
  ASSERT_TRUE(recommended.hasMatch()) << log.toStdString();
  const double us = recommended.captured(1).toDouble();
  EXPECT_NEAR(us, s0.captured(1).toDouble() + 0.5, 1e-9);
  // The simulator's back-to-back reads need up to 13.3 µs.
  EXPECT_GT(us, 13.0);
  EXPECT_LT(us, 15.0);
  EXPECT_TRUE(QRegularExpression("\nProbes: \\d+ locating, \\d+ certifying, in [0-9.]+ s\\.\n").match(log).hasMatch())
      << log.toStdString();

  const std::optional<analysis::Profile> profile = analysis::findProfile(SimDeviceId);
  ASSERT_TRUE(profile);
  EXPECT_NEAR(profile->recommendedUs, us, 0.005);
  EXPECT_TRUE(log.endsWith("Saved as the board's profile: " + analysis::profilePath(SimDeviceId) + "."));
  EXPECT_TRUE(analysis::profilePath(SimDeviceId).startsWith(dir.filePath("state/")));
  EXPECT_TRUE(analysisWindow->MapButton->isEnabled());
  ASSERT_TRUE(analysisWindow->FDelayMap);
  EXPECT_TRUE(analysisWindow->AnalyzeButton->isEnabled()) << "sector 7 holds the run's fill";

  // The main window offers it; Use puts it into the delay edit.
  EXPECT_TRUE(form->CalibrationLabel->isVisibleTo(form.get()));
  EXPECT_TRUE(form->CalibrationLabel->text().contains(recommended.captured(1) + " µs"))
      << form->CalibrationLabel->text().toStdString();
  form->UseCalibratedDelayButton->click();
  EXPECT_EQ(form->DelayEdit->text(), recommended.captured(1));

  // vorlin-flash reads the same profile with --delay auto, on the simulated
  // board library in a process of its own.
  QProcess cli;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("ZENDRA_LIBRARY", VORLIN_SIM_LIBRARY);
  env.insert("XDG_STATE_HOME", dir.filePath("state"));
  env.insert("ZENDRA_SIM_STATE_DIR", dir.path());
  env.insert("XDG_RUNTIME_DIR", dir.path());
  cli.setProcessEnvironment(env);
  cli.setWorkingDirectory(dir.path());
  cli.start(VORLIN_CLI_PROGRAM,
            {"--json", "--delay", "auto", "read", "--start", "0x70000", "--end", "0x700FF", "-o", "sector7.bin"});
  ASSERT_TRUE(cli.waitForFinished(120000));
  ASSERT_EQ(cli.exitCode(), 0) << cli.readAllStandardError().toStdString();
  const QJsonObject result = QJsonDocument::fromJson(cli.readAllStandardOutput()).object();
  EXPECT_NEAR(result["delay_auto"].toObject()["delay_us"].toDouble(), profile->recommendedUs, 1e-9);
}

TEST_F(WindowCalibrationTest, StopDuringACalibrationLeavesNoProfile) {
  // Past the fill's erase, programming and verify: among the probes.
  board.stopAtRead = analysis::FillSize + 5000;
  board.step = [&] {
    EXPECT_TRUE(analysisWindow->JobPanel1->StopButton->isEnabled());
    analysisWindow->JobPanel1->StopButton->click();
  };
  analysisWindow->CalibrateButton->click();

  ASSERT_TRUE(errors.shown.empty()) << errors.shown.front().toStdString();
  const QString log = analysisWindow->LogMemo->toPlainText();
  EXPECT_TRUE(QRegularExpression("\nStopped after \\d+ probes; no profile was saved\\.$").match(log).hasMatch())
      << log.toStdString();
  EXPECT_FALSE(analysis::findProfile(SimDeviceId));
  EXPECT_FALSE(QFile::exists(analysis::profilePath(SimDeviceId)));
  EXPECT_FALSE(form->CalibrationLabel->isVisibleTo(form.get()));
  EXPECT_FALSE(analysisWindow->AnalyzeButton->isEnabled());
}

}  // namespace
