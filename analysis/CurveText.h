#pragma once

#include <QString>
#include <cstdint>
#include <vector>

#include "analysis/DelayAnalysis.h"
#include "analysis/KneeFit.h"

// The knee model's 50 % curve and the failures seen, as the command line's
// summaries and the delay map's headline word them. Every delay is the one
// asked for: the host adds a little to each wait.
namespace analysis {

// A delay in µs to two decimals, as the summaries write them.
QString usText(double us);

// "main50(off) = 11.02 + 1.00·max(0, 1.98 − off) µs, knee 1.98 µs (95 %:
// 1.91..2.04)", or why there is no curve.
QString kneeCurveText(const KneeFit& fit);

// The highest main delay seen failing at one off delay, and all failures
// there (stretched probes included: a read that failed with a longer wait
// than asked fails at the shorter one too).
struct OffFailures {
  int32_t offTenths = 0;
  int32_t highestFailingMainTenths = 0;
  int64_t fails = 0;
};

// One entry per off delay with a failure, off ascending.
std::vector<OffFailures> failuresByOff(const TallyTable& tally);

}  // namespace analysis
