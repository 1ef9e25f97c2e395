// Renders the windows as a user sees them, for the README. Runs only when
// VORLIN_SCREENSHOT_DIR names the folder to write to (scripts/screenshots).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTest>
#include <cstdlib>

#include "fakes/SimulatedBoard.h"
#include "gui/DelayMapForm.h"
#include "gui/ErrorBox.h"
#include "gui/FileDialogs.h"
#include "gui/MainForm.h"
#include "gui/TemporalForm.h"

namespace {

QString screenshotDir() {
  const char* dir = std::getenv("VORLIN_SCREENSHOT_DIR");
  return dir ? QString::fromLocal8Bit(dir) : QString();
}

void save(QWidget& window, const QString& name) {
  window.show();
  QApplication::processEvents();
  const QString path = QDir(screenshotDir()).filePath(name);
  ASSERT_TRUE(window.grab().save(path)) << path.toStdString();
}

// A loaded file bound for a range of sector 1: every offset valid, the
// lengths equal, Upload To Flash enabled.
TEST(Screenshots, MainWindowWithFileAndValidOffsets) {
  if (screenshotDir().isEmpty()) GTEST_SKIP() << "VORLIN_SCREENSHOT_DIR not set";
  QTemporaryDir dir;
  // Deep enough that the label's visible end is a project's path, not the
  // temporary folder's random name.
  const QString folder = "home/engineer/fpga/blinky/build";
  ASSERT_TRUE(QDir(dir.path()).mkpath(folder));
  const QString file = dir.filePath(folder + "/blinky.bit");
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(QByteArray(0x1234, '\x5A'));
  f.close();
  gui::FileDialog::setScript([&](const gui::FileDialog&) { return std::optional<QString>(file); });

  fakes::SimulatedBoard board;
  gui::TMainForm form(board, false);
  form.OpenButtonClick();
  form.FileEndEdit->setText("1233");
  form.FlashStartEdit->setText("10000");
  form.FlashEndEdit->setText("11233");
  ASSERT_TRUE(form.UploadButton->isEnabled());
  save(form, "main-window.png");
}

TEST(Screenshots, AnalysisWindowAfterGenerate) {
  if (screenshotDir().isEmpty()) GTEST_SKIP() << "VORLIN_SCREENSHOT_DIR not set";
  QTemporaryDir dir;
  gui::FileDialog::setScript(
      [&](const gui::FileDialog& d) { return std::optional<QString>(dir.filePath(d.fileName)); });
  fakes::SimulatedBoard board;
  gui::TMainForm form(board, false);
  int key = Qt::Key_F9;
  form.FormKeyDown(key, Qt::ControlModifier);
  gui::TTemporalForm* analysis = form.TemporalForm();
  ASSERT_NE(analysis, nullptr);
  analysis->MainDelayEdit->setText("0");
  analysis->OffDelayEdit->setText("0");
  analysis->GenerateButtonClick();
  analysis->MainDelayEdit->setText("128");
  analysis->OffDelayEdit->setText("16");
  save(*analysis, "analysis-window.png");
}

// A full run from the default delays on the timed simulated board, then its
// map in the "Delay Map" window.
TEST(Screenshots, DelayMapOfAFullRunOnTheTimedSimulator) {
  if (screenshotDir().isEmpty()) GTEST_SKIP() << "VORLIN_SCREENSHOT_DIR not set";
  QTemporaryDir dir;
  gui::FileDialog::setScript(
      [&](const gui::FileDialog& d) { return std::optional<QString>(dir.filePath(d.fileName)); });
  fakes::SimulatedBoard board{sim::SimConfig{}};
  gui::TMainForm form(board, false);
  int key = Qt::Key_F9;
  form.FormKeyDown(key, Qt::ControlModifier);
  gui::TTemporalForm* analysis = form.TemporalForm();
  ASSERT_NE(analysis, nullptr);
  // Safe delays for the fill (programming takes 10 µs, reads settle in 11).
  analysis->MainDelayEdit->setText("16");
  analysis->OffDelayEdit->setText("2");
  analysis->GenerateButtonClick();
  analysis->MainDelayEdit->setText("128");
  analysis->OffDelayEdit->setText("16");
  analysis->AnalyzeButtonClick();
  analysis->MapButtonClick();
  ASSERT_NE(analysis->DelayMapForm, nullptr);
  analysis->DelayMapForm->resize(1000, 660);
  save(*analysis->DelayMapForm, "delay-map.png");
}

}  // namespace
