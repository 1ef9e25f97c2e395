/*
 * Words a knee fit as the formula of its 50 % curve, or as the reason there is none, and condenses
 * a tally into one failure summary per off delay.
 */
#include "analysis/CurveText.h"

#include <algorithm>
#include <map>

namespace analysis {

QString usText(double us) { return QString::number(us, 'f', 2); }

QString kneeCurveText(const KneeFit& fit) {
  if (!fit.curveFitted()) {
    return QString("no 50 % curve (") + kneeStatusName(fit.status) + ", " + QString::number(fit.probes) + " probes, " +
           QString::number(fit.fails) + " failed)";
  }
  // Three significant digits without trailing zeros: 0.95 gives 95, 0.999 gives 99.9.
  const QString percent = QString::number(fit.confidence * 100, 'g', 3);
  QString text = "main50(off) = " + usText(fit.floorUs.estimate) + " + " + usText(fit.risePerUs.estimate) +
                 "\u00B7max(0, " + usText(fit.kneeUs.estimate) + " \u2212 off) \u00B5s, knee " +
                 usText(fit.kneeUs.estimate) + " \u00B5s (" + percent + " %: " + usText(fit.kneeUs.low) + ".." +
                 usText(fit.kneeUs.high) + ")";
  if (fit.status == KneeStatus::UnsteadyBands) text += "; the bands are unsteady and understate the doubt";
  return text;
}

std::vector<OffFailures> failuresByOff(const TallyTable& tally) {
  std::map<int32_t, OffFailures> byOff;
  tally.forEachVisited([&](int32_t main, int32_t off, const TallyCell& c) {
    // Leaving before byOff[off] creates an entry keeps off delays that only passed out of the
    // list.
    if (c.Fails == 0) return;
    OffFailures& f = byOff[off];
    f.offTenths = off;
    f.highestFailingMainTenths = std::max(f.highestFailingMainTenths, main);
    f.fails += c.Fails;
  });
  // The map is ordered by its key, the off delay, so a plain copy gives the ascending order
  // callers are promised.
  std::vector<OffFailures> list;
  for (const auto& entry : byOff) list.push_back(entry.second);
  return list;
}

}  // namespace analysis
