#pragma once

#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <span>
#include <vector>

#include "analysis/DelayAnalysis.h"

// Where reads start to fail: a logistic curve of the failure rate against
// the main delay, fitted by maximum likelihood to the tally's binomial counts
// (Fails of Total per cell, stretched probes left out), per off-delay column
// and pooled over columns.
namespace analysis {

// A column is fitted only with at least this many probes, and at least
// MinFitOutcomes fails and as many passes: fewer leave the curve to chance.
inline constexpr int64_t MinFitProbes = 50;
inline constexpr int64_t MinFitOutcomes = 5;
// The failure rate the margin figure is read at: 0.1 %.
inline constexpr double MarginFailureRate = 0.001;

// Fails of total probes at one main delay.
struct BinomialCount {
  double mainUs = 0;
  int64_t fails = 0;
  int64_t total = 0;
};

struct BoundaryFit {
  enum class Status {
    Fitted,
    // Too few probes, all passed or all failed, all at one main delay, or the
    // passes and fails do not overlap (the curve could be made arbitrarily
    // steep).
    NotEnoughData,
    // The fitted failure rate does not fall as the main delay grows.
    NoFallingBoundary,
  };
  Status status = Status::NotEnoughData;
  int64_t probes = 0;
  int64_t fails = 0;

  // The rest only when Fitted. log(p / (1 - p)) = intercept + slope × main µs.
  double intercept = 0;
  double slope = 0;
  double fiftyUs = 0;     // the main delay with a fitted failure rate of 50 %
  double fiftyLowUs = 0;  // its 95 % confidence interval (delta method)
  double fiftyHighUs = 0;
  double marginUs = 0;  // from here on the fitted failure rate is below 0.1 %

  bool fitted() const noexcept { return status == Status::Fitted; }
};

// The curve through the counts by Newton's method on the log-likelihood
// (iteratively reweighted least squares). Counts with total 0 are ignored.
BoundaryFit fitLogistic(std::span<const BinomialCount> counts);

struct ColumnFit {
  int32_t offTenths = 0;
  BoundaryFit fit;
};

struct BoundaryFits {
  BoundaryFit pooled;              // every visited cell, whatever its off delay
  std::vector<ColumnFit> columns;  // the off delays with at least MinFitProbes probes, ascending
};

// The fit over every visited cell with an off delay of at least minOffTenths.
BoundaryFit fitPooled(const TallyTable& tally, int32_t minOffTenths = 0);

BoundaryFits fitBoundary(const TallyTable& tally);

// "50 % failure at 10.91 µs (95 % CI 10.90 to 10.92 µs), below 0.1 % from
// 11.83 µs", numbers with the default locale's decimal separator; or the
// reason there is no curve, by the one name of its status: "not enough
// data", "no falling boundary".
QString fitSummaryText(const BoundaryFit& fit);

// For the command line's JSON: {"pooled": {...}, "columns": [{"off_us": ...,
// ...}]}. Each fit carries "status" ("fitted", "not enough data", "no falling
// boundary"), "probes" and "fails", and when fitted "fifty_us",
// "fifty_ci95_us" [low, high], "margin_us" (0.1 %), "intercept" and "slope".
// No NaN or infinity ever appears.
QJsonObject fitJson(const BoundaryFits& fits);

}  // namespace analysis
