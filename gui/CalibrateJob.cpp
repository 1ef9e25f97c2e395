// The analysis window's Calibrate: the core's calibration on the board
// thread, its result in the log, the board's profile saved and its map drawn.
#include <QElapsedTimer>
#include <QPushButton>

#include "analysis/BoardProber.h"
#include "analysis/CalibrationRun.h"
#include "analysis/CalibrationText.h"
#include "analysis/Profile.h"
#include "analysis/TestFill.h"
#include "board/FlashOperations.h"
#include "gui/DelayMapForm.h"
#include "gui/ErrorBox.h"
#include "gui/TemporalForm.h"
#include "gui/WindowRecord.h"
#include "gui/WindowSession.h"
#include "platform/Clock.h"
#include "platform/TextForms.h"
#include "platform/UserError.h"

namespace gui {

void TTemporalForm::SetUpCalibrateButton() {
  CalibrateButton = new QPushButton(QStringLiteral("Calibrate"), GroupBox4);
  CalibrateButton->setObjectName(QStringLiteral("CalibrateButton"));
  CalibrateButton->setGeometry(8, 16, 80, 24);
  // A click gives the button focus but Tab passes it by.
  CalibrateButton->setFocusPolicy(Qt::ClickFocus);
  CalibrateButton->setToolTip(QStringLiteral(
      "Finds the read delays this board reads right at, with a bound on the failure rate, and keeps the "
      "recommended one as the board's profile (what the main window and --delay auto use). Writes its own test "
      "fill into sector 7."));
  connect(CalibrateButton, &QPushButton::clicked, this,
          [this] { gui::guardedChange([this] { CalibrateButtonClick(); }, [this] { OfferRecovery(); }); });
}

// The job's lambda fills the locals below by reference and the code after Jobs->run reads them, so
// the work must be over when that call returns. Analyze goes off first and comes back only at the
// very end: a stop, a failure or an exception leaves it off, because FFill then no longer
// describes sector 7.
void TTemporalForm::CalibrateButtonClick() {
  // A click that was queued while a job ran starts nothing.
  if (JobRunner::anyBusy()) return;
  // Sector 7 gets the calibration's own fill: FFill no longer matches it.
  AnalyzeButton->setEnabled(false);
  const int64_t fillTicks = analysis::ticksFromMicroseconds(analysis::CalibrationFillDelayUs, FTicksPerSecond);
  Append(QStringLiteral("Calibrating\u2026"));

  analysis::CalibrationRun run;
  uint32_t deviceId = 0;
  bool stopped = false;
  bool probing = false;
  int64_t probes = 0;
  QElapsedTimer elapsed;
  elapsed.start();
  // The ID here may still be 0 when none has been read; started passes the one the session read.
  WindowRecord record(QStringLiteral("calibrate"), {}, FBoard, RecordedName, FDeviceId.value_or(0), true,
                      logOnWindow(this, [this](const QString& line) { Append(line); }));
  record.endOnError([&] {
    Jobs->run(QStringLiteral("A calibration"), FBoard, [&](JobControl& job) {
      const board::FlashLink flash = link();
      // It erases and programs sector 7: refused over a pending journal, as
      // the fill's upload is.
      const auto session = openJobSession(board_, FBoard, flash::BoardPurpose::Change, QStringLiteral("calibration"),
                                          job, [&] { return deviceIdRead(flash); });
      // Set before runCalibration because fillStep hands it to the record at the first erase; it
      // later names the board in the saved profile.
      deviceId = session->deviceId();
      analysis::CalibrationRunControl control;
      QString fillPhase;
      // The started flag lives in the closure, hence mutable: the first call tells the record,
      // later calls only change the phase.
      control.fillStep = [&, started = false](analysis::FillStep step, bool) mutable {
        // The fill's erase is the run's first change.
        if (!started) {
          record.started(deviceId, "erase sector 7, program and verify a test fill, probe its reads");
          started = true;
        }
        fillPhase = step == analysis::FillStep::Erasing       ? QStringLiteral("Erasing sector 7")
                    : step == analysis::FillStep::Programming ? QStringLiteral("Programming the test fill")
                                                              : QStringLiteral("Verifying the test fill");
        job.progress({fillPhase, fillPhase, 0, analysis::FillSize, step != analysis::FillStep::Erasing});
      };
      // The fill and the probing both get the job's one stop flag, so a stop request reaches
      // whichever is running.
      control.fillControl.stop = job.stopFlag();
      // This callback gets only a byte count; the text beside it is the phase fillStep set last.
      control.fillControl.progress = [&](int64_t done) {
        job.progress({fillPhase, fillPhase, done, analysis::FillSize, true});
      };
      control.calibration.stop = job.stopFlag();
      control.calibration.progress = [&](const analysis::CalibrationProgress& p) {
        // Tells a stop during probing from one during the fill, which decides below what sector 7
        // is said to hold. The count kept is the last one reported, so it stays 0 if probing never
        // began.
        probing = true;
        probes = p.probes;
        const QString step = analysis::calibrationStepText(p);
        job.progress({step, step, p.stepDone, p.stepTotal, p.step != analysis::Step::Verify});
      };
      try {
        run =
            analysis::runCalibration(flash, analysis::CalibrationSettings{}, std::nullopt, random_, fillTicks, control);
      } catch (const board::Stopped&) {
        // A stop becomes a flag and is told as an outcome, not as an error; other exceptions are
        // not caught here.
        stopped = true;
      }
    });
    if (stopped) {
      Append(analysis::calibrationStoppedText(probes, !probing));
      record.stopped(probing
                         ? "Stopped after " + platform::decimalText(probes) + " probes: sector 7 holds the test fill"
                         : QStringLiteral("Stopped while putting in the test fill: sector 7 holds part of it"));
      return;
    }
    // Checked before run.result is used: after a bad fill no calibration was run, so there is
    // nothing to report or draw.
    if (run.fillMismatches > 0) {
      const QString failure = "The test fill did not verify at " +
                              analysis::calibrationDelayText(analysis::CalibrationFillDelayUs) +
                              "\u00B5s: " + platform::decimalText(run.fillMismatches) + " of " +
                              platform::decimalText(analysis::FillSize) + " bytes differ; no calibration was run";
      // The log takes the error box's form of the text, with its closing period; the record and
      // the exception take it as it is.
      Append(gui::errorBoxText(failure));
      record.failed(failure);
      throw platform::UserError(failure);
    }
    const analysis::CalibrationResult& result = run.result;
    // elapsed counts milliseconds and the report takes seconds: 83500 becomes 83.5.
    for (const QString& line :
         analysis::calibrationReportLines(result, run.seed, static_cast<double>(elapsed.elapsed()) / 1000)) {
      Append(line);
    }
    // Drawn whatever the outcome: a run that certified nothing shows why.
    FDelayMap = std::make_shared<const delaymap::DelayMapData>(delaymap::DelayMapData::fromCalibration(
        result, boardText(), platform::dateTimeText(platform::clock().localNow())));
    MapButton->setEnabled(true);
    // The map window may not exist yet; FDelayMap keeps the data either way.
    if (DelayMapForm != nullptr) DelayMapForm->SetMap(FDelayMap);

    // An empty text means success. On failure the new map stays, but no profile is saved, so an
    // earlier one is not replaced from here.
    const QString failure = analysis::calibrationFailureText(result);
    if (!failure.isEmpty()) {
      Append(gui::errorBoxText(failure));
      record.failed(failure);
      throw platform::UserError(failure);
    }
    // Saving comes before the record is closed as done and before Analyze is enabled: if it
    // throws, neither happens and profileSaved is not emitted.
    const QString path = analysis::saveProfile(analysis::makeProfile(deviceId, result));
    Append("Saved as the board's profile: " + path + ".");
    record.done({}, "profile " + path);
    // The run ended by programming and verifying its fill at the recommended
    // delay, so sector 7 holds that fill: Analyze may probe it.
    random_.generator.seed(run.seed);
    // The fill is made again from the seed rather than copied out of the run. It must be the first
    // draw after seeding, since any draw in between would shift the bytes away from those in the
    // sector.
    FFill = analysis::GenerateFill(random_.generator);
    AnalyzeButton->setEnabled(true);
    emit profileSaved(deviceId);
  });
}

}  // namespace gui
