// The knee model's fit: its figures against an independent fit, the knee by
// profile likelihood, the data it refuses, and the cells a tally gives it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "analysis/DelayAnalysis.h"
#include "analysis/KneeFit.h"

namespace {

using analysis::Cell;
using analysis::KneeStatus;

// A hand-made tally: three main delays at each of five off delays around a
// curve with its knee near 1.2 µs.
const std::vector<Cell> Tally{
    {12.4, 0, 17, 20},  {12.8, 0, 20, 40}, {13.2, 0, 2, 40},  {11.9, 0.5, 25, 40}, {12.2, 0.5, 9, 20},
    {12.5, 0.5, 4, 30}, {10.9, 1, 28, 30}, {11.3, 1, 9, 30},  {11.7, 1, 3, 30},    {10.6, 2, 18, 20},
    {11.0, 2, 7, 20},   {11.4, 2, 3, 20},  {10.6, 4, 29, 30}, {11.0, 4, 14, 30},   {11.4, 4, 4, 20},
};

// The reference, computed with python3-statsmodels 0.13.5 and scipy:
//   X = [1, main, max(0, r - off)]
//   fit(r) = sm.GLM(column_stack([fails, total - fails]), X, family=Binomial()).fit(tol=1e-13)
//   ll(r) = sum(fails*eta - total*logaddexp(0, eta))   # eta = X @ fit(r).params
//   grid: four points per gap between the off delays (0 left out)
//   r = minimize_scalar(-ll, bounds=(grid neighbours of the best), method='bounded', xatol=1e-10).x
TEST(KneeFit, AgreesWithAnIndependentFitAtAFixedKnee) {
  const analysis::FixedKneeFit fit = analysis::fitAtKnee(Tally, 1.0);
  ASSERT_TRUE(fit.converged);
  EXPECT_NEAR(fit.curve.a, 51.35848367301665, 1e-6);
  EXPECT_NEAR(fit.curve.b, -4.619309304543789, 1e-6);
  EXPECT_NEAR(fit.curve.c, 7.783327006734644, 1e-6);
  EXPECT_NEAR(fit.logLikelihood, -209.22012136348775, 1e-6);
}

TEST(KneeFit, ChoosesTheKneeOfHighestProfileLikelihood) {
  const analysis::KneeFit fit = analysis::fitKnee(Tally);
  ASSERT_EQ(fit.status, KneeStatus::Ok) << analysis::kneeStatusName(fit.status);
  EXPECT_NEAR(fit.curve.kneeUs, 1.1613370500076141, 1e-6);
  EXPECT_NEAR(fit.curve.a, 56.893923545842675, 1e-5);
  EXPECT_NEAR(fit.curve.b, -5.167414177213546, 1e-6);
  EXPECT_NEAR(fit.curve.c, 7.8956698764332875, 1e-6);
  EXPECT_NEAR(fit.logLikelihood, -202.38518061510203, 1e-6);
  EXPECT_EQ(fit.probes, 420);
  EXPECT_EQ(fit.fails, 192);

  // main50 = A + k·max(0, r − off), each band around its estimate.
  EXPECT_NEAR(fit.main50(0), fit.curve.floorUs() + fit.curve.risePerUs() * fit.curve.kneeUs, 1e-12);
  EXPECT_DOUBLE_EQ(fit.main50(2), fit.main50(4));
  for (const analysis::Band& b : {fit.floorUs, fit.risePerUs, fit.kneeUs}) {
    EXPECT_LT(b.low, b.estimate);
    EXPECT_GT(b.high, b.estimate);
  }
  ASSERT_EQ(fit.table.size(), 5u);  // one row per observed off delay
  for (const analysis::CurvePoint& p : fit.table) {
    EXPECT_DOUBLE_EQ(p.main50Us, fit.main50(p.offUs));
    EXPECT_LT(p.lowUs, p.main50Us);
    EXPECT_GT(p.highUs, p.main50Us);
  }
  EXPECT_EQ(fit.resamplesFitted + fit.resamplesFailed, 200);

  // The same seed gives the same bands; another gives others.
  const analysis::KneeFit again = analysis::fitKnee(Tally);
  EXPECT_EQ(again.kneeUs.low, fit.kneeUs.low);
  analysis::KneeFitSettings other;
  other.seed = 2;
  EXPECT_NE(analysis::fitKnee(Tally, other).kneeUs.low, fit.kneeUs.low);
}

// A staircase's tally: hundreds of off delays, most far above the knee. The
// knee is looked for coarse to fine and the resamples' search is narrowed
// where the profile leaves no doubt; the fit must still find the curve the
// counts were drawn from and bands that hold it.
TEST(KneeFit, FindsTheCurveAmongHundredsOfOffDelays) {
  std::mt19937_64 random(3);
  std::vector<Cell> cells;
  for (int off = 0; off <= 300; ++off) {
    const double fifty = 11.0 + std::max(0.0, 2.0 - off / 10.0);
    const int64_t total = off <= 30 ? 60 : 8;
    for (int step = -6; step <= 6; ++step) {
      const double main = std::round((fifty + step * 0.1) * 10) / 10;
      std::binomial_distribution<int64_t> draw(total, 1.0 / (1.0 + std::exp(8 * (main - fifty))));
      cells.push_back({main, off / 10.0, draw(random), total});
    }
  }
  const analysis::KneeFit fit = analysis::fitKnee(cells);
  ASSERT_EQ(fit.status, KneeStatus::Ok) << analysis::kneeStatusName(fit.status);
  EXPECT_EQ(fit.resamplesFitted, 200);
  EXPECT_NEAR(fit.kneeUs.estimate, 2.0, 0.05);
  EXPECT_NEAR(fit.floorUs.estimate, 11.0, 0.02);
  EXPECT_NEAR(fit.risePerUs.estimate, 1.0, 0.05);
  const auto holds = [](const analysis::Band& b, double truth) { return b.low <= truth && truth <= b.high; };
  EXPECT_TRUE(holds(fit.kneeUs, 2.0)) << fit.kneeUs.low << ".." << fit.kneeUs.high;
  EXPECT_TRUE(holds(fit.floorUs, 11.0)) << fit.floorUs.low << ".." << fit.floorUs.high;
  EXPECT_TRUE(holds(fit.risePerUs, 1.0)) << fit.risePerUs.low << ".." << fit.risePerUs.high;
  // The knee's band is not the width of one gap between off delays: the
  // resamples found their own knees, not the grid's.
  EXPECT_GT(fit.kneeUs.high - fit.kneeUs.low, 0.002);
}

TEST(KneeFit, RefusesDataWithoutAFiniteBestCurve) {
  const struct {
    const char* what;
    std::vector<Cell> cells;
    KneeStatus status;
  } cases[] = {
      {"three cells", {{10, 0, 3, 10}, {11, 0, 1, 10}, {12, 1, 0, 10}}, KneeStatus::NotEnoughData},
      {"one off delay", {{10, 1, 8, 10}, {11, 1, 5, 10}, {12, 1, 1, 10}, {13, 1, 0, 10}}, KneeStatus::NotEnoughData},
      {"no failure", {{10, 0, 0, 10}, {11, 0, 0, 10}, {10, 1, 0, 10}, {11, 1, 0, 10}}, KneeStatus::NotEnoughData},
      {"every failure below every pass",
       {{10, 0, 10, 10}, {11, 0, 0, 10}, {10, 1, 10, 10}, {11, 1, 0, 10}, {12, 2, 0, 10}},
       KneeStatus::NotEnoughData},
      // Separated only once the off delay is taken into account: at off 0
      // everything fails, at off 1 and 2 everything passes above 10 µs.
      {"separated by the knee term",
       {{10, 0, 10, 10}, {11, 0, 10, 10}, {12, 0, 10, 10}, {10, 1, 5, 10}, {11, 1, 0, 10}, {10.5, 2, 0, 10}},
       KneeStatus::NotEnoughData},
      {"failures rising with the main delay",
       {{10, 0, 1, 20}, {11, 0, 6, 20}, {12, 0, 15, 20}, {10, 2, 2, 20}, {11, 2, 9, 20}, {12, 2, 17, 20}},
       KneeStatus::NoFallingBoundary},
  };
  for (const auto& c : cases) {
    const analysis::KneeFit fit = analysis::fitKnee(c.cells);
    EXPECT_EQ(fit.status, c.status) << c.what << ": " << analysis::kneeStatusName(fit.status);
    EXPECT_FALSE(fit.curveFitted()) << c.what;
  }
  EXPECT_STREQ(analysis::kneeStatusName(KneeStatus::NotEnoughData), "not enough data");
}

TEST(KneeFit, CellsFromATallyLeaveStretchedProbesOut) {
  analysis::TallyTable tally;
  // main 11.0 µs, off 0.5 µs: 2 plain failures, 3 plain passes, a stretched
  // failure and a stretched pass.
  for (int i = 0; i < 2; ++i) tally.record(110, 5, true);
  for (int i = 0; i < 3; ++i) tally.record(110, 5, false);
  tally.record(110, 5, true, true);
  tally.record(110, 5, false, true);
  // main 12.0 µs, off 0: stretched probes only.
  tally.record(120, 0, true, true);
  tally.record(120, 0, false, true);
  tally.record(130, 20, false);

  const analysis::TallyCell cell = tally.at(110, 5);
  EXPECT_EQ(cell.Fails, 3);
  EXPECT_EQ(cell.Total, 7);
  EXPECT_EQ(cell.Stretched, 2);
  EXPECT_EQ(cell.StretchedFails, 1);

  const analysis::TallyCells cells = analysis::cellsFromTally(tally);
  ASSERT_EQ(cells.cells.size(), 2u);
  EXPECT_DOUBLE_EQ(cells.cells[0].mainUs, 11.0);
  EXPECT_DOUBLE_EQ(cells.cells[0].offUs, 0.5);
  EXPECT_EQ(cells.cells[0].fails, 2);
  EXPECT_EQ(cells.cells[0].total, 5);
  EXPECT_DOUBLE_EQ(cells.cells[1].mainUs, 13.0);
  EXPECT_EQ(cells.cells[1].total, 1);
  EXPECT_EQ(cells.stretched.probes, 4);
  EXPECT_EQ(cells.stretched.fails, 2);
}

}  // namespace
