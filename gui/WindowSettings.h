#pragma once

#include <QSettings>
#include <QString>
#include <memory>

// What the windows remember across starts: only the tool's own additions
// (Verify, Keep the rest, the main window's size and place, the folders its
// file dialogs last used). The described controls start as the form
// description has them, every time. The settings live in the user's settings
// place: $XDG_CONFIG_HOME/vorlin-flash/VorlinFlashUploader.conf, else
// ~/.config/vorlin-flash/VorlinFlashUploader.conf.
namespace gui {

inline constexpr const char* SettingsOrganization = "vorlin-flash";

namespace setting {
inline constexpr const char* Verify = "main/verify";
inline constexpr const char* KeepRest = "main/keep-rest";
inline constexpr const char* Geometry = "main/geometry";
inline constexpr const char* OpenFolder = "main/open-folder";
inline constexpr const char* SaveFolder = "main/save-folder";
}  // namespace setting

// The settings, read and written at once.
std::unique_ptr<QSettings> windowSettings();

// A remembered folder that still exists, with a trailing '/'; empty for none.
QString rememberedFolder(const char* key);

}  // namespace gui
