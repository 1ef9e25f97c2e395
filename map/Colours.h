#pragma once

#include <QColor>

#include "map/MapData.h"

// The map's colour scale of the failure rate, and when a cell is marked.
namespace delaymap {

// The failure rate's colour, 0 (never failed) to 1 (always failed): dark
// blue-violet through teal and green to yellow, steadily lighter, so the
// order survives grey-scale printing and the common colour blindnesses.
// Rates outside 0..1 are clamped.
QColor failureColour(double rate);

// A cell is marked as stretched when more than this share of its probes had
// a wait that ended late.
inline constexpr double StretchedMarkShare = 0.05;
bool markedStretched(const TallyCell& cell);

}  // namespace delaymap
