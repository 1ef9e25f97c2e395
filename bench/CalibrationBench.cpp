#include "bench/CalibrationBench.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "analysis/BoardProber.h"
#include "analysis/Calibration.h"
#include "board/Board.h"
#include "platform/Clock.h"
#include "sim/SimBoard.h"
#include "analysis/TestFill.h"

namespace {

// A nanosecond counter that moves one tick per reading and never sleeps: the
// simulator's waits cost no wall time beyond the readings themselves, and a
// run is the same on every machine.
class VirtualClock : public platform::Clock {
 public:
  int64_t counter() override { return ++now_; }
  int64_t counterFrequency() override { return 1'000'000'000; }
  void sleepMs(uint32_t milliseconds) override { now_ += int64_t{milliseconds} * 1'000'000; }
  platform::DateTime utcNow() override { return {}; }
  platform::DateTime localNow() override { return {}; }

 private:
  int64_t now_ = 0;
};

class SimulatorBoard : public board::Board {
 public:
  SimulatorBoard(const sim::SimConfig& config, VirtualClock& clock)
      : sim_(config, [&clock] { return clock.counter(); }) {}
  int32_t getHighestBoardIndex() override { return sim_.highestBoardIndex(); }
  uint32_t getName(board::BoardIndex b, uint32_t capacity, char* buffer, uint32_t* length) override {
    return sim_.getName(b, capacity, buffer, length);
  }
  uint32_t getDeviceId(board::BoardIndex b, uint32_t* id) override { return sim_.getDeviceId(b, id); }
  uint32_t out32(board::BoardIndex b, uint32_t offset, uint32_t value) override { return sim_.out32(b, offset, value); }
  uint32_t in32(board::BoardIndex b, uint32_t offset) override { return sim_.in32(b, offset); }

 private:
  sim::SimBoard sim_;
};

}  // namespace

void calibrationBench() {
  constexpr int Seeds = 10;
  const std::vector<double> checkedOffUs{0, 0.5, 1, 1.5, 2, 3};
  // The erased test area reads 0xFF throughout: that is the fill.
  const std::vector<uint8_t> fill(static_cast<size_t>(analysis::FillSize), 0xFF);
  std::vector<double> probes, errors;
  for (int seed = 1; seed <= Seeds; ++seed) {
    VirtualClock clock;
    sim::SimConfig config;  // the default timing: access 11 µs, recovery 2 µs, jitter ±0.3 µs
    config.seed = static_cast<uint64_t>(seed);
    SimulatorBoard sim(config, clock);
    const board::FlashLink link{sim, 0, clock};
    analysis::BoardProber prober(link, fill, static_cast<uint32_t>(seed));
    const analysis::LocateResult r = analysis::locate(prober, analysis::CalibrationSettings{});
    double worst = 0;
    for (const double off : checkedOffUs) {
      const double truth = config.timings.accessUs + std::max(0.0, config.timings.recoveryUs - off);
      worst = std::max(worst, r.curve.curveFitted() ? std::abs(r.curve.main50(off) - truth) : INFINITY);
    }
    probes.push_back(static_cast<double>(r.probes));
    errors.push_back(worst);
  }
  std::sort(probes.begin(), probes.end());
  std::sort(errors.begin(), errors.end());
  // The median of ten is the mean of the middle two; the 95th percentile by
  // nearest rank is the worst of ten.
  std::printf("calibrate_probes: %.4f\n", (probes[Seeds / 2 - 1] + probes[Seeds / 2]) / 2);
  std::printf("calibrate_main50_err_p95_us: %.4f\n", errors[static_cast<size_t>(std::ceil(0.95 * Seeds)) - 1]);
}
