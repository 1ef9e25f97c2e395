#pragma once

#include <QFont>
#include <QString>

// The font a map is drawn in. Qt draws missing glyphs as empty boxes without
// a word, so a map file written on a machine without the font would look
// complete to the program and be unreadable to its reader: the font is
// checked before anything is drawn.
namespace delaymap {

// The family map files are drawn in (Debian: fonts-dejavu-core).
inline constexpr char MapFontFamily[] = "DejaVu Sans";

// `family` at `pixelSize` pixels, when that family is installed and holds
// every glyph the map's labels need (the digits, '.', '%', 'µ'). Throws
// platform::UserError "Cannot draw the delay map: no usable font (<family>
// with digits and µ; install fonts-dejavu-core)" otherwise. Needs the Gui
// application.
QFont usableMapFont(const QString& family, int pixelSize);

}  // namespace delaymap
