#pragma once

#include <QJsonObject>
#include <QString>

#include "analysis/KneeFit.h"

// The knee model's 50 % curve as analyze and calibrate show it: the same
// JSON object and the same summary line for both.
namespace cli {

// {"estimate", "low", "high"}.
QJsonObject bandJson(const analysis::Band& band);

// The fit's status and counts, the stretched probes it left out (when
// given), and, once
// fitted, A ("floor_us"), k ("rise_per_us") and r ("knee_us") with their
// bands and the table by off delay.
QJsonObject kneeCurveJson(const analysis::KneeFit& fit, const analysis::StretchedCount* leftOut);

// "main50(off) = 11.02 + 1.00·max(0, 1.98 − off) µs, knee 1.98 µs (95 %:
// 1.91..2.04)", or why there is no curve.
QString kneeCurveText(const analysis::KneeFit& fit);

// A delay in µs to two decimals, as the summaries write them.
QString usText(double us);

}  // namespace cli
