// Renders the windows as a user sees them, for the README. Runs only when
// VORLIN_SCREENSHOT_DIR names the folder to write to (scripts/screenshots).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMetaObject>
#include <QPixmap>
#include <QProgressBar>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>

#include "board/FlashProtocol.h"
#include "fakes/Scoped.h"
#include "fakes/ScriptedClock.h"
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

// An Intel HEX image with two segments, opened: its format and segments
// named, the file offsets and Flash End telling where it lies.
TEST(Screenshots, MainWindowWithAHexImage) {
  if (screenshotDir().isEmpty()) GTEST_SKIP() << "VORLIN_SCREENSHOT_DIR not set";
  QTemporaryDir dir;
  const QString folder = "home/engineer/fpga/blinky/build";
  ASSERT_TRUE(QDir(dir.path()).mkpath(folder));
  const QString file = dir.filePath(folder + "/blinky.hex");
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // 256 bytes at 20100, 16 at 20300, as a build's linker would write them.
  QByteArray text = ":020000040002F8\r\n";
  for (int line = 0; line < 16; ++line) {
    QByteArray record = QByteArray::fromHex(QByteArray::number(0x10000000 + ((0x100 + line * 16) << 8), 16).right(8));
    for (int i = 0; i < 16; ++i) record.append(static_cast<char>(line * 16 + i));
    uint8_t sum = 0;
    for (const char b : record) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(b));
    record.append(static_cast<char>(-sum));
    text += ":" + record.toHex().toUpper() + "\r\n";
  }
  text += ":10030000000102030405060708090A0B0C0D0E0F75\r\n:00000001FF\r\n";
  f.write(text);
  f.close();
  gui::FileDialog::setScript([&](const gui::FileDialog&) { return std::optional<QString>(file); });

  fakes::SimulatedBoard board;
  gui::TMainForm form(board, false);
  form.OpenButtonClick();
  ASSERT_TRUE(form.UploadButton->isEnabled()) << form.LogMemo->toPlainText().toStdString();
  form.resize(form.width() + 40, form.height());
  save(form, "main-window-hex.png");
}

// Calibrate on the simulator (its timing, paced by a scripted clock so the
// run takes a moment), then the analysis window and the main window that
// offers the calibrated delay.
TEST(Screenshots, AnalysisWindowAfterCalibrate) {
  if (screenshotDir().isEmpty()) GTEST_SKIP() << "VORLIN_SCREENSHOT_DIR not set";
  QTemporaryDir dir;
  fakes::ScopedEnvironment state{{"XDG_STATE_HOME", dir.filePath("state").toUtf8().constData()}};
  fakes::ScriptedClock clock;
  clock.step = 100;
  platform::ScopedClock scoped(clock);
  fakes::SimulatedBoard board{sim::SimConfig{}};
  gui::TMainForm form(board, false);
  int key = Qt::Key_F9;
  form.FormKeyDown(key, Qt::ControlModifier);
  gui::TTemporalForm* analysis = form.TemporalForm();
  ASSERT_NE(analysis, nullptr);
  analysis->CalibrateButtonClick();
  analysis->resize(analysis->width() + 200, analysis->height() + 40);
  save(*analysis, "analysis-calibration.png");
  save(form, "main-window-calibrated.png");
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

// A simulated board that lets the test act on the window while an upload
// runs: at the program cycle of one address it waits for a step on the
// window's thread.
class PausingBoard : public fakes::SimulatedBoard {
 public:
  uint32_t pauseAt = 0;
  std::function<void()> step;
  uint32_t out32(board::BoardIndex b, uint32_t offset, uint32_t value) override {
    const uint32_t result = SimulatedBoard::out32(b, offset, value);
    if (offset == 0x70 && value == (pauseAt | 0x80000000u) && step) {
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
    return result;
  }
};

// Part way through an upload: the bar
// with its phase and figures, Stop on, the operation buttons off.
TEST(Screenshots, MainWindowDuringAnUpload) {
  if (screenshotDir().isEmpty()) GTEST_SKIP() << "VORLIN_SCREENSHOT_DIR not set";
  QTemporaryDir dir;
  const QString previousDir = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(dir.path()));
  const QString file = dir.filePath("blinky.bit");
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(QByteArray(0x20000, '\x5A'));
  f.close();
  gui::FileDialog::setScript([&](const gui::FileDialog&) { return std::optional<QString>(file); });

  PausingBoard board;
  gui::TMainForm form(board, false);
  form.OpenButtonClick();
  form.FileEndEdit->setText("1FFFF");
  form.FlashStartEdit->setText("10000");
  form.FlashEndEdit->setText("2FFFF");
  form.PreReadCheck->setChecked(false);
  form.show();
  board.pauseAt = 0x21000;
  board.step = [&] { save(form, "main-window-upload.png"); };
  form.UploadButtonClick();
  gui::FileDialog::setScript({});
  QDir::setCurrent(previousDir);
}

// Not a check but a look, as a bench engineer would take it: a 512 KiB
// upload on the simulated board at its real timing, the window grabbed from
// the screen every 2 s into VORLIN_LOOK_DIR, a resize on the way, and an
// Escape typed from outside (xdotool) into the running upload. Run under
// xvfb-run with QT_QPA_PLATFORM=xcb; skipped otherwise.
TEST(Screenshots, LookAtA512KiBUploadStoppedByEscape) {
  const char* lookDir = std::getenv("VORLIN_LOOK_DIR");
  if (lookDir == nullptr) GTEST_SKIP() << "VORLIN_LOOK_DIR not set";
  QTemporaryDir dir;
  const QString previousDir = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(dir.path()));
  const QString file = dir.filePath("top.bit");
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(QByteArray(board::FlashSize, '\x3C'));
  f.close();
  gui::FileDialog::setScript([&](const gui::FileDialog&) { return std::optional<QString>(file); });

  fakes::SimulatedBoard board{sim::SimConfig{}};
  gui::TMainForm form(board, false);
  form.show();
  form.OpenButtonClick();
  form.FileEndEdit->setText("7FFFF");
  form.FlashStartEdit->setText("0");
  form.FlashEndEdit->setText("7FFFF");
  form.activateWindow();
  int frame = 0;
  QElapsedTimer elapsed;
  elapsed.start();
  QTimer shots;
  QObject::connect(&shots, &QTimer::timeout, [&] {
    const QPixmap shot = form.screen()->grabWindow(form.winId());
    shot.save(QDir(QString::fromLocal8Bit(lookDir)).filePath(QString("frame-%1.png").arg(++frame, 2, 10, QChar('0'))));
    std::printf("%5.1f s  %s | %s\n", static_cast<double>(elapsed.elapsed()) / 1000,
                qPrintable(form.JobPanel1->ProgressLabel->text()),
                qPrintable(form.LogMemo->toPlainText().split('\n').back()));
    std::fflush(stdout);
    if (frame == 3) form.resize(form.width() + 120, form.height() + 80);
  });
  shots.start(2000);
  form.UploadButtonClick();
  shots.stop();
  std::printf("log:\n%s\n", qPrintable(form.LogMemo->toPlainText()));
  form.grab().save(QDir(QString::fromLocal8Bit(lookDir)).filePath("after.png"));
  gui::FileDialog::setScript({});
  QDir::setCurrent(previousDir);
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
