#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>

#include "analysis/Calibration.h"

// A calibration as the analysis window's log words it, in the style of its
// delay report: µs written as the delay edits take them ("13.7µs").
namespace analysis {

// The test fill goes in at this delay (both waits) before a calibration from
// the analysis window: the main window's default, which every board this
// tool knows reads right at.
inline constexpr double CalibrationFillDelayUs = 16;

// A delay as the edits take it: at most two decimals, the user's decimal
// separator, no trailing zeros ("13.7").
QString calibrationDelayText(double us);

// The step in hand, for a progress bar: "Locating the curve", "Certifying
// at off 0µs", "Checking the recommended delay".
QString calibrationStepText(const CalibrationProgress& progress);

// The result: "Calibrated (seed 123):", a line per off delay certified ("Off 0µs: S = 13.2µs (29956
// reads, 0 failures)" or why not), the recommended delay when there is
// one, and "Probes: 2400 locating, 95868 certifying, in 8.4 s."
QStringList calibrationReportLines(const CalibrationResult& result, uint32_t seed, double seconds);

// Why a run recommended nothing, for the log and the error box, ending in
// "no profile was saved"; empty for a run that recommended.
QString calibrationFailureText(const CalibrationResult& result);

// "Stopped after 1200 probes; no profile was saved." or, before the first
// probe, "Stopped while putting in the test fill; no profile was saved."
QString calibrationStoppedText(int64_t probes, bool beforeProbes);

}  // namespace analysis
