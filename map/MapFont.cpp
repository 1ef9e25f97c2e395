#include "map/MapFont.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>

#include "platform/UserError.h"

namespace delaymap {

QFont usableMapFont(const QString& family, int pixelSize) {
  QFont font(family);
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(pixelSize);
  // Qt quietly substitutes another family for one it lacks; only the one
  // asked for is known to hold the glyphs below.
  bool usable = QFontDatabase::hasFamily(family) && QFontInfo(font).family().compare(family, Qt::CaseInsensitive) == 0;
  const QFontMetricsF metrics(font);
  for (const QChar c : QStringLiteral("0123456789.%\u00B5")) usable = usable && metrics.inFont(c);
  if (!usable) {
    throw platform::UserError(
        QStringLiteral(
            "Cannot draw the delay map: no usable font (%1 with digits and \u00B5; install fonts-dejavu-core)")
            .arg(family));
  }
  return font;
}

}  // namespace delaymap
