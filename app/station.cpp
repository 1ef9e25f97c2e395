#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "board/BoardLibrary.h"
#include "flash/Metrics.h"
#include "gui/ErrorBox.h"
#include "gui/StationForm.h"

namespace {

const char* Usage = "usage: vorlin-flash-station [--operator] [--metrics-file FILE] [JOB]";

bool displayAvailable() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform != nullptr && *platform != '\0') {
    const QByteArray name(platform);
    return !name.startsWith("offscreen") && !name.startsWith("minimal");
  }
  return std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
}

// Without its board library the station must not start: the reason goes to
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
  // The arguments are read before the library is loaded: a mistyped call
  // says so rather than what the library lacks.
  bool operatorMode = false;
  QString job;
  QString metricsPath;
  for (int k = 1; k < argc; ++k) {
    const QString arg = QString::fromLocal8Bit(argv[k]);
    if (arg == QLatin1String("--operator")) {
      operatorMode = true;
    } else if (arg == QLatin1String("--metrics-file")) {
      if (k + 1 == argc || QString::fromLocal8Bit(argv[k + 1]).isEmpty()) {
        std::fprintf(stderr, "vorlin-flash-station: --metrics-file needs the file it adds each cycle to\n%s\n", Usage);
        return 2;
      }
      metricsPath = QString::fromLocal8Bit(argv[++k]);
    } else if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
      std::printf("%s\n", Usage);
      return EXIT_SUCCESS;
    } else if (arg.startsWith('-') || !job.isEmpty()) {
      std::fprintf(stderr, "vorlin-flash-station: unexpected argument '%s'\n%s\n", argv[k], Usage);
      return 2;
    } else {
      job = arg;
    }
  }
  if (operatorMode && job.isEmpty()) {
    std::fprintf(stderr, "vorlin-flash-station: --operator needs the job it locks the station to\n%s\n", Usage);
    return 2;
  }

  std::unique_ptr<board::BoardLibrary> library;
  const std::string libraryPath = board::BoardLibrary::configuredPath();
  try {
    library = board::BoardLibrary::load(libraryPath);
  } catch (const board::LibraryLoadError& e) {
    return refuseToStart(argc, argv, QString::fromLocal8Bit(e.what()));
  }

  // Checked before the window opens: a file of another program is never
  // taken over, and a line's figures that cannot be kept are said at once.
  std::unique_ptr<flash::MetricsFile> metrics;
  if (!metricsPath.isEmpty()) {
    try {
      metrics = std::make_unique<flash::MetricsFile>(metricsPath);
    } catch (const flash::JobError& e) {
      return refuseToStart(argc, argv, e.message());
    }
  }

  QApplication app(argc, argv);
  QApplication::setApplicationName(gui::ApplicationTitle);
  int status = 0;
  {
    // The window goes before the application object and the library.
    gui::StationForm station(*library, QString::fromStdString(libraryPath), operatorMode);
    station.setMetricsFile(std::move(metrics));
    station.show();
    if (!job.isEmpty()) {
      QTimer::singleShot(0, &station, [&station, &job, operatorMode] {
        // A locked station without its job has nothing to offer.
        if (!station.openJob(job) && operatorMode) QApplication::exit(EXIT_FAILURE);
      });
    }
    status = QApplication::exec();
  }
  return status;
}
