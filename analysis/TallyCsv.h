#pragma once

#include <QByteArray>

#include "analysis/DelayAnalysis.h"

// The tally as comma-separated text, for spreadsheets and scripts: the one
// form both the map window's Save… and the command line's --csv write.
namespace analysis {

inline constexpr char TallyCsvHeader[] = "main_us,off_us,fails,total,failure_percent,stretched";

// The header line, then one line per visited cell, rows ascending and cells
// ascending within a row:
//   12.8,0.5,3,32,9.38,1
// Delays in µs and the failure rate in percent (rounded to two decimals,
// halves to even, as in the report) are written with '.' whatever the
// locale, without digit grouping; lines end with "\n".
QByteArray tallyCsv(const TallyTable& tally);

}  // namespace analysis
