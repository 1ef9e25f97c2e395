#pragma once

#include <QByteArray>
#include <QFont>
#include <QSize>
#include <QString>
#include <initializer_list>
#include <optional>

#include "map/MapData.h"

// The map as PNG and SVG bytes, and saving it (or its tally) by file name.
namespace delaymap {

// The font and size maps are saved with.
inline constexpr QSize MapFileSize{1200, 760};
// MapFontFamily at 14 pixels, by usableMapFont: throws platform::UserError
// when it is missing.
QFont mapFileFont();

QByteArray delayMapPng(const DelayMapData& data, QSize size = MapFileSize);
QByteArray delayMapSvg(const DelayMapData& data, QSize size = MapFileSize);

// --- Saving --------------------------------------------------------------------

enum class MapFormat { Png, Svg, Csv };

// The format a file name's extension asks for (.png, .svg, .csv, any case).
std::optional<MapFormat> mapFormatOf(const QString& path);

// The format of path by mapFormatOf, which must be one of `allowed`: the one
// rule every caller saving a map checks names by. Throws platform::UserError
// ("Cannot save the delay map as <path>: the file name must end in .png or
// .svg") for another extension or none.
MapFormat requireMapFormat(const QString& path, std::initializer_list<MapFormat> allowed);

// Writes the map as PNG or SVG, or the tally as CSV (tallyCsv), by the
// extension of path, which must be one of `allowed` (requireMapFormat). The file appears under
// its name only when complete. Throws platform::UserError for another
// extension and when the file cannot be written.
void saveDelayMap(const QString& path, const DelayMapData& data,
                  std::initializer_list<MapFormat> allowed = {MapFormat::Png, MapFormat::Svg, MapFormat::Csv});

}  // namespace delaymap
