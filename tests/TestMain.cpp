#include <gtest/gtest.h>

#include <QApplication>
#include <QLocale>
#include <QSettings>
#include <QTemporaryDir>
#include <cstdlib>
#include <utility>

namespace {

// Points the user's settings and the state folder (journals, the windows'
// record) at folders of each test's own.
class FreshSettings : public ::testing::EmptyTestEventListener {
 public:
  explicit FreshSettings(QString base) : base_(std::move(base)) {}
  void OnTestStart(const ::testing::TestInfo&) override {
    const QString folder = base_ + '/' + QString::number(++count_);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder + "/config");
    setenv("XDG_STATE_HOME", (folder + "/state").toLocal8Bit().constData(), 1);
  }

 private:
  QString base_;
  int count_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // Window tests run without a display unless a caller chose a platform.
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  // Every board job of the windows looks for write journals and takes a
  // board lock: in folders of this process's own, never the user's or the
  // machine's, so tests that run at once on one machine (on simulated boards
  // of the same index and device ID) never see each other's. A test that
  // needs its own sets them itself; the programs it starts inherit these.
  QTemporaryDir folders;
  if (!folders.isValid()) return EXIT_FAILURE;
  setenv("XDG_STATE_HOME", (folders.path() + "/state").toLocal8Bit().constData(), 1);
  setenv("XDG_RUNTIME_DIR", folders.path().toLocal8Bit().constData(), 1);
  setenv("XDG_CONFIG_HOME", (folders.path() + "/config").toLocal8Bit().constData(), 1);
  setenv("VORLIN_FLASH_SHARED_DIR", (folders.path() + "/shared").toLocal8Bit().constData(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  // The windows remember settings and keep a record: each test starts
  // without either, whatever ran before it in this process.
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshSettings(folders.path() + "/settings"));
  QApplication app(argc, argv);
  QApplication::setApplicationName("VorlinFlashUploader");
  // A fixed locale, so texts with decimal separators and dates are stable;
  // tests that care about another locale set it themselves.
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  return RUN_ALL_TESTS();
}
