// The main window as users expect it beyond its description: the tool's own
// additions remembered across starts while the described controls start as
// described, a file dropped onto it opened as Open opens one, and the
// additions under the log reached by Tab after Download.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QMetaObject>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/Calibration.h"
#include "analysis/Profile.h"
#include "fakes/RecordingBoard.h"
#include "fakes/Scoped.h"
#include "gui/ErrorBox.h"
#include "gui/FileDialogs.h"
#include "gui/JobRunner.h"
#include "gui/MainForm.h"

namespace {

using gui::TMainForm;

constexpr uint32_t DeviceId = 0x5A7100;

// A recording board that lets a test act at its reads, on the board thread.
class ReadHookBoard : public fakes::RecordingBoard {
 public:
  std::function<void()> onRead;
  uint32_t in32(board::BoardIndex b, uint32_t offset) override {
    const uint32_t r = RecordingBoard::in32(b, offset);
    if (onRead) onRead();
    return r;
  }
};

void onGuiAndWait(QObject* context, const std::function<void()>& step) {
  std::promise<void> done;
  QMetaObject::invokeMethod(
      context,
      [&] {
        step();
        done.set_value();
      },
      Qt::QueuedConnection);
  done.get_future().wait();
}

class WindowInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    board.highest = 0;
    board.boards[0] = {0, "Test Board", DeviceId};
    gui::FileDialog::setScript([this](const gui::FileDialog& d) -> std::optional<QString> {
      dialogs.push_back(d.initialDir);
      return answer;
    });
  }
  void TearDown() override { gui::FileDialog::setScript({}); }

  QString writeFile(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(data);
    return path;
  }

  QTemporaryDir dir;
  ReadHookBoard board;
  std::optional<QString> answer;
  std::vector<QString> dialogs;  // each dialog's initial folder
  fakes::RecordedErrors errors;
};

// What one window was left with, the next one starts with: Verify, Keep the
// rest, its place and size, the folders its dialogs last used. Pre Read, the
// delay and the erase technique start as described, whatever they were.
TEST_F(WindowInputTest, TheAdditionsAreRememberedAcrossStartsAndTheDescribedControlsStartAsDescribed) {
  const QString opened = writeFile(dir.filePath("images/top.bin"), QByteArray(0x10, '\x5A'));
  const QString saved = dir.filePath("reads/flash.bin");
  QDir().mkpath(dir.filePath("reads"));
  const QRect place(310, 40, 270, 530);
  {
    TMainForm first(board, false);
    first.show();
    QApplication::processEvents();
    first.setGeometry(place);
    first.VerifyCheck->setChecked(true);
    first.KeepRestCheck->setChecked(true);
    first.PreReadCheck->setChecked(false);
    first.DelayEdit->setText("20");
    first.EraseTechniqueItem1->setChecked(true);
    answer = opened;
    first.OpenButtonClick();
    answer = saved;
    first.DownloadButtonClick();
    ASSERT_TRUE(errors.shown.empty()) << errors.shown.front().toStdString();
    ASSERT_TRUE(QFile::exists(saved));
    first.close();
  }

  TMainForm second(board, false);
  second.show();
  QApplication::processEvents();
  EXPECT_TRUE(second.VerifyCheck->isChecked());
  EXPECT_TRUE(second.KeepRestCheck->isChecked());
  EXPECT_EQ(second.geometry(), place);
  EXPECT_TRUE(second.PreReadCheck->isChecked());
  EXPECT_EQ(second.DelayEdit->text(), "16");
  EXPECT_EQ(second.EraseTechniqueIndex(), 0);
  EXPECT_EQ(second.FileLabel->text(), "");
  EXPECT_TRUE(second.OpenEm.fileName.isEmpty()) << "the file name starts empty, as described";
  dialogs.clear();
  answer.reset();
  second.OpenButtonClick();
  answer.reset();
  second.DownloadButtonClick();
  EXPECT_EQ(dialogs, (std::vector<QString>{dir.filePath("images") + '/', dir.filePath("reads") + '/'}));

  // Unticked again, and the next start has them unticked.
  second.VerifyCheck->setChecked(false);
  second.KeepRestCheck->setChecked(false);
  TMainForm third(board, false);
  EXPECT_FALSE(third.VerifyCheck->isChecked());
  EXPECT_FALSE(third.KeepRestCheck->isChecked());
}

// A local file dropped onto the window, or onto a control of it, is opened
// as Open opens the file its dialog returns; anything else is not taken.
TEST_F(WindowInputTest, AFileDroppedOnTheWindowIsOpenedAsOpenWould) {
  TMainForm form(board, false);
  form.show();
  QApplication::processEvents();
  const QString path = writeFile(dir.filePath("dropped.bin"), QByteArray(0x10, '\x33'));
  const auto drop = [&](QWidget* target, const QList<QUrl>& urls) {
    QMimeData mime;
    mime.setUrls(urls);
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    if (!enter.isAccepted()) return false;
    QDropEvent dropped(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &dropped);
    return true;
  };
  for (QWidget* target : std::vector<QWidget*>{&form, form.FileStartEdit, form.LogMemo}) {
    SCOPED_TRACE(target->objectName().toStdString());
    form.FData.clear();
    form.Log("a line of the last job");
    ASSERT_TRUE(drop(target, {QUrl::fromLocalFile(path)}));
    EXPECT_EQ(form.FData, std::vector<uint8_t>(0x10, 0x33));
    EXPECT_EQ(form.FileLabel->text(), path);
    EXPECT_TRUE(form.AboutFileLabel->text().startsWith("10 B, ")) << form.AboutFileLabel->text().toStdString();
    EXPECT_EQ(form.LogMemo->toPlainText(), "") << "Open clears the log";
    EXPECT_EQ(form.FileStartEdit->text(), "0") << "a dropped name is no text for an edit";
    EXPECT_EQ(form.OpenEm.fileName, path) << "the next Open proposes it";
  }
  const QString other = writeFile(dir.filePath("other.bin"), QByteArray(4, '\x01'));
  EXPECT_FALSE(drop(&form, {QUrl::fromLocalFile(path), QUrl::fromLocalFile(other)})) << "two files";
  EXPECT_FALSE(drop(&form, {QUrl("https://example.invalid/top.bin")})) << "not a local file";
  EXPECT_EQ(form.FileLabel->text(), path);

  // A name that cannot be opened: Open's error, Open's reset.
  ASSERT_TRUE(drop(&form, {QUrl::fromLocalFile(dir.filePath("missing.bin"))}));
  ASSERT_EQ(errors.shown.size(), 1u);
  EXPECT_TRUE(errors.shown[0].startsWith("Cannot open file " + dir.filePath("missing.bin")))
      << errors.shown[0].toStdString();
  EXPECT_TRUE(form.FData.empty());
  EXPECT_FALSE(form.UploadButton->isEnabled());
}

// After Download the keyboard reaches Keep the rest, then Stop while a job
// runs and Use while the board has a calibration, then goes round to the
// device list; Shift+Tab goes back the same way.
TEST_F(WindowInputTest, KeepTheRestStopAndUseFollowDownloadInTheTabOrder) {
  // The board's profile, as a calibration that recommended 13.5 µs saves it.
  analysis::CalibrationResult calibrated;
  calibrated.end = analysis::CalibrationEnd::Recommended;
  calibrated.target = 1e-2;
  calibrated.confidence = 0.95;
  calibrated.guardUs = 0.5;
  calibrated.curve.status = analysis::KneeStatus::Ok;
  calibrated.curve.floorUs = {2, 1.9, 2.1};
  calibrated.curve.risePerUs = {1, 0.9, 1.1};
  calibrated.curve.kneeUs = {1, 0.9, 1.1};
  analysis::CertifiedSetting zero;
  zero.end = analysis::CertifyEnd::Certified;
  zero.mainUs = 13;
  zero.reads = 299;
  zero.bound = 0.00997;
  calibrated.certified = {zero};
  calibrated.recommendedUs = 13.5;
  analysis::saveProfile(analysis::makeProfile(DeviceId, calibrated));
  TMainForm form(board, false);
  form.show();
  form.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
  ASSERT_TRUE(form.UseCalibratedDelayButton->isVisible());
  const auto names = [](const std::vector<QWidget*>& widgets) {
    std::vector<std::string> result;
    for (const QWidget* widget : widgets) result.push_back(widget ? widget->objectName().toStdString() : "(none)");
    return result;
  };
  const std::vector<QWidget*> order{form.DownloadButton, form.KeepRestCheck, form.UseCalibratedDelayButton,
                                    form.DeviceCombo};
  form.DownloadButton->setFocus(Qt::TabFocusReason);
  std::vector<QWidget*> forward{QApplication::focusWidget()};
  for (std::size_t k = 1; k < order.size(); ++k) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    forward.push_back(QApplication::focusWidget());
  }
  EXPECT_EQ(names(forward), names(order));
  std::vector<QWidget*> backward{QApplication::focusWidget()};
  for (std::size_t k = 1; k < order.size(); ++k) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    backward.push_back(QApplication::focusWidget());
  }
  EXPECT_EQ(names(backward), names({order.rbegin(), order.rend()}));

  // While a download runs, Stop follows Keep the rest.
  form.FlashStartEdit->setText("0");
  form.FlashEndEdit->setText("FF");
  answer.reset();
  std::optional<std::string> afterKeepRest;
  board.onRead = [&] {
    if (afterKeepRest) return;
    onGuiAndWait(&form, [&] {
      form.KeepRestCheck->setFocus(Qt::TabFocusReason);
      QTest::keyClick(form.KeepRestCheck, Qt::Key_Tab);
      afterKeepRest = QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "";
    });
  };
  gui::guarded([&] { form.DownloadButtonClick(); });
  ASSERT_TRUE(afterKeepRest);
  EXPECT_EQ(*afterKeepRest, "StopButton");
}

}  // namespace
