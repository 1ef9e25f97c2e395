#include "cli/Drawing.h"

#include <QGuiApplication>
#include <QLocale>

namespace cli {

// The map draws text, which needs Qt's Gui application; the command line
// never shows a window, so it always takes the offscreen platform, with or
// without a display. Made before any traffic, so a missing platform plugin
// stops the command before the flash is touched.
void prepareDrawing() {
  if (QGuiApplication::instance() != nullptr) return;
  static int argc = 3;
  static char program[] = "vorlin-flash";
  static char platformOption[] = "-platform";
  static char offscreen[] = "offscreen";
  static char* argv[] = {program, platformOption, offscreen, nullptr};
  // Qt's note that it made up a runtime folder is no news to a script
  // reading stderr; everything else Qt says still reaches it.
  static const QtMessageHandler previous = qInstallMessageHandler(nullptr);
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtWarningMsg && message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set"))) return;
    previous(type, context, message);
  });
  static QGuiApplication application(argc, argv);
  // QGuiApplication takes the environment's locale again; '.' stays.
  QLocale::setDefault(QLocale::c());
}

}  // namespace cli
