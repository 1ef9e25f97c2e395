// The one-sided Clopper–Pearson bound against tabulated values, and the
// reads a run without failures needs.
#include <gtest/gtest.h>

#include <stdexcept>

#include "analysis/ClopperPearson.h"

namespace {

using analysis::allowedFailures;
using analysis::clopperPearsonUpper;
using analysis::zeroFailureReadsFor;

// The upper end of python3-statsmodels 0.13.5's
// proportion_confint(x, n, alpha=0.10, method='beta'): the two-sided 90 %
// interval's upper end is the one-sided 95 % bound.
TEST(ClopperPearson, MatchesTabulatedUpperBounds) {
  const struct {
    int64_t failures, reads;
    double bound;
  } cases[] = {
      {0, 10, 0.2588655508930523},
      {1, 10, 0.39416330243650477},
      {0, 29956, 9.999941531978724e-05},
      {3, 1000, 0.00773524471847946},
      {2, 50000, 0.00012591046346063314},
      {7, 200, 0.06473252213684853},
      {10, 10, 1.0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(clopperPearsonUpper(c.failures, c.reads), c.bound, 1e-9 * c.bound) << c.failures << " of " << c.reads;
  }
}

TEST(ClopperPearson, ZeroFailureReadsAreTheFewestThatReachTheTarget) {
  EXPECT_EQ(zeroFailureReadsFor(1e-4), 29'956);
  EXPECT_EQ(zeroFailureReadsFor(1e-3), 2'995);
  // 99 %: ln 0.01 / ln(1 − 1e-3) = 4602.8…
  EXPECT_EQ(zeroFailureReadsFor(1e-3, 0.99), 4'603);
  for (const double target : {1e-2, 1e-4, 1e-6}) {
    const int64_t n = zeroFailureReadsFor(target);
    EXPECT_LE(clopperPearsonUpper(0, n), target);
    EXPECT_GT(clopperPearsonUpper(0, n - 1), target);
  }
}

TEST(ClopperPearson, AllowedFailuresKeepTheBoundAtTheTarget) {
  EXPECT_EQ(allowedFailures(29'956, 1e-4), 0);
  EXPECT_EQ(allowedFailures(29'955, 1e-4), -1);
  // 2 failures bound the rate at 1.26e-4 (above), 1 at 9.49e-5.
  EXPECT_EQ(allowedFailures(50'000, 1e-4), 1);
}

TEST(ClopperPearson, RefusesCountsThatAreNoBinomialOutcome) {
  EXPECT_THROW(clopperPearsonUpper(0, 0), std::invalid_argument);
  EXPECT_THROW(clopperPearsonUpper(11, 10), std::invalid_argument);
  EXPECT_THROW(clopperPearsonUpper(-1, 10), std::invalid_argument);
  EXPECT_THROW(clopperPearsonUpper(0, 10, 1.0), std::invalid_argument);
  EXPECT_THROW(zeroFailureReadsFor(0), std::invalid_argument);
}

}  // namespace
