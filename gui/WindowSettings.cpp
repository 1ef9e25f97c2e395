/*
 * Opens the settings store anew on each call, and turns a stored path into a prefix a file name
 * can follow, or nothing once the folder is gone.
 */
#include "gui/WindowSettings.h"

#include <QDir>

#include "gui/ErrorBox.h"

namespace gui {

std::unique_ptr<QSettings> windowSettings() {
  return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, SettingsOrganization,
                                     ApplicationTitle);
}

QString rememberedFolder(const char* key) {
  QString folder = windowSettings()->value(key).toString();
  if (folder.isEmpty() || !QDir(folder).exists()) return {};
  if (!folder.endsWith('/')) folder += '/';
  return folder;
}

}  // namespace gui
