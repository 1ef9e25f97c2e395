#include "analysis/ClopperPearson.h"

#include <gsl/gsl_sf_gamma.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace analysis {
namespace {

void checkConfidence(double confidence) {
  if (!(confidence > 0 && confidence < 1)) throw std::invalid_argument("confidence must lie strictly between 0 and 1");
}

// P(X ≤ failures) for X ~ Binomial(reads, rate), 0 < rate < 1.
double binomialAtMost(int64_t failures, int64_t reads, double rate) {
  const double logRate = std::log(rate);
  const double logRest = std::log1p(-rate);
  const auto n = static_cast<unsigned int>(reads);
  double sum = 0;
  for (int64_t i = 0; i <= failures; ++i) {
    const auto k = static_cast<unsigned int>(i);
    sum +=
        std::exp(gsl_sf_lnchoose(n, k) + static_cast<double>(i) * logRate + static_cast<double>(reads - i) * logRest);
  }
  return std::min(sum, 1.0);
}

}  // namespace

double clopperPearsonUpper(int64_t failures, int64_t reads, double confidence) {
  checkConfidence(confidence);
  if (reads < 1) throw std::invalid_argument("a confidence bound needs at least one read");
  if (reads > std::numeric_limits<unsigned int>::max()) throw std::invalid_argument("too many reads for a bound");
  if (failures < 0 || failures > reads) throw std::invalid_argument("failures must lie between 0 and the reads");
  if (failures == reads) return 1.0;
  // The closed form, exact to the last digit where the sum would only be
  // bisected to 1e-15.
  if (failures == 0) return -std::expm1(std::log(1.0 - confidence) / static_cast<double>(reads));
  // The Beta quantile is the failure rate at which x or fewer failures in n
  // reads have probability 1 − confidence. The binomial sum is taken term by
  // term in logarithms, which neither under- nor overflows; GSL's own Beta
  // inverse gives up on some small counts (x = 1, n = 10 among them) and its
  // incomplete Beta function reports underflow as an error for the extreme
  // rates the bisection passes through. The sum falls as the rate grows, so
  // halving the bracket always gets there.
  const double alpha = 1.0 - confidence;
  double low = 0, high = 1;
  for (int step = 0; step < 200 && high - low > 1e-15 * high; ++step) {
    const double middle = 0.5 * (low + high);
    (binomialAtMost(failures, reads, middle) > alpha ? low : high) = middle;
  }
  return 0.5 * (low + high);
}

int64_t zeroFailureReadsFor(double target, double confidence) {
  checkConfidence(confidence);
  if (!(target > 0 && target < 1))
    throw std::invalid_argument("the target failure rate must lie strictly between 0 and 1");
  // 1 − α^(1/n) ≤ target  ⇔  n ≥ ln α / ln(1 − target); the quotient is
  // rounded up, then corrected by one either way against the bound itself
  // so a quotient a hair off an integer cannot move the answer.
  auto n = static_cast<int64_t>(std::ceil(std::log(1.0 - confidence) / std::log1p(-target)));
  if (n < 1) n = 1;
  while (n > 1 && clopperPearsonUpper(0, n - 1, confidence) <= target) --n;
  while (clopperPearsonUpper(0, n, confidence) > target) ++n;
  return n;
}

int64_t allowedFailures(int64_t reads, double target, double confidence) {
  int64_t failures = -1;
  while (failures + 1 <= reads && clopperPearsonUpper(failures + 1, reads, confidence) <= target) ++failures;
  return failures;
}

}  // namespace analysis
