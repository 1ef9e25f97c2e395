#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "board/BoardLibrary.h"
#include "flash/DeviceList.h"
#include "gui/ErrorBox.h"
#include "gui/MainForm.h"

namespace {

bool displayAvailable() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform != nullptr && *platform != '\0') {
    const QByteArray name(platform);
    return !name.startsWith("offscreen") && !name.startsWith("minimal");
  }
  return std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
}

// Without its board library the program must not start: the reason goes to
// stderr, and into an error box when someone can see one.
int refuseToStart(int argc, char** argv, const QString& message) {
  std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
  if (displayAvailable()) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(gui::ApplicationTitle);
    QMessageBox box(QMessageBox::Critical, gui::ApplicationTitle, gui::errorBoxText(message), QMessageBox::Ok);
    box.exec();
  }
  return EXIT_FAILURE;
}

}  // namespace

int main(int argc, char** argv) {
  // Compared before Qt takes its own options out of the argument list.
  const bool debugDev = argc > 1 && QString::fromLocal8Bit(argv[1]) == flash::DebugDevSwitch;

  std::unique_ptr<board::BoardLibrary> library;
  try {
    library = board::BoardLibrary::load(board::BoardLibrary::configuredPath());
  } catch (const board::LibraryLoadError& e) {
    return refuseToStart(argc, argv, QString::fromLocal8Bit(e.what()));
  }

  QApplication app(argc, argv);
  QApplication::setApplicationName(gui::ApplicationTitle);
  int status = 0;
  {
    // The windows go before the application object and the library.
    gui::TMainForm MainForm(*library, debugDev);
    MainForm.show();
    // What an earlier run left unfinished, once the window can be seen.
    QTimer::singleShot(0, &MainForm, [&MainForm] { MainForm.ReportUnfinishedJobs(); });
    status = QApplication::exec();
  }
  return status;
}
