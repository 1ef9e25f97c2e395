#pragma once

#include <cstdint>

// How sure a run of reads without (or with few) failures makes us that the
// failure rate is small: the one-sided Clopper–Pearson bound, exact for a
// binomial count, so it holds however few the failures.
namespace analysis {

// The one-sided upper bound on the failure rate at the given confidence
// (0.95: a 95 % bound) after `failures` failures in `reads` reads: the
// confidence quantile of Beta(failures + 1, reads − failures); with no
// failures 1 − (1 − confidence)^(1/reads), with every read failed 1. Throws
// std::invalid_argument for reads below 1, failures outside 0..reads or a
// confidence outside (0, 1).
double clopperPearsonUpper(int64_t failures, int64_t reads, double confidence = 0.95);

// The fewest reads that, all passing, bound the failure rate at or below
// target: 29,956 for 1e-4 at 95 %. Throws std::invalid_argument for a target
// or confidence outside (0, 1).
int64_t zeroFailureReadsFor(double target, double confidence = 0.95);

// The most failures among `reads` reads whose bound still stays at or below
// target; −1 when not even a run without failures gets there.
int64_t allowedFailures(int64_t reads, double target, double confidence = 0.95);

}  // namespace analysis
