/*
 * Searches for the shortest main delay that reads reliably and puts a statistical bound on its
 * failure rate. Calibration runs in a fixed order: an adaptive search probes around the 50 % point
 * of several off delays and a curve is fitted to the counts, then certification climbs the grid
 * until a run of reads meets the target, and an optional check can still refuse the result. The
 * highest failures seen at each off delay are handed on, so certification starts above them.
 * Probed main delays are multiples of one grid, and a stop request leaves by exception.
 */
#include "analysis/Calibration.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>

#include "analysis/ClopperPearson.h"
#include "platform/TextForms.h"
#include "platform/UserError.h"

namespace analysis {
namespace {

// The locate search. Bisection narrows the main delay to a bracket of
// BracketUs, then a Bayesian search takes over: a posterior over the 50 %
// point (LocationStepUs apart, WindowHalfUs either side of the bracket's
// middle) and the steepness (Slopes, logit per µs) of a logistic with a small
// lapse rate, and each probe goes to the grid point whose outcome is expected
// to leave the least entropy in the 50 % point's marginal posterior: the
// steepness is a nuisance, learnt only as far as it helps place the probes.
constexpr double BracketUs = 1.6;
// Over 1.8 µs either side this makes 3.6 / 0.02 + 1 = 181 locations, and with six slopes a
// posterior of 1086 cells.
constexpr double LocationStepUs = 0.02;
constexpr double WindowHalfUs = 1.8;
// The window moves to the posterior's mean when that comes this close to an
// edge: the bracket can be off by a noisy bisection step.
constexpr double RecentreUs = 0.4;
// Keeps every modelled failure rate between 0.005 and 0.995, so one freak outcome far from the
// boundary cannot rule a location out for good.
constexpr double Lapse = 0.01;
// Candidates further than this plus three posterior deviations from the
// posterior's mean are not weighed.
constexpr double CandidateReachUs = 0.3;
// At slope 4, a main delay 0.5 µs short of the 50 % point has logit 2, a failure rate of about 88
// %.
constexpr std::array Slopes{2.0, 4.0, 8.0, 16.0, 32.0, 64.0};
// Absorbs rounding in grid divisions and in comparisons of delays that should be equal.
constexpr double Tiny = 1e-9;

double logistic(double x) {
  if (x >= 0) return 1.0 / (1.0 + std::exp(-x));
  const double e = std::exp(x);
  return e / (1.0 + e);
}

// The multiples of the grid are built from their index each time, so the
// same setting always gives the same double and cells gather exactly.
double gridPoint(int64_t index, double gridUs) { return static_cast<double>(index) * gridUs; }
int64_t indexAtOrAbove(double us, double gridUs) { return static_cast<int64_t>(std::ceil(us / gridUs - Tiny)); }
// 0.3 / 0.1 comes out just below 3 in doubles; without Tiny the floor would give index 2.
int64_t indexAtOrBelow(double us, double gridUs) { return static_cast<int64_t>(std::floor(us / gridUs + Tiny)); }
int64_t nearestIndex(double us, double gridUs) { return static_cast<int64_t>(std::llround(us / gridUs)); }

// The search at one off delay. It first checks both ends of the main delay range, then bisects,
// then refines by posterior until the budget is spent. The caller alternates next and record,
// handing back the main delay it was given.
class Search {
 public:
  Search(double offUs, const CalibrationSettings& s)
      : offUs_(offUs),
        grid_(s.gridUs),
        lowIndex_(indexAtOrAbove(s.lowMainUs, s.gridUs)),
        highIndex_(indexAtOrBelow(s.highMainUs, s.gridUs)),
        budget_(s.probesPerOff) {}

  double offUs() const { return offUs_; }
  // Refining has no end of its own, so the budget closes it. Stretched probes count too, which
  // ends the search even on a host that stretches every wait.
  bool done() const { return phase_ == Phase::Done || probes_ >= budget_; }
  int64_t probes() const { return probes_; }
  SearchEnd end() const { return end_; }

  // Changes no state, so after a stretched probe, which record ignores, the same main delay is
  // asked for again.
  double next() const {
    switch (phase_) {
      case Phase::CheckHigh:
        return gridPoint(highIndex_, grid_);
      case Phase::CheckLow:
        return gridPoint(lowIndex_, grid_);
      case Phase::Bisect:
        return gridPoint((lo_ + hi_) / 2, grid_);
      case Phase::Refine:
      case Phase::Done:
        break;
    }
    return gridPoint(bestCandidate(), grid_);
  }

  // Stretched probes count against the budget but teach nothing about the
  // pair asked for.
  void record(double mainUs, const Probe& p) {
    ++probes_;
    if (p.stretched) return;
    // The history keeps grid indexes rather than delays, so a rebuilt window can replay the exact
    // points.
    const int64_t index = nearestIndex(mainUs, grid_);
    history_.push_back({index, p.failed});
    switch (phase_) {
      case Phase::CheckHigh:
        // A failure at the longest main delay leaves no boundary inside the range, and one probe
        // decides it. The low end is the mirror case: a pass at the shortest delay.
        if (p.failed) {
          end_ = SearchEnd::NeverPasses;
          phase_ = Phase::Done;
        } else {
          phase_ = Phase::CheckLow;
        }
        return;
      case Phase::CheckLow:
        if (!p.failed) {
          end_ = SearchEnd::AlwaysPasses;
          phase_ = Phase::Done;
          return;
        }
        lo_ = lowIndex_;
        hi_ = highIndex_;
        phase_ = Phase::Bisect;
        break;
      case Phase::Bisect:
        (p.failed ? lo_ : hi_) = index;
        break;
      case Phase::Refine:
        update(index, p.failed);
        recentreIfNeeded();
        return;
      case Phase::Done:
        return;
    }
    // The low-end check arrives here as well, so a range that is narrow from the start skips
    // bisection. With a 0.1 µs grid and a range of 6 to 14 µs the bracket shrinks from 80 steps to
    // 40, 20 and 10, and 1.0 µs ends it after three probes. The test for one step matters on a
    // coarse grid, where the midpoint would be lo_ again for ever.
    if (phase_ == Phase::Bisect && (hi_ - lo_ <= 1 || gridPoint(hi_ - lo_, grid_) <= BracketUs + Tiny)) {
      phase_ = Phase::Refine;
      // The outcome just recorded is already in the history that buildWindow replays; an update
      // here would count it twice. Halving after the addition keeps the middle exact when lo_ +
      // hi_ is odd.
      buildWindow(gridPoint(lo_ + hi_, grid_) / 2);
    }
  }

 private:
  enum class Phase { CheckHigh, CheckLow, Bisect, Refine, Done };

  struct Outcome {
    int64_t index;
    bool failed;
  };

  static constexpr std::size_t SlopeCount = Slopes.size();

  // Lays the location grid around a centre and computes the posterior afresh: uniform at first,
  // then multiplied by every outcome in the history. Moving the window therefore loses no
  // evidence, including that from the end checks and bisection.
  void buildWindow(double centreUs) {
    const double first = centreUs - WindowHalfUs;
    const auto count = static_cast<std::size_t>(std::llround(2 * WindowHalfUs / LocationStepUs)) + 1;
    locations_.resize(count);
    for (std::size_t i = 0; i < count; ++i) locations_[i] = first + static_cast<double>(i) * LocationStepUs;
    candidates_.clear();
    // Candidates stay inside both the window and the configured range, in ascending order, which
    // the tie rule in bestCandidate relies on.
    for (int64_t k = std::max(lowIndex_, indexAtOrAbove(first, grid_));
         k <= std::min(highIndex_, indexAtOrBelow(centreUs + WindowHalfUs, grid_)); ++k) {
      candidates_.push_back(k);
    }
    // A grid coarser than the window may have no point in it. One candidate must remain, because
    // bestCandidate reads the first and the last.
    if (candidates_.empty()) candidates_.push_back(std::clamp(nearestIndex(centreUs, grid_), lowIndex_, highIndex_));
    // The rates depend only on the window, so they are computed once here and each choice of a
    // probe is left with sums and logarithms.
    failTable_.assign(candidates_.size() * count * SlopeCount, 0);
    for (std::size_t c = 0; c < candidates_.size(); ++c) {
      const double x = gridPoint(candidates_[c], grid_);
      for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t j = 0; j < SlopeCount; ++j) {
          failTable_[(c * count + i) * SlopeCount + j] = failRate(x, locations_[i], Slopes[j]);
        }
      }
    }
    posterior_.assign(count * SlopeCount, 1.0 / static_cast<double>(count * SlopeCount));
    for (const Outcome& o : history_) update(o.index, o.failed);
  }

  // Falls as the main delay grows. At mainUs equal to locationUs it is 0.005 + 0.99 × 0.5 = 0.5,
  // so the location is the 50 % point whatever the slope.
  static double failRate(double mainUs, double locationUs, double slope) {
    return Lapse / 2 + (1 - Lapse) * logistic(slope * (locationUs - mainUs));
  }

  // Bayes' rule for one outcome: each cell is multiplied by the likelihood of what was seen, then
  // all are scaled back to sum 1. The rate is computed directly and not taken from failTable_,
  // since a replayed outcome, such as one from a range end, may lie outside the candidates.
  void update(int64_t index, bool failed) {
    const double x = gridPoint(index, grid_);
    double sum = 0;
    for (std::size_t i = 0; i < locations_.size(); ++i) {
      for (std::size_t j = 0; j < SlopeCount; ++j) {
        const double f = failRate(x, locations_[i], Slopes[j]);
        double& q = posterior_[i * SlopeCount + j];
        q *= failed ? f : 1 - f;
        sum += q;
      }
    }
    for (double& q : posterior_) q /= sum;
  }

  double meanLocation() const {
    double mean = 0;
    for (std::size_t i = 0; i < locations_.size(); ++i) {
      double mass = 0;
      for (std::size_t j = 0; j < SlopeCount; ++j) mass += posterior_[i * SlopeCount + j];
      mean += mass * locations_[i];
    }
    return mean;
  }

  // A window from 8.2 to 11.8 µs moves once the mean falls below 8.6 or rises above 11.4. A side
  // that already reaches the end of the range is blocked: no candidates lie beyond it, and a
  // boundary near that end would otherwise rebuild the window after every probe.
  void recentreIfNeeded() {
    const double mean = meanLocation();
    const double lowEdge = locations_.front(), highEdge = locations_.back();
    const bool lowBlocked = lowEdge <= gridPoint(lowIndex_, grid_);
    const bool highBlocked = highEdge >= gridPoint(highIndex_, grid_);
    if ((mean < lowEdge + RecentreUs && !lowBlocked) || (mean > highEdge - RecentreUs && !highBlocked)) {
      buildWindow(mean);
    }
  }

  // Expected entropy of the 50 % point's posterior after a probe at each
  // candidate; the lowest wins, the lower main delay on a tie.
  int64_t bestCandidate() const {
    const std::size_t count = locations_.size();
    // The posterior of the location alone, summed over the slopes.
    std::vector<double> mass(count);
    for (std::size_t i = 0; i < count; ++i) {
      double m = 0;
      for (std::size_t j = 0; j < SlopeCount; ++j) m += posterior_[i * SlopeCount + j];
      mass[i] = m;
    }
    // Takes 0 · ln 0 as its limit 0, and also catches a difference of masses that rounding has
    // pushed slightly below zero.
    auto xLogX = [](double v) { return v > 0 ? v * std::log(v) : 0.0; };
    // Only candidates near the posterior's mass can win; skipping the rest
    // keeps a probe's choice cheap once the search has narrowed.
    double mean = 0, square = 0;
    for (std::size_t i = 0; i < count; ++i) {
      mean += mass[i] * locations_[i];
      square += mass[i] * locations_[i] * locations_[i];
    }
    // With a posterior deviation of 0.2 µs the reach is 3 × 0.2 + 0.3 = 0.9 µs. The max guards the
    // square root against a variance rounded below zero.
    const double reach = 3 * std::sqrt(std::max(0.0, square - mean * mean)) + CandidateReachUs;
    double bestEntropy = std::numeric_limits<double>::infinity();
    // The answer when a coarse grid leaves no candidate within reach: the one closest to the mean,
    // as far as the clamp allows.
    int64_t best = std::clamp(nearestIndex(mean, grid_), candidates_.front(), candidates_.back());
    for (std::size_t c = 0; c < candidates_.size(); ++c) {
      if (std::abs(gridPoint(candidates_[c], grid_) - mean) > reach) continue;
      const double* table = &failTable_[c * count * SlopeCount];
      double failMass = 0, sum = 0;
      for (std::size_t i = 0; i < count; ++i) {
        double f = 0;
        // The joint mass of this location and a failure at the candidate; mass[i] - f is the same
        // for a pass.
        for (std::size_t j = 0; j < SlopeCount; ++j) f += posterior_[i * SlopeCount + j] * table[i * SlopeCount + j];
        failMass += f;
        sum -= xLogX(f) + xLogX(mass[i] - f);
      }
      // P(fail)·H(after a fail) + P(pass)·H(after a pass), from the joint
      // masses: −Σ f ln f − Σ g ln g + F ln F + G ln G.
      const double entropy = sum + xLogX(failMass) + xLogX(1 - failMass);
      // Differences within rounding count as a tie, so the earlier, lower candidate keeps its
      // place.
      if (entropy < bestEntropy - 1e-12) {
        bestEntropy = entropy;
        best = candidates_[c];
      }
    }
    return best;
  }

  double offUs_;
  double grid_;
  int64_t lowIndex_;
  int64_t highIndex_;
  int64_t budget_;
  int64_t probes_ = 0;
  Phase phase_ = Phase::CheckHigh;
  SearchEnd end_ = SearchEnd::Found;
  int64_t lo_ = 0;  // bisection: failed here (grid index)
  int64_t hi_ = 0;  // bisection: passed here
  std::vector<Outcome> history_;
  std::vector<double> locations_;
  std::vector<int64_t> candidates_;
  std::vector<double> failTable_;  // [candidate][location][slope]
  std::vector<double> posterior_;  // [location][slope]
};

// The conditions are written as negations so that NaN is rejected too. A grid of zero would
// otherwise be divided by.
void checkSettings(const CalibrationSettings& s) {
  if (!(s.gridUs > 0)) throw std::invalid_argument("the calibration grid must be positive");
  if (!(s.lowMainUs >= 0 && s.highMainUs > s.lowMainUs)) {
    throw std::invalid_argument("the calibration's main delay range must be non-negative and not empty");
  }
}

// Called before each probe, so a stop takes effect between probes and the exception carries the
// number already made.
void checkStop(const CalibrationControl& control, int64_t probes) {
  if (control.stop != nullptr && control.stop->load()) throw board::Stopped(probes);
}

void report(const CalibrationControl& control, const CalibrationProgress& progress) {
  if (control.progress) control.progress(progress);
}

// Keeps the list sorted by off delay with one entry for each, holding its longest failing main
// delay. Off delays within Tiny are the same entry, so 0.1 + 0.2 and 0.3 do not split. The -1.0 is
// only a filler; the comparison looks at the off delay alone.
void noteFailure(std::vector<std::pair<double, double>>& highest, double offUs, double mainUs) {
  auto place = std::lower_bound(highest.begin(), highest.end(), std::pair{offUs, -1.0},
                                [](const auto& a, const auto& b) { return a.first < b.first - Tiny; });
  if (place != highest.end() && std::abs(place->first - offUs) <= Tiny) {
    place->second = std::max(place->second, mainUs);
  } else {
    highest.insert(place, {offUs, mainUs});
  }
}

int64_t confirmationLength(const CalibrationSettings& s) {
  return s.confirmationReads > 0 ? s.confirmationReads : zeroFailureReadsFor(s.target, s.confidence);
}

}  // namespace

LocateResult locate(Prober& prober, const CalibrationSettings& settings, const CalibrationControl& control) {
  checkSettings(settings);
  std::vector<Search> searches;
  for (const double off : settings.locateOffUs) searches.emplace_back(off, settings);
  LocateResult result;
  std::map<std::pair<double, double>, Cell> cells;  // by (off, main)
  // An upper bound: a search that ends at a range check leaves the rest of its budget unused.
  const int64_t planned = static_cast<int64_t>(searches.size()) * settings.probesPerOff;
  CalibrationProgress progress{Step::Locate, 0, 0, planned, 0, 0};
  report(control, progress);

  // One probe per off delay in turn, so a slow drift of the board (it warms
  // up) touches every off delay alike.
  for (bool any = true; any;) {
    any = false;
    for (Search& search : searches) {
      if (search.done()) continue;
      any = true;
      checkStop(control, result.probes);
      const double main = search.next();
      const Probe p = prober.probe(main, search.offUs());
      ++result.probes;
      search.record(main, p);
      // A stretched failure is noted here although the cells leave it out: the read failed even
      // with a wait that ran long, so the delay asked for is no better.
      if (p.failed) noteFailure(result.highestFailures, search.offUs(), main);
      if (p.stretched) {
        ++result.stretched.probes;
        result.stretched.fails += p.failed ? 1 : 0;
      } else {
        // Exact doubles work as keys because gridPoint gives the same value for the same index.
        Cell& cell = cells[{search.offUs(), main}];
        cell.mainUs = main;
        cell.offUs = search.offUs();
        cell.fails += p.failed ? 1 : 0;
        ++cell.total;
      }
      if (result.probes % CalibrationProgressEvery == 0) {
        progress.probes = progress.stepDone = result.probes;
        progress.mainUs = main;
        progress.offUs = search.offUs();
        report(control, progress);
      }
    }
  }
  for (const Search& s : searches) result.searches.push_back({s.offUs(), s.end(), s.probes()});
  for (const auto& entry : cells) result.cells.push_back(entry.second);
  result.curve = fitKnee(result.cells, settings.fit);
  return result;
}

// Tries one main delay after another, a grid step apart, and returns at the first whose run of
// reads stays within the allowed failures. probesBefore only keeps the reported and thrown probe
// counts running across the whole calibration.
CertifiedSetting certifyAt(Prober& prober, double offUs, double startMainUs, const CalibrationSettings& settings,
                           const CalibrationControl& control, int64_t probesBefore) {
  checkSettings(settings);
  const int64_t length = confirmationLength(settings);
  const int64_t allowed = allowedFailures(length, settings.target, settings.confidence);
  // Negative means that even a run without failures would be too short for the target, so this is
  // refused before any probe is made.
  if (allowed < 0) {
    throw platform::UserError(
        QStringLiteral("A confirmation run of %1 reads cannot bound the failure rate at %2: "
                       "it takes at least %3 reads")
            .arg(platform::decimalText(length), platform::floatText(settings.target),
                 platform::decimalText(zeroFailureReadsFor(settings.target, settings.confidence))));
  }
  CertifiedSetting setting;
  setting.offUs = offUs;
  int64_t probes = probesBefore;
  CalibrationProgress progress{Step::Certify, probes, 0, length, 0, offUs};
  for (int64_t k =
           std::max(indexAtOrAbove(startMainUs, settings.gridUs), indexAtOrAbove(settings.lowMainUs, settings.gridUs));
       gridPoint(k, settings.gridUs) <= settings.highMainUs + Tiny; ++k) {
    Trial trial{gridPoint(k, settings.gridUs), 0, 0, 0, 0};
    progress.mainUs = trial.mainUs;
    progress.stepDone = 0;
    report(control, progress);
    // A stretched pass tested a longer delay than this one and proves
    // nothing here; a stretched failure failed even so and counts.
    while (trial.reads < length && trial.failures <= allowed && trial.stretched <= length) {
      checkStop(control, probes);
      const Probe p = prober.probe(trial.mainUs, offUs);
      ++probes;
      ++trial.probes;
      if (p.stretched) {
        ++trial.stretched;
        ++setting.stretched.probes;
        setting.stretched.fails += p.failed ? 1 : 0;
      }
      if (p.failed || !p.stretched) ++trial.reads;
      if (p.failed) ++trial.failures;
      if ((probes - probesBefore) % CalibrationProgressEvery == 0) {
        progress.probes = probes;
        progress.stepDone = trial.reads;
        report(control, progress);
      }
    }
    progress.probes = probes;
    setting.trials.push_back(trial);
    // Overwritten by each trial, so when the range runs out the setting shows the last delay
    // tried, with its failures.
    setting.mainUs = trial.mainUs;
    setting.reads = trial.reads;
    setting.failures = trial.failures;
    // A trial made up entirely of stretched passes has no reads; the bound is then asked for one
    // read instead of zero.
    setting.bound = clopperPearsonUpper(trial.failures, std::max<int64_t>(trial.reads, 1), settings.confidence);
    // Must come before the test for failures: a run cut short by stretching may have few failures
    // simply because it has few reads.
    if (trial.stretched > length) {
      setting.end = CertifyEnd::TooManyStretched;
      return setting;
    }
    if (trial.failures <= allowed) {
      setting.end = CertifyEnd::Certified;
      return setting;
    }
  }
  // Also reached without any trial when the start already lies above the range.
  setting.end = CertifyEnd::AboveRange;
  return setting;
}

// A failure at this off delay or a longer one counts, on the premise that a shorter off delay
// never helps. With a 0.1 µs grid and failures at (off 0, main 10.9) and (off 0.5, main 11.2), off
// 0 starts at 11.3 and not at 11.0.
double certifyStart(double offUs, const std::vector<std::pair<double, double>>& highestFailures, const KneeFit& curve,
                    const CalibrationSettings& settings) {
  std::optional<double> highest;
  for (const auto& [off, main] : highestFailures) {
    if (off >= offUs - Tiny) highest = std::max(highest.value_or(main), main);
  }
  // Not clamped: a failure at the top of the range gives a start above it, which certifyAt reports
  // as AboveRange.
  if (highest) return gridPoint(nearestIndex(*highest, settings.gridUs) + 1, settings.gridUs);
  if (curve.curveFitted()) {
    // With no failure to go by, the climb starts at the 50 % point rounded down to the grid, where
    // quick failures cost few reads.
    return std::clamp(gridPoint(indexAtOrBelow(curve.main50(offUs), settings.gridUs), settings.gridUs),
                      settings.lowMainUs, settings.highMainUs);
  }
  return settings.lowMainUs;
}

std::vector<double> certifyOrder(const KneeFit& curve, const CalibrationSettings& settings) {
  // Off delay 0 must stay first, because calibrate takes the first certified setting as the one to
  // recommend.
  std::vector<double> order{0.0};
  auto add = [&](double off) {
    for (const double o : order)
      if (std::abs(o - off) <= Tiny) return;
    order.push_back(off);
  };
  if (curve.curveFitted()) {
    // Rounded up so the margin is never cut: a knee at 0.43 µs with a margin of 0.1 gives 0.6 on a
    // 0.1 µs grid.
    add(gridPoint(indexAtOrAbove(curve.curve.kneeUs + settings.kneeMarginUs, settings.gridUs), settings.gridUs));
  }
  for (const double off : settings.certifyOffUs) add(off);
  return order;
}

// One row for each off delay asked for or certified, ascending. The cycle is main plus off, so a
// 50 % point of 10.9 µs at off 0.5 gives 11.4. The certified columns stay empty where no run
// succeeded.
std::vector<TradeOff> tradeOffTable(const KneeFit& curve, const std::vector<CertifiedSetting>& certified,
                                    const std::vector<double>& offUs) {
  std::vector<double> offs = offUs;
  for (const CertifiedSetting& c : certified)
    if (c.certified()) offs.push_back(c.offUs);
  std::sort(offs.begin(), offs.end());
  // unique compares neighbours only, hence the sort before it.
  offs.erase(std::unique(offs.begin(), offs.end(), [](double a, double b) { return std::abs(a - b) <= Tiny; }),
             offs.end());
  std::vector<TradeOff> table;
  if (!curve.curveFitted()) return table;
  for (const double off : offs) {
    TradeOff row{off, curve.main50(off), curve.main50(off) + off, std::nullopt, std::nullopt};
    for (const CertifiedSetting& c : certified) {
      if (c.certified() && std::abs(c.offUs - off) <= Tiny) {
        row.certifiedMainUs = c.mainUs;
        row.certifiedCycleUs = c.mainUs + off;
      }
    }
    table.push_back(row);
  }
  return table;
}

const char* calibrationEndName(CalibrationEnd end) {
  switch (end) {
    case CalibrationEnd::Recommended:
      return "recommended";
    case CalibrationEnd::NoCurve:
      return "no curve";
    case CalibrationEnd::NotCertified:
      return "not certified at off 0";
    case CalibrationEnd::NotVerified:
      return "did not verify";
  }
  return "";
}

CalibrationResult calibrate(Prober& prober, const CalibrationSettings& settings, const CalibrationControl& control,
                            const VerifyAt& verify) {
  CalibrationResult result;
  result.target = settings.target;
  result.confidence = settings.confidence;
  result.guardUs = settings.guardUs;
  LocateResult located = locate(prober, settings, control);
  result.locateProbes = located.probes;
  result.stretched = located.stretched;
  result.curve = located.curve;
  result.searches = located.searches;
  result.cells = located.cells;
  if (!located.curve.curveFitted()) {
    result.end = CalibrationEnd::NoCurve;
    return result;
  }

  // A copy that grows during certification: failures found at off 0.6 also raise the start of a
  // later run at 0.3, though not of one at a longer off delay.
  std::vector<std::pair<double, double>> failures = located.highestFailures;
  for (const double off : certifyOrder(located.curve, settings)) {
    const double start = certifyStart(off, failures, located.curve, settings);
    CertifiedSetting setting =
        certifyAt(prober, off, start, settings, control, result.locateProbes + result.certificationReads);
    for (const Trial& t : setting.trials) {
      result.certificationReads += t.probes;
      // These counts join the reported cells after the curve was fitted, so the curve rests on the
      // locate probes alone.
      if (t.reads > 0) result.cells.push_back({t.mainUs, off, t.failures, t.reads});
      if (t.failures > 0) noteFailure(failures, off, t.mainUs);
    }
    result.stretched.probes += setting.stretched.probes;
    result.stretched.fails += setting.stretched.fails;
    result.certified.push_back(std::move(setting));
  }
  // Built before the early returns below, so a calibration that ends without a recommendation
  // still carries the table.
  result.tradeOffs = tradeOffTable(result.curve, result.certified, settings.tradeOffOffUs);

  const CertifiedSetting& atZero = result.certified.front();
  if (!atZero.certified()) {
    result.end = CalibrationEnd::NotCertified;
    return result;
  }
  // The guard goes on top of the certified delay, and the check below runs at this sum, the very
  // value that would be recommended.
  const double recommended = atZero.mainUs + settings.guardUs;
  if (verify) {
    report(control, {Step::Verify, result.locateProbes + result.certificationReads, 0, 0, recommended, 0});
    const int64_t mismatches = verify(recommended);
    result.verifyMismatches = mismatches;
    // The mismatch count is kept in the result, but recommendedUs stays unset. Without a verify
    // function the certification alone decides.
    if (mismatches != 0) {
      result.end = CalibrationEnd::NotVerified;
      return result;
    }
  }
  result.recommendedUs = recommended;
  result.end = CalibrationEnd::Recommended;
  return result;
}

}  // namespace analysis
