#include "gui/MessageFont.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <cmath>
#include <cstdlib>

#include "platform/TextForms.h"

namespace gui {
namespace {

// Pixels at 96 pixels per inch for a font given in points or pixels.
int pixelHeightAt96(const QFont& font) {
  if (font.pixelSize() > 0) return font.pixelSize();
  return static_cast<int>(platform::roundHalfEven(static_cast<long double>(font.pointSizeF()) * 96 / 72));
}

int pointSize(const QFont& font) {
  if (font.pointSizeF() > 0)
    return static_cast<int>(platform::roundHalfEven(static_cast<long double>(font.pointSizeF())));
  return static_cast<int>(platform::roundHalfEven(static_cast<long double>(font.pixelSize()) * 72 / 96));
}

}  // namespace

std::optional<MessageFontMetrics> systemMessageFont() {
  const QFont general = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  const QString family = general.family();
  const int pixels = pixelHeightAt96(general);
  if (family.isEmpty() || pixels <= 0) return std::nullopt;
  return MessageFontMetrics{family.left(32), -pixels};
}

int messageFontSize(int height) { return static_cast<int>(platform::roundHalfEven(-0.75L * height)); }

void UseMessageFont(QFont& font, const std::optional<MessageFontMetrics>& metrics) {
  int size = 0;
  if (metrics) {
    size = messageFontSize(metrics->height);
    font.setFamily(metrics->faceName);
  } else {
    size = std::abs(pointSize(font));
    font.setFamily(QStringLiteral("Tahoma"));
  }
  // At 72 pixels per inch a point is a pixel: the font is `size` pixels high.
  if (size > 0) font.setPixelSize(size);
}

void UseMessageFont(QFont& font) { UseMessageFont(font, systemMessageFont()); }

}  // namespace gui
