#include "analysis/KneeFit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <random>

namespace analysis {
namespace {

constexpr int MaxIterations = 100;
constexpr double Inf = std::numeric_limits<double>::infinity();
// How closely the golden section pins the knee: the fit's own finely, each
// resample's only as well as a band needs.
constexpr double KneeToleranceUs = 1e-7;
constexpr double ResampleKneeToleranceUs = 1e-4;
// Grids longer than this are scanned coarse to fine.
constexpr std::size_t CoarseFromGridPoints = 64;
// How far below its top the fit's profile log-likelihood may lie where a
// resample's knee is looked for: a likelihood ratio of e^12.
constexpr double SupportDrop = 12;

double logistic(double x) {
  if (x >= 0) return 1.0 / (1.0 + std::exp(-x));
  const double e = std::exp(x);
  return e / (1.0 + e);
}

// A cell as the iteration sees it: main delay taken from the mean so the
// intercept and the slope stay nearly independent, knee term worked out.
struct Row {
  double z;
  double h;
  double fails;
  double total;
};

using Vec3 = std::array<double, 3>;

// Solves m x = g for a symmetric positive definite m by Cholesky; false when
// m is not (a design without spread in one of the terms).
bool solve(std::array<Vec3, 3> m, const Vec3& g, Vec3& x) {
  for (int j = 0; j < 3; ++j) {
    double d = m[j][j];
    for (int k = 0; k < j; ++k) d -= m[j][k] * m[j][k];
    if (!(d > 1e-12 * (1 + std::abs(m[j][j])))) return false;
    m[j][j] = std::sqrt(d);
    for (int i = j + 1; i < 3; ++i) {
      double s = m[i][j];
      for (int k = 0; k < j; ++k) s -= m[i][k] * m[j][k];
      m[i][j] = s / m[j][j];
    }
  }
  Vec3 y{};
  for (int i = 0; i < 3; ++i) {
    double s = g[i];
    for (int k = 0; k < i; ++k) s -= m[i][k] * y[k];
    y[i] = s / m[i][i];
  }
  for (int i = 2; i >= 0; --i) {
    double s = y[i];
    for (int k = i + 1; k < 3; ++k) s -= m[k][i] * x[k];
    x[i] = s / m[i][i];
  }
  return true;
}

struct Data {
  std::vector<Cell> cells;  // total > 0 only
  double meanMain = 0;
  int64_t probes = 0;
  int64_t fails = 0;
  std::vector<double> offs;  // distinct, ascending
};

Data prepare(std::span<const Cell> cells) {
  Data d;
  double weighted = 0;
  for (const Cell& c : cells) {
    if (c.total <= 0) continue;
    d.cells.push_back(c);
    d.probes += c.total;
    d.fails += c.fails;
    weighted += c.mainUs * static_cast<double>(c.total);
    d.offs.push_back(c.offUs);
  }
  if (d.probes > 0) d.meanMain = weighted / static_cast<double>(d.probes);
  std::sort(d.offs.begin(), d.offs.end());
  d.offs.erase(std::unique(d.offs.begin(), d.offs.end()), d.offs.end());
  return d;
}

// The log-likelihood at t, and with `derivatives` its gradient and the
// information matrix (the negative Hessian), all from one exp and one log1p
// per row: the fit spends nearly all its time here.
struct Evaluation {
  double logLikelihood = 0;
  Vec3 gradient{};
  std::array<Vec3, 3> information{};
};

Evaluation evaluate(const std::vector<Row>& rows, const Vec3& t, bool derivatives) {
  Evaluation e;
  for (const Row& r : rows) {
    const double eta = t[0] + t[1] * r.z + t[2] * r.h;
    const double small = std::exp(-std::abs(eta));
    const double softplus = std::max(eta, 0.0) + std::log1p(small);
    e.logLikelihood += r.fails * eta - r.total * softplus;
    if (!derivatives) continue;
    const double p = eta >= 0 ? 1.0 / (1.0 + small) : small / (1.0 + small);
    const double residual = r.fails - r.total * p;
    const double w = r.total * p * (1.0 - p);
    e.gradient[0] += residual;
    e.gradient[1] += residual * r.z;
    e.gradient[2] += residual * r.h;
    e.information[0][0] += w;
    e.information[1][0] += w * r.z;
    e.information[2][0] += w * r.h;
    e.information[1][1] += w * r.z * r.z;
    e.information[2][1] += w * r.z * r.h;
    e.information[2][2] += w * r.h * r.h;
  }
  if (derivatives) {
    for (int i = 0; i < 3; ++i)
      for (int j = i + 1; j < 3; ++j) e.information[i][j] = e.information[j][i];
  }
  return e;
}

FixedKneeFit fitPrepared(const Data& data, double kneeUs, const KneeCurve* start) {
  FixedKneeFit fit;
  fit.curve.kneeUs = kneeUs;
  std::vector<Row> rows;
  rows.reserve(data.cells.size());
  for (const Cell& c : data.cells) {
    rows.push_back({c.mainUs - data.meanMain, std::max(0.0, kneeUs - c.offUs), static_cast<double>(c.fails),
                    static_cast<double>(c.total)});
  }
  Vec3 t{};
  if (start != nullptr && std::isfinite(start->a + start->b + start->c)) {
    t = {start->a + start->b * data.meanMain, start->b, start->c};
  } else if (data.probes > 0 && data.fails > 0 && data.fails < data.probes) {
    const double overall = static_cast<double>(data.fails) / static_cast<double>(data.probes);
    t[0] = std::log(overall / (1.0 - overall));
  }
  Evaluation here = evaluate(rows, t, true);
  bool converged = false;
  for (int iteration = 0; iteration < MaxIterations && !converged; ++iteration) {
    Vec3 step{};
    if (!solve(here.information, here.gradient, step)) {
      fit.logLikelihood = here.logLikelihood;
      return fit;
    }
    // The log-likelihood is concave: a full step is right near the top, and
    // halving keeps every step uphill far from it. The full step's point is
    // evaluated with its derivatives at once, as it is nearly always taken.
    double scale = 1.0;
    auto moved = [&](double s) { return Vec3{t[0] + s * step[0], t[1] + s * step[1], t[2] + s * step[2]}; };
    Evaluation next = evaluate(rows, moved(scale), true);
    if (!(next.logLikelihood >= here.logLikelihood)) {
      double ll = next.logLikelihood;
      for (int halving = 0; halving < 40 && !(ll >= here.logLikelihood); ++halving) {
        scale /= 2;
        ll = evaluate(rows, moved(scale), false).logLikelihood;
      }
      if (ll >= here.logLikelihood) next = evaluate(rows, moved(scale), true);
    }
    bool small = true;
    for (int i = 0; i < 3; ++i) small = small && std::abs(scale * step[i]) < 1e-10 * (1 + std::abs(t[i]));
    if (!(next.logLikelihood >= here.logLikelihood)) {
      // No step gains any more: the top, within rounding, if the step was
      // already tiny.
      converged = small;
      break;
    }
    t = moved(scale);
    here = next;
    converged = small;
  }
  fit.logLikelihood = here.logLikelihood;
  if (!converged || !std::isfinite(here.logLikelihood)) return fit;
  fit.converged = true;
  fit.curve.a = t[0] - t[1] * data.meanMain;
  fit.curve.b = t[1];
  fit.curve.c = t[2];
  return fit;
}

bool enoughData(const Data& data) {
  if (data.cells.size() < 4 || data.offs.size() < 2) return false;
  if (data.fails == 0 || data.fails == data.probes) return false;
  // Every failure below every pass, whatever the off delay: the main-delay
  // term alone separates them.
  double highestFail = -Inf, lowestPass = Inf;
  for (const Cell& c : data.cells) {
    if (c.fails > 0) highestFail = std::max(highestFail, c.mainUs);
    if (c.fails < c.total) lowestPass = std::min(lowestPass, c.mainUs);
  }
  return highestFail >= lowestPass;
}

// The knees tried first: four a gap between adjacent observed off delays,
// the lowest excluded (there the knee term vanishes).
std::vector<double> kneeGrid(const Data& data) {
  std::vector<double> grid;
  for (std::size_t i = 0; i + 1 < data.offs.size(); ++i) {
    const double low = data.offs[i], high = data.offs[i + 1];
    for (int j = 1; j <= 4; ++j) grid.push_back(j == 4 ? high : low + (high - low) * j / 4.0);
  }
  return grid;
}

struct ProfileResult {
  FixedKneeFit fit;
  std::size_t gridIndex = 0;  // the grid point the search started from
};

// The knee of the highest profile likelihood among grid points first..last
// (then refined between the best one's neighbours), and the fit there;
// converged false when the best knee found has no finite maximum. profile,
// when given, takes each grid point's log-likelihood (-Inf where the fit did
// not converge).
ProfileResult profileFit(const Data& data, const std::vector<double>& grid, std::size_t first, std::size_t last,
                         double tolerance, const KneeCurve* seed = nullptr, std::vector<double>* profile = nullptr) {
  FixedKneeFit best;
  best.logLikelihood = -Inf;
  std::size_t bestIndex = first;
  const KneeCurve* start = seed;
  KneeCurve previous;
  bool anyConverged = false;
  double bestAny = -Inf;
  std::size_t bestAnyIndex = first;
  if (profile) profile->assign(grid.size(), -Inf);
  const auto visit = [&](std::size_t i) {
    const FixedKneeFit fit = fitPrepared(data, grid[i], start);
    if (fit.converged) {
      previous = fit.curve;
      start = &previous;
      anyConverged = true;
      if (profile) (*profile)[i] = fit.logLikelihood;
      if (fit.logLikelihood > best.logLikelihood) {
        best = fit;
        bestIndex = i;
      }
    }
    // A knee where the outcomes separate climbs without end; its last value
    // still says whether it beats the knees that converged.
    if (fit.logLikelihood > bestAny) {
      bestAny = fit.logLikelihood;
      bestAnyIndex = i;
    }
  };
  if (last - first + 1 <= CoarseFromGridPoints) {
    for (std::size_t i = first; i <= last; ++i) visit(i);
  } else {
    // Hundreds of off delays: first the observed ones alone (every fourth
    // grid point), then the points of the gaps either side of the best.
    for (std::size_t i = first; i <= last; ++i) {
      if (i % 4 == 3 || i == last) visit(i);
    }
    const std::size_t centre = bestAnyIndex;
    for (std::size_t i = centre > first + 4 ? centre - 4 : first; i <= std::min(last, centre + 4); ++i) {
      if (i % 4 != 3 && i != last) visit(i);
    }
  }
  if (!anyConverged || bestAnyIndex != bestIndex) return {FixedKneeFit{}, bestIndex};

  // The profile is smooth between observed off delays and kinked at them;
  // golden section needs neither smoothness nor a derivative.
  double low = bestIndex > 0 ? grid[bestIndex - 1] : 0.5 * (data.offs[0] + grid[0]);
  double high = bestIndex + 1 < grid.size() ? grid[bestIndex + 1] : grid[bestIndex];
  const double ratio = (std::sqrt(5.0) - 1.0) / 2.0;
  KneeCurve warm = best.curve;
  auto evaluate = [&](double knee) {
    FixedKneeFit fit = fitPrepared(data, knee, &warm);
    if (fit.converged && fit.logLikelihood > best.logLikelihood) best = fit;
    return fit.converged ? fit.logLikelihood : -Inf;
  };
  double x1 = high - ratio * (high - low), x2 = low + ratio * (high - low);
  double f1 = evaluate(x1), f2 = evaluate(x2);
  while (high - low > tolerance) {
    if (f1 >= f2) {
      high = x2;
      x2 = x1;
      f2 = f1;
      x1 = high - ratio * (high - low);
      f1 = evaluate(x1);
    } else {
      low = x1;
      x1 = x2;
      f1 = f2;
      x2 = low + ratio * (high - low);
      f2 = evaluate(x2);
    }
  }
  return {best, bestIndex};
}

// Percentile of sorted values, interpolated between order statistics.
double percentile(const std::vector<double>& sorted, double share) {
  const double position = share * static_cast<double>(sorted.size() - 1);
  const auto below = static_cast<std::size_t>(std::floor(position));
  const std::size_t above = std::min(below + 1, sorted.size() - 1);
  return sorted[below] + (position - static_cast<double>(below)) * (sorted[above] - sorted[below]);
}

Band bandOf(double estimate, std::vector<double> values, double confidence) {
  Band band{estimate, estimate, estimate};
  if (values.empty()) return band;
  std::sort(values.begin(), values.end());
  band.low = percentile(values, (1 - confidence) / 2);
  band.high = percentile(values, (1 + confidence) / 2);
  return band;
}

}  // namespace

double KneeCurve::main50(double offUs) const { return floorUs() + risePerUs() * std::max(0.0, kneeUs - offUs); }

double KneeCurve::failureRate(double mainUs, double offUs) const {
  return logistic(a + b * mainUs + c * std::max(0.0, kneeUs - offUs));
}

TallyCells cellsFromTally(const analysis::TallyTable& tally) {
  TallyCells result;
  tally.forEachVisited([&](int32_t mainTenths, int32_t offTenths, const analysis::TallyCell& cell) {
    result.stretched.probes += cell.Stretched;
    result.stretched.fails += cell.StretchedFails;
    const int64_t total = cell.Total - cell.Stretched;
    if (total > 0)
      result.cells.push_back({mainTenths / 10.0, offTenths / 10.0, cell.Fails - cell.StretchedFails, total});
  });
  return result;
}

FixedKneeFit fitAtKnee(std::span<const Cell> cells, double kneeUs, const KneeCurve* start) {
  return fitPrepared(prepare(cells), kneeUs, start);
}

const char* kneeStatusName(KneeStatus status) {
  switch (status) {
    case KneeStatus::Ok:
      return "ok";
    case KneeStatus::NotEnoughData:
      return "not enough data";
    case KneeStatus::NoFallingBoundary:
      return "no falling boundary";
    case KneeStatus::UnsteadyBands:
      return "unsteady bands";
  }
  return "";
}

CurvePoint KneeFit::at(double offUs) const {
  CurvePoint point{offUs, main50(offUs), main50(offUs), main50(offUs)};
  std::vector<double> values;
  values.reserve(resampleCurves.size());
  for (const KneeCurve& c : resampleCurves) values.push_back(c.main50(offUs));
  const Band band = bandOf(point.main50Us, std::move(values), confidence);
  point.lowUs = band.low;
  point.highUs = band.high;
  return point;
}

KneeFit fitKnee(std::span<const Cell> cells, const KneeFitSettings& settings) {
  const Data data = prepare(cells);
  KneeFit fit;
  fit.probes = data.probes;
  fit.fails = data.fails;
  fit.cells = static_cast<int64_t>(data.cells.size());
  fit.confidence = settings.confidence;
  if (!enoughData(data)) return fit;
  const std::vector<double> grid = kneeGrid(data);
  std::vector<double> profile;
  const FixedKneeFit best = profileFit(data, grid, 0, grid.size() - 1, KneeToleranceUs, nullptr, &profile).fit;
  if (!best.converged) return fit;
  if (!(best.curve.b < 0)) {
    fit.status = KneeStatus::NoFallingBoundary;
    return fit;
  }
  fit.curve = best.curve;
  fit.logLikelihood = best.logLikelihood;

  // Parametric bootstrap: counts drawn from the fitted curve, each refitted
  // with its own knee, so the bands carry the knee's uncertainty too. A
  // resample's knee is looked for where the fit's own profile lies within
  // SupportDrop of its top (a likelihood ratio no resample comes near), one
  // grid point more each side; one whose best knee lands on that window's
  // edge is searched again over the whole grid. Over hundreds of off delays
  // this is what keeps the bands to seconds rather than minutes.
  std::size_t windowFirst = grid.size(), windowLast = 0;
  for (std::size_t i = 0; i < grid.size(); ++i) {
    if (profile[i] >= best.logLikelihood - SupportDrop) {
      windowFirst = std::min(windowFirst, i);
      windowLast = std::max(windowLast, i);
    }
  }
  windowFirst = windowFirst > 0 ? windowFirst - 1 : 0;
  windowLast = std::min(windowLast + 1, grid.size() - 1);
  // No knee the window's search tries lies above `flat`, so cells at that off
  // delay or a longer one all have a knee term of 0: those at the same main
  // delay are one cell to the fit (the likelihood and its derivatives are
  // sums over cells), which shrinks a staircase's thousands of cells to a
  // few hundred.
  const double flat = grid[std::min(windowLast + 1, grid.size() - 1)];
  Data merged = data;
  merged.cells.clear();
  std::vector<std::size_t> mergedAt(data.cells.size());
  std::map<double, std::size_t> flatByMain;  // main µs: its merged cell
  for (std::size_t j = 0; j < data.cells.size(); ++j) {
    const Cell& c = data.cells[j];
    if (c.offUs < flat) {
      mergedAt[j] = merged.cells.size();
      merged.cells.push_back({c.mainUs, c.offUs, 0, c.total});
      continue;
    }
    const auto [place, added] = flatByMain.try_emplace(c.mainUs, merged.cells.size());
    if (added) merged.cells.push_back({c.mainUs, flat, 0, 0});
    mergedAt[j] = place->second;
    merged.cells[place->second].total += c.total;
  }
  const auto refitted = [&](const Data& counts) {
    for (Cell& c : merged.cells) c.fails = 0;
    for (std::size_t j = 0; j < counts.cells.size(); ++j) merged.cells[mergedAt[j]].fails += counts.cells[j].fails;
    merged.fails = counts.fails;
    const ProfileResult local = profileFit(merged, grid, windowFirst, windowLast, ResampleKneeToleranceUs, &best.curve);
    const bool onEdge = (local.gridIndex == windowFirst && windowFirst > 0) ||
                        (local.gridIndex == windowLast && windowLast + 1 < grid.size());
    if (!onEdge && local.fit.converged) return local.fit;
    return profileFit(counts, grid, 0, grid.size() - 1, ResampleKneeToleranceUs, &best.curve).fit;
  };
  std::mt19937_64 random(settings.seed);
  Data resample = data;
  std::vector<double> floors, rises, knees;
  for (int i = 0; i < settings.resamples; ++i) {
    for (std::size_t j = 0; j < data.cells.size(); ++j) {
      const Cell& c = data.cells[j];
      std::binomial_distribution<int64_t> draw(c.total, best.curve.failureRate(c.mainUs, c.offUs));
      resample.cells[j].fails = draw(random);
    }
    resample.fails = 0;
    for (const Cell& c : resample.cells) resample.fails += c.fails;
    const FixedKneeFit refit = enoughData(resample) ? refitted(resample) : FixedKneeFit{};
    if (!refit.converged || !(refit.curve.b < 0)) {
      ++fit.resamplesFailed;
      continue;
    }
    ++fit.resamplesFitted;
    fit.resampleCurves.push_back(refit.curve);
    floors.push_back(refit.curve.floorUs());
    rises.push_back(refit.curve.risePerUs());
    knees.push_back(refit.curve.kneeUs);
  }
  fit.floorUs = bandOf(best.curve.floorUs(), std::move(floors), settings.confidence);
  fit.risePerUs = bandOf(best.curve.risePerUs(), std::move(rises), settings.confidence);
  fit.kneeUs = bandOf(best.curve.kneeUs, std::move(knees), settings.confidence);
  fit.status =
      fit.resamplesFailed > MaxFailedResampleShare * settings.resamples ? KneeStatus::UnsteadyBands : KneeStatus::Ok;
  for (const double off : settings.tableOffUs.empty() ? data.offs : settings.tableOffUs)
    fit.table.push_back(fit.at(off));
  return fit;
}

}  // namespace analysis
