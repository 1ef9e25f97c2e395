#pragma once

#include <QString>

#include "map/MapData.h"

// The map's title and fit line, shared by the picture, the SVG's
// description and the window's label.
namespace delaymap {

// "Delay map: <board>, <finished>, start 128/16 µs, 102400 probes".
QString mapTitle(const DelayMapData& data);
// "Pooled fit: " + fitSummaryText of the pooled fit + "; stretched probes:
// 2311" (probes with a wait more than 1 µs late).
QString mapFitLine(const DelayMapData& data);

}  // namespace delaymap
