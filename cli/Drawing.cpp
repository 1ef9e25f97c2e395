#include "cli/Drawing.h"

#include <QGuiApplication>
#include <QLocale>
#include <initializer_list>

#include "cli/Failure.h"
#include "cli/FileArgs.h"
#include "cli/Options.h"
#include "map/MapFiles.h"
#include "platform/UserError.h"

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

namespace {

// What --map draws; a tally goes to --csv.
constexpr std::initializer_list<delaymap::MapFormat> MapFormats = {delaymap::MapFormat::Png, delaymap::MapFormat::Svg};

}  // namespace

void checkMapOption(const std::string& path) {
  const QString name = QString::fromStdString(path);
  try {
    delaymap::requireMapFormat(name, MapFormats);
  } catch (const platform::UserError&) {
    // The rule saveDelayMap applies, checked before any traffic and worded
    // for the option.
    throw Failure(ExitUsage, "--map " + name + ": the map is drawn as PNG or SVG; name a .png or .svg file");
  }
  checkOutputPlace(path, false);
  prepareDrawing();
  // Labels drawn without their font come out as boxes: refused before the
  // flash is touched, not found in the file afterwards.
  try {
    delaymap::mapFileFont();
  } catch (const platform::UserError& e) {
    throw Failure(ExitFile, e.message());
  }
}

void saveMapOption(const std::string& path, const delaymap::DelayMapData& map) {
  try {
    delaymap::saveDelayMap(QString::fromStdString(path), map, MapFormats);
  } catch (const platform::UserError& e) {
    throw Failure(ExitFile, e.message());
  }
}

}  // namespace cli
