#pragma once

#include <QFont>
#include <QSizeF>

#include "map/MapData.h"

class QPainter;

// Painting a map on any QPainter: a widget, an image or an SVG.
namespace delaymap {

// Draws the map on a canvas of the given size, whose text follows `font`.
// Cells are the map's only rectangles (QPainter::fillRect); everything else
// is drawn as paths, lines, ellipses or text, so an SVG reader can tell the
// cells apart.
void renderDelayMap(QPainter& painter, const DelayMapData& data, QSizeF size, const QFont& font);

}  // namespace delaymap
