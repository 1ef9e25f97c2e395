/*
 * Turns a failure rate into a colour by blending the two anchors around it, and tells from a
 * cell's counts whether it needs the stretched mark.
 */
#include "map/Colours.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace delaymap {

namespace {

// Anchors of the scale at equal steps of the rate, each lighter than the one
// before.
constexpr std::array<QRgb, 10> ScaleAnchors = {0x440154, 0x482878, 0x3E4A89, 0x31688E, 0x26828E,
                                               0x1F9E89, 0x35B779, 0x6DCD59, 0xB4DE2C, 0xFDE725};

}  // namespace

QColor failureColour(double rate) {
  // Ten anchors make nine steps, so a rate of 0.5 gives t = 4.5, halfway between anchors 4 and 5.
  const double t = std::clamp(std::isnan(rate) ? 0.0 : rate, 0.0, 1.0) * (ScaleAnchors.size() - 1);
  const auto i = std::min(static_cast<std::size_t>(t), ScaleAnchors.size() - 2);
  const double f = t - static_cast<double>(i);
  const QColor a(ScaleAnchors[i]);
  const QColor b(ScaleAnchors[i + 1]);
  const auto mix = [f](int x, int y) { return static_cast<int>(std::lround(x + (y - x) * f)); };
  return QColor(mix(a.red(), b.red()), mix(a.green(), b.green()), mix(a.blue(), b.blue()));
}

bool markedStretched(const TallyCell& cell) {
  // Strictly more: of 20 probes one late wait leaves the cell unmarked, two mark it.
  return cell.Total > 0 && static_cast<double>(cell.Stretched) > StretchedMarkShare * cell.Total;
}

}  // namespace delaymap
