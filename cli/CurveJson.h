#pragma once

#include <QJsonObject>
#include <QString>

#include "analysis/CurveText.h"
#include "analysis/KneeFit.h"

// The knee model's 50 % curve as analyze and calibrate show it: the same
// JSON object for both.
namespace cli {

// {"estimate", "low", "high"}.
QJsonObject bandJson(const analysis::Band& band);

// The fit's status and counts, the stretched probes it left out (when
// given), and, once
// fitted, A ("floor_us"), k ("rise_per_us") and r ("knee_us") with their
// bands and the table by off delay.
QJsonObject kneeCurveJson(const analysis::KneeFit& fit, const analysis::StretchedCount* leftOut);

// The curve's summary line and a delay's text are analysis::kneeCurveText
// and analysis::usText.
using analysis::kneeCurveText;
using analysis::usText;

}  // namespace cli
