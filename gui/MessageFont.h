#pragma once

#include <QFont>
#include <QString>
#include <optional>

namespace gui {

// The system's message font as a face name and a character height in
// pixels at 96 pixels per inch (negative, as the classic LOGFONT height).
struct MessageFontMetrics {
  QString faceName;
  int height = 0;
};

// The system's general font, converted to MessageFontMetrics; nothing when
// the system reports no usable font.
std::optional<MessageFontMetrics> systemMessageFont();

// The size a message font of this height is shown at: -0.75 × height, to the
// nearest integer, halves to even (-11 → 8, -14 → 10, -18 → 14).
int messageFontSize(int height);

// Gives the font the message font: its face and messageFontSize pixels high.
// Without metrics the face becomes "Tahoma" at the font's current size in
// points. Only the family and the size change.
void UseMessageFont(QFont& font, const std::optional<MessageFontMetrics>& metrics);
void UseMessageFont(QFont& font);

}  // namespace gui
