// The calibration's steps: certification against a prober whose failures
// stop at a known main delay, the locate search against a model of the
// simulator's timing, the whole run, and the board prober on the simulator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "analysis/TestArea.h"
#include "analysis/BoardProber.h"
#include "analysis/Calibration.h"
#include "analysis/ClopperPearson.h"
#include "fakes/ModelProber.h"
#include "fakes/ScriptedClock.h"
#include "fakes/SimulatedBoard.h"
#include "platform/UserError.h"
#include "analysis/TestFill.h"

namespace {

using analysis::CalibrationSettings;
using analysis::CertifiedSetting;
using analysis::Probe;

// Fails the n-th read at a main delay (counting per main delay from 1) when
// failsAt(main tenths, n) says so; stretched when stretchedAt does. Records
// every probe's delays.
class ScriptedProber : public analysis::Prober {
 public:
  std::function<bool(int tenths, int64_t n)> failsAt;
  std::function<bool(int tenths, int64_t n)> stretchedAt = [](int, int64_t) { return false; };
  std::vector<std::pair<double, double>> asked;

  Probe probe(double mainUs, double offUs) override {
    asked.push_back({mainUs, offUs});
    const int tenths = static_cast<int>(std::lround(mainUs * 10));
    const int64_t n = ++counts_[tenths];
    return {failsAt(tenths, n), stretchedAt(tenths, n)};
  }

 private:
  std::map<int, int64_t> counts_;
};

std::vector<double> trialMains(const CertifiedSetting& s) {
  std::vector<double> mains;
  for (const analysis::Trial& t : s.trials) mains.push_back(t.mainUs);
  return mains;
}

TEST(Certification, FindsTheFirstMainDelayWhereFailuresStopAndNoLower) {
  // Below 13.3 µs failures get rarer as the main delay grows, the one at
  // 13.2 µs only after 20,000 reads; from 13.3 µs none.
  ScriptedProber prober;
  prober.failsAt = [](int tenths, int64_t n) {
    if (tenths >= 133) return false;
    const int64_t every = tenths == 132 ? 20'000 : 1'000 * (tenths - 126);
    return n % every == 0;
  };
  CalibrationSettings settings;
  const CertifiedSetting s = analysis::certifyAt(prober, 0, 12.7, settings);
  ASSERT_TRUE(s.certified());
  EXPECT_DOUBLE_EQ(s.mainUs, 13.3);
  EXPECT_EQ(s.reads, 29'956);
  EXPECT_EQ(s.failures, 0);
  EXPECT_LE(s.bound, 1e-4);
  // Upward one grid step at a time, each failing run ended at its failure.
  const std::vector<double> expected{12.7, 12.8, 12.9, 13.0, 13.1, 13.2, 13.3};
  ASSERT_EQ(trialMains(s).size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(s.trials[i].mainUs, expected[i], 1e-9);
  EXPECT_EQ(s.trials[0].reads, 1'000);
  EXPECT_EQ(s.trials[5].reads, 20'000);
  EXPECT_EQ(s.trials[5].failures, 1);
  EXPECT_EQ(prober.asked.size(), 1'000u + 2'000 + 3'000 + 4'000 + 5'000 + 20'000 + 29'956);
  EXPECT_TRUE(std::all_of(prober.asked.begin(), prober.asked.end(), [](auto& a) { return a.second == 0; }));
}

TEST(Certification, ALongerRunMayAllowFailuresWithinTheBound) {
  // 50,000 reads keep the bound below 1e-4 with one failure, not with two.
  ScriptedProber prober;
  prober.failsAt = [](int tenths, int64_t n) {
    if (tenths == 110) return n % 10'000 == 0;  // five failures
    if (tenths == 111) return n == 30'000;      // one
    return false;
  };
  CalibrationSettings settings;
  settings.confirmationReads = 50'000;
  const CertifiedSetting s = analysis::certifyAt(prober, 1.5, 11.0, settings);
  ASSERT_TRUE(s.certified());
  EXPECT_DOUBLE_EQ(s.mainUs, 11.1);
  EXPECT_EQ(s.failures, 1);
  EXPECT_EQ(s.trials[0].reads, 20'000);  // stopped at its second failure
  EXPECT_NEAR(s.bound, analysis::clopperPearsonUpper(1, 50'000), 1e-15);

  settings.confirmationReads = 1'000;
  EXPECT_THROW(analysis::certifyAt(prober, 1.5, 11.0, settings), platform::UserError);
}

TEST(Certification, StretchedPassesAreNotCountedAndStretchedFailuresAre) {
  ScriptedProber prober;
  // At 13.0 µs every third read is stretched and the 900th read, stretched,
  // fails; at 13.1 µs every other read is stretched and none fails.
  prober.failsAt = [](int tenths, int64_t n) { return tenths == 130 && n == 900; };
  prober.stretchedAt = [](int tenths, int64_t n) { return tenths == 130 ? n % 3 == 0 : n % 2 == 0; };
  CalibrationSettings settings;
  settings.target = 1e-3;  // 2,995 reads
  const CertifiedSetting s = analysis::certifyAt(prober, 0, 13.0, settings);
  ASSERT_TRUE(s.certified());
  EXPECT_DOUBLE_EQ(s.mainUs, 13.1);
  EXPECT_EQ(s.trials[0].failures, 1);
  EXPECT_EQ(s.trials[0].probes, 900);
  EXPECT_EQ(s.trials[0].reads, 601);  // 600 unstretched passes and the failure
  EXPECT_EQ(s.reads, 2'995);
  EXPECT_EQ(s.trials[1].probes, 2 * 2'995 - 1);
  EXPECT_EQ(s.stretched.probes, 300 + 2'994);
  EXPECT_EQ(s.stretched.fails, 1);
}

TEST(Certification, StartsAboveTheHighestFailureAtThatOffDelayOrALongerOne) {
  const std::vector<std::pair<double, double>> failures{{0, 13.2}, {1, 12.4}, {3, 11.2}};
  const analysis::KneeFit none;
  CalibrationSettings settings;
  EXPECT_NEAR(analysis::certifyStart(0, failures, none, settings), 13.3, 1e-9);
  EXPECT_NEAR(analysis::certifyStart(0.5, failures, none, settings), 12.5, 1e-9);
  EXPECT_NEAR(analysis::certifyStart(2.5, failures, none, settings), 11.3, 1e-9);
  EXPECT_NEAR(analysis::certifyStart(5, failures, none, settings), settings.lowMainUs, 1e-9);
}

struct LocateOutcome {
  int64_t probes;
  double worstErrorUs;
};

LocateOutcome locateOnModel(uint64_t seed, analysis::LocateResult* keep = nullptr, int resamples = 20) {
  fakes::ModelProber prober(seed);
  CalibrationSettings settings;
  settings.fit.resamples = resamples;
  analysis::LocateResult r = analysis::locate(prober, settings);
  EXPECT_TRUE(r.curve.curveFitted()) << analysis::kneeStatusName(r.curve.status);
  double worst = 0;
  for (const double off : {0.0, 0.5, 1.0, 1.5, 2.0, 3.0}) {
    worst = std::max(worst, std::abs(r.curve.main50(off) - prober.main50(off)));
  }
  EXPECT_EQ(r.probes, prober.probes);
  LocateOutcome outcome{r.probes, worst};
  if (keep != nullptr) *keep = std::move(r);
  return outcome;
}

TEST(Locate, FindsTheSimulatorsCurveWithinBudget) {
  for (const uint64_t seed : {1u, 2u, 3u, 4u, 5u}) {
    const LocateOutcome o = locateOnModel(seed);
    EXPECT_LE(o.probes, 4'000) << "seed " << seed;
    EXPECT_LE(o.worstErrorUs, 0.05) << "seed " << seed;
  }
}

TEST(Locate, BandsCoverTheTruthAndEveryOffDelayIsSearched) {
  analysis::LocateResult r;
  locateOnModel(11, &r, 200);
  ASSERT_EQ(r.curve.status, analysis::KneeStatus::Ok);
  EXPECT_LE(r.curve.floorUs.low, 11.0);
  EXPECT_GE(r.curve.floorUs.high, 11.0);
  EXPECT_LE(r.curve.risePerUs.low, 1.0);
  EXPECT_GE(r.curve.risePerUs.high, 1.0);
  EXPECT_LE(r.curve.kneeUs.low, 2.0);
  EXPECT_GE(r.curve.kneeUs.high, 2.0);
  ASSERT_EQ(r.searches.size(), 8u);
  for (const analysis::OffSearch& s : r.searches) {
    EXPECT_EQ(s.end, analysis::SearchEnd::Found) << s.offUs;
    EXPECT_EQ(s.probes, CalibrationSettings().probesPerOff) << s.offUs;
  }
  // Every cell on the 0.1 µs grid, and the probes where they tell most:
  // most within the jitter of the 50 % point.
  int64_t near = 0;
  for (const analysis::Cell& c : r.cells) {
    EXPECT_NEAR(c.mainUs * 10, std::round(c.mainUs * 10), 1e-9);
    if (std::abs(c.mainUs - (11.0 + std::max(0.0, 2.0 - c.offUs))) <= 0.3 + 1e-9) near += c.total;
  }
  EXPECT_GT(near, r.probes * 8 / 10);
}

TEST(Locate, ReportsOffDelaysWhoseCurveLiesOutsideTheRange) {
  fakes::ModelProber prober(1);
  CalibrationSettings settings;
  settings.locateOffUs = {0, 3};
  settings.highMainUs = 12.0;  // off 0 needs 13 µs
  settings.fit.resamples = 0;
  const analysis::LocateResult r = analysis::locate(prober, settings);
  ASSERT_EQ(r.searches.size(), 2u);
  EXPECT_EQ(r.searches[0].end, analysis::SearchEnd::NeverPasses);
  EXPECT_EQ(r.searches[0].probes, 1);
  EXPECT_EQ(r.searches[1].end, analysis::SearchEnd::Found);

  settings.lowMainUs = 11.5;
  settings.highMainUs = 20;
  settings.locateOffUs = {3};
  EXPECT_EQ(analysis::locate(prober, settings).searches[0].end, analysis::SearchEnd::AlwaysPasses);
}

TEST(Calibrate, CertifiesRecommendsAndHonoursTheCheck) {
  fakes::ModelProber prober(3);
  CalibrationSettings settings;
  settings.target = 1e-3;  // 2,995 reads per confirmation run, to keep the test short
  settings.certifyOffUs = {5};
  settings.fit.resamples = 20;
  std::vector<double> checked;
  const analysis::CalibrationResult r = analysis::calibrate(prober, settings, {}, [&](double us) {
    checked.push_back(us);
    return int64_t{0};
  });
  ASSERT_EQ(r.end, analysis::CalibrationEnd::Recommended) << analysis::calibrationEndName(r.end);
  // The model never fails from 50 % point + jitter on: at off 0 from 13.3 µs,
  // beyond the knee from 11.3 µs, and fails one read in six a step below.
  ASSERT_EQ(r.certified.size(), 3u);
  EXPECT_DOUBLE_EQ(r.certified[0].offUs, 0);
  EXPECT_NEAR(r.certified[0].mainUs, 13.3, 1e-9);
  EXPECT_NEAR(r.certified[1].offUs, 2.5, 0.11);  // the knee + 0.5 µs, on the grid
  EXPECT_NEAR(r.certified[1].mainUs, 11.3, 1e-9);
  EXPECT_DOUBLE_EQ(r.certified[2].offUs, 5);
  EXPECT_NEAR(r.certified[2].mainUs, 11.3, 1e-9);
  ASSERT_TRUE(r.recommendedUs);
  EXPECT_NEAR(*r.recommendedUs, 13.8, 1e-9);
  EXPECT_EQ(checked, std::vector<double>{*r.recommendedUs});
  EXPECT_EQ(r.locateProbes + r.certificationReads, prober.probes);
  EXPECT_GE(r.certificationReads, 3 * 2'995);
  // The trade-off rows carry the certified cycles.
  const auto zero = std::find_if(r.tradeOffs.begin(), r.tradeOffs.end(), [](auto& t) { return t.offUs == 0; });
  ASSERT_NE(zero, r.tradeOffs.end());
  EXPECT_NEAR(*zero->certifiedCycleUs, 13.3, 1e-9);

  // A check that finds mismatches withholds the recommendation.
  fakes::ModelProber again(3);
  const analysis::CalibrationResult refused =
      analysis::calibrate(again, settings, {}, [](double) { return int64_t{3}; });
  EXPECT_EQ(refused.end, analysis::CalibrationEnd::NotVerified);
  EXPECT_FALSE(refused.recommendedUs);
  EXPECT_EQ(refused.verifyMismatches, 3);
}

TEST(Calibrate, StopsBeforeTheNextProbeWhenAsked) {
  fakes::ModelProber prober(1);
  board::StopFlag stop{false};
  analysis::CalibrationControl control;
  control.stop = &stop;
  int64_t reported = 0;
  control.progress = [&](const analysis::CalibrationProgress& p) {
    reported = p.probes;
    if (p.probes >= 512) stop = true;
  };
  try {
    analysis::calibrate(prober, CalibrationSettings{}, control);
    FAIL() << "not stopped";
  } catch (const board::Stopped& s) {
    EXPECT_EQ(s.done, 512);
    EXPECT_EQ(prober.probes, 512);
    EXPECT_EQ(reported, 512);
  }
}

// The board prober on the in-process simulator, paced by a scripted clock:
// no jitter, so the read fails exactly below access + recovery shortfall.
TEST(BoardProber, ReadsTheTestAreaAtTheDelaysAskedFor) {
  fakes::ScriptedClock clock;
  platform::ScopedClock scoped(clock);
  sim::SimConfig config;
  config.timings.jitterUs = 0;
  fakes::SimulatedBoard sim(config);
  const board::FlashLink link{sim, 0, clock};
  // The erased test area is the fill: every byte reads 0xFF when in time.
  const std::vector<uint8_t> fill(static_cast<size_t>(analysis::FillSize), 0xFF);
  analysis::BoardProber prober(link, fill, 7);

  const struct {
    double mainUs, offUs;
    bool failed;
  } cases[] = {{10.9, 3.0, true},  {11.1, 3.0, false}, {11.1, 0.5, true},
               {12.6, 0.5, false}, {12.9, 0, true},    {13.1, 0, false}};
  for (const auto& c : cases) {
    const Probe p = prober.probe(c.mainUs, c.offUs);
    EXPECT_EQ(p.failed, c.failed) << c.mainUs << "/" << c.offUs;
    EXPECT_FALSE(p.stretched);
  }
  // A 2 µs stall near the end of the first main wait (its address write
  // reads the clock once, the wait's start once, then one read per tick):
  // the wait ends late and the probe says so.
  clock.jumps[clock.counterReads + 2 + 11'090] = 2'000;
  EXPECT_TRUE(prober.probe(11.1, 3.0).stretched);
  EXPECT_THROW(analysis::BoardProber(link, std::vector<uint8_t>(16), 1), std::invalid_argument);
}

}  // namespace

namespace {

// The check before recommending starts from an erased sector: a test area
// holding zeros would otherwise keep every bit the fill wants set clear.
TEST(BoardProber, ProgramsAndVerifiesTheFillFromAnErasedSector) {
  fakes::ScriptedClock clock;
  clock.frequency = 1'000'000;  // one tick a microsecond keeps the 64 KiB loops short
  platform::ScopedClock scoped(clock);
  fakes::SimulatedBoard sim;
  const board::FlashLink link{sim, 0, clock};
  analysis::programTestArea(link, std::vector<uint8_t>(static_cast<size_t>(analysis::FillSize), 0x00), 14, 0);
  std::vector<uint8_t> fill(static_cast<size_t>(analysis::FillSize));
  for (size_t i = 0; i < fill.size(); ++i) fill[i] = static_cast<uint8_t>(i * 7 + 1);

  EXPECT_EQ(analysis::programAndVerifyTestFill(link, fill, 13.8, 0), 0);
  const auto flash = sim.sim().flash(0).subspan(board::TestBase, fill.size());
  EXPECT_TRUE(std::equal(flash.begin(), flash.end(), fill.begin()));
  EXPECT_EQ(clock.sleeps, std::vector<uint32_t>{board::TestSectorEraseSettleMs});
}

}  // namespace
