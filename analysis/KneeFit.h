#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "analysis/DelayAnalysis.h"

// Where reads start to fail over both delays at once. The failure rate is a
// logistic curve in the main delay whose 50 % point rises in a straight line
// as the off delay drops below a knee r:
//
//   logit p = a + b·main + c·max(0, r − off)
//   main50(off) = A + k·max(0, r − off),  A = −a/b,  k = −c/b
//
// a, b, c by maximum likelihood on binomial counts, r by the profile
// likelihood; 95 % bands by a parametric bootstrap.
namespace analysis {

// Fails of total probes at one delay pair, none of them stretched.
struct Cell {
  double mainUs = 0;
  double offUs = 0;
  int64_t fails = 0;
  int64_t total = 0;
};

// Probes left out because a wait ended late (so the pair they are tallied at
// is not the one they tested), and how many of them failed.
struct StretchedCount {
  int64_t probes = 0;
  int64_t fails = 0;
};

struct TallyCells {
  std::vector<Cell> cells;  // visited pairs with at least one unstretched probe, as forEachVisited orders them
  StretchedCount stretched;
};

// The analysis tally as cells for the fit, stretched probes counted apart.
TallyCells cellsFromTally(const analysis::TallyTable& tally);

// One curve of the model.
struct KneeCurve {
  double a = 0;
  double b = 0;  // per µs of main delay; negative when failures fall as it grows
  double c = 0;  // per µs of off delay below the knee
  double kneeUs = 0;

  double floorUs() const { return -a / b; }    // A: main50 from the knee on
  double risePerUs() const { return -c / b; }  // k: how much main50 rises per µs the off delay drops below the knee
  double main50(double offUs) const;
  double failureRate(double mainUs, double offUs) const;
};

// The fit with the knee held fixed.
struct FixedKneeFit {
  bool converged = false;  // false: no finite maximum (the outcomes separate) or a singular design
  KneeCurve curve;
  // Where the iteration got to, also when it did not converge: a fit whose
  // outcomes separate still shows how high its likelihood climbs.
  double logLikelihood = 0;
};

// Newton's method with step halving on the log-likelihood; cells with total 0
// are ignored. start, when given, is where the iteration begins (its kneeUs
// is ignored).
FixedKneeFit fitAtKnee(std::span<const Cell> cells, double kneeUs, const KneeCurve* start = nullptr);

enum class KneeStatus {
  Ok,
  // Fewer than four cells or two off delays, no failure or no pass, or the
  // outcomes separate (the curve could be made arbitrarily steep).
  NotEnoughData,
  // The fitted failure rate does not fall as the main delay grows.
  NoFallingBoundary,
  // The curve fits, but more than MaxFailedResampleShare of the bootstrap
  // resamples did not: the bands understate the uncertainty.
  UnsteadyBands,
};

// "ok", "not enough data", "no falling boundary", "unsteady bands".
const char* kneeStatusName(KneeStatus status);

inline constexpr double MaxFailedResampleShare = 0.05;

struct Band {
  double estimate = 0;
  double low = 0;
  double high = 0;
};

struct CurvePoint {
  double offUs = 0;
  double main50Us = 0;
  double lowUs = 0;
  double highUs = 0;
};

struct KneeFitSettings {
  int resamples = 200;
  uint64_t seed = 1;
  double confidence = 0.95;  // two-sided, of the bands
  // The off delays of the table; empty: the observed ones.
  std::vector<double> tableOffUs;
};

struct KneeFit {
  KneeStatus status = KneeStatus::NotEnoughData;
  int64_t probes = 0;
  int64_t fails = 0;
  int64_t cells = 0;
  double confidence = 0.95;

  // The rest only when curveFitted().
  KneeCurve curve;
  double logLikelihood = 0;
  Band floorUs;    // A
  Band risePerUs;  // k
  Band kneeUs;     // r
  std::vector<CurvePoint> table;
  int resamplesFitted = 0;
  int resamplesFailed = 0;
  // (A, k, r) of every resample that fitted, for bands at further off delays.
  std::vector<KneeCurve> resampleCurves;

  bool curveFitted() const noexcept { return status == KneeStatus::Ok || status == KneeStatus::UnsteadyBands; }
  double main50(double offUs) const { return curve.main50(offUs); }
  // main50 at offUs with its band from the resamples.
  CurvePoint at(double offUs) const;
};

// The knee by profile likelihood: the fixed-knee fit on a grid of four points
// per gap between adjacent observed off delays (the lowest excluded, where
// the knee term vanishes), then a golden-section search between the best
// point's neighbours. Deterministic for given cells and settings.
KneeFit fitKnee(std::span<const Cell> cells, const KneeFitSettings& settings = {});

}  // namespace analysis
