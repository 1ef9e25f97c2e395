/*
 * Turns a delay map into the bytes of a PNG, SVG or CSV file and saves them. saveDelayMap settles
 * the format from the file name before it makes any bytes, so a refused name costs no drawing and
 * leaves the disk alone. Both image makers hand renderDelayMap the same font and differ just in
 * the device under the painter; the CSV path draws nothing.
 */
#include "map/MapFiles.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QSvgGenerator>
#include <algorithm>
#include <span>

#include "analysis/TallyCsv.h"
#include "map/MapFont.h"
#include "map/MapPainter.h"
#include "map/MapTexts.h"
#include "platform/Files.h"
#include "platform/UserError.h"

namespace delaymap {

QFont mapFileFont() { return usableMapFont(QString::fromLatin1(MapFontFamily), 14); }

QByteArray delayMapPng(const DelayMapData& data, QSize size) {
  // The image starts with undefined pixels; renderDelayMap paints its background over the whole
  // canvas first, which makes a fill here needless.
  QImage image(size, QImage::Format_RGB32);
  {
    QPainter painter(&image);
    renderDelayMap(painter, data, size, mapFileFont());
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "PNG")) throw platform::UserError(QStringLiteral("Cannot encode the delay map as PNG"));
  return bytes;
}

QByteArray delayMapSvg(const DelayMapData& data, QSize size) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QSvgGenerator generator;
  generator.setOutputDevice(&buffer);
  generator.setSize(size);
  generator.setViewBox(QRect(QPoint(0, 0), size));
  // Pixels of a 96 dpi screen, so the file opens at the size it was drawn for.
  generator.setResolution(96);
  generator.setTitle(QStringLiteral("Delay map"));
  generator.setDescription(mapTitle(data) + u'\n' + mapHeadlines(data).join(u'\n'));
  {
    // The generator finishes the document when painting ends, so the painter must be gone before
    // bytes is returned.
    QPainter painter(&generator);
    renderDelayMap(painter, data, size, mapFileFont());
  }
  return bytes;
}

// --- Saving --------------------------------------------------------------------

std::optional<MapFormat> mapFormatOf(const QString& path) {
  // suffix() takes what follows the last dot: "run.svg.PNG" asks for PNG, and a name without a dot
  // gives an empty suffix, hence no format.
  const QString suffix = QFileInfo(path).suffix().toLower();
  if (suffix == u"png") return MapFormat::Png;
  if (suffix == u"svg") return MapFormat::Svg;
  if (suffix == u"csv") return MapFormat::Csv;
  return std::nullopt;
}

MapFormat requireMapFormat(const QString& path, std::initializer_list<MapFormat> allowed) {
  const std::optional<MapFormat> format = mapFormatOf(path);
  if (format && std::find(allowed.begin(), allowed.end(), *format) != allowed.end()) return *format;
  QStringList endings;
  for (const MapFormat f : allowed) {
    endings << (f == MapFormat::Png   ? QStringLiteral(".png")
                : f == MapFormat::Svg ? QStringLiteral(".svg")
                                      : QStringLiteral(".csv"));
  }
  // Three formats read ".png, .svg or .csv", one reads ".png" alone, and value(0) keeps an empty
  // list from being indexed out of range.
  const QString list = endings.size() > 1 ? endings.mid(0, endings.size() - 1).join(QStringLiteral(", ")) +
                                                QStringLiteral(" or ") + endings.back()
                                          : endings.value(0);
  throw platform::UserError(
      QStringLiteral("Cannot save the delay map as %1: the file name must end in %2").arg(path, list));
}

void saveDelayMap(const QString& path, const DelayMapData& data, std::initializer_list<MapFormat> allowed) {
  const MapFormat format = requireMapFormat(path, allowed);
  QByteArray bytes;
  switch (format) {
    case MapFormat::Png:
      bytes = delayMapPng(data);
      break;
    case MapFormat::Svg:
      bytes = delayMapSvg(data);
      break;
    case MapFormat::Csv:
      bytes = tallyCsv(data.tally);
      break;
  }
  platform::saveFile(path, std::span(reinterpret_cast<const uint8_t*>(bytes.constData()), bytes.size()));
}

}  // namespace delaymap
