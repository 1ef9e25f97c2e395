/*
 * Builds the fit's JSON in two stages: status and counts for every fit, then the parameters, each
 * as a band, and the table once a curve was fitted.
 */
#include "cli/CurveJson.h"

#include <QJsonArray>

namespace cli {

QJsonObject bandJson(const analysis::Band& band) {
  return {{"estimate", band.estimate}, {"low", band.low}, {"high", band.high}};
}

QJsonObject kneeCurveJson(const analysis::KneeFit& fit, const analysis::StretchedCount* leftOut) {
  QJsonObject o{{"model", "main50(off) = floor + rise * max(0, knee - off)"},
                {"status", analysis::kneeStatusName(fit.status)},
                {"probes", static_cast<qint64>(fit.probes)},
                {"fails", static_cast<qint64>(fit.fails)},
                {"cells", static_cast<qint64>(fit.cells)},
                {"confidence", fit.confidence}};
  if (leftOut) {
    o.insert("stretched_left_out", QJsonObject{{"probes", static_cast<qint64>(leftOut->probes)},
                                               {"fails", static_cast<qint64>(leftOut->fails)}});
  }
  // Without a curve the keys from floor_us on are absent, not null or zero, so a reader has to
  // look at "status" first.
  if (!fit.curveFitted()) return o;
  o.insert("floor_us", bandJson(fit.floorUs));
  o.insert("rise_per_us", bandJson(fit.risePerUs));
  o.insert("knee_us", bandJson(fit.kneeUs));
  QJsonArray table;
  for (const analysis::CurvePoint& p : fit.table) {
    table.append(
        QJsonObject{{"off_us", p.offUs}, {"main50_us", p.main50Us}, {"low_us", p.lowUs}, {"high_us", p.highUs}});
  }
  o.insert("table", table);
  o.insert("resamples_fitted", fit.resamplesFitted);
  o.insert("resamples_failed", fit.resamplesFailed);
  return o;
}

}  // namespace cli
