#pragma once

#include <algorithm>
#include <cstdint>
#include <random>

#include "analysis/Calibration.h"

namespace fakes {

// The simulated board's read timing as a formula, without a clock: a read
// fails when its main delay falls short of the access time, plus the
// recovery shortfall when the off delay before it is below the recovery
// time, plus a jitter drawn uniformly from ±jitter. Its 50 % point is
// therefore access + max(0, recovery − off) exactly.
class ModelProber : public analysis::Prober {
 public:
  explicit ModelProber(uint64_t seed, double accessUs = 11.0, double recoveryUs = 2.0, double jitterUs = 0.3)
      : random_(seed), accessUs_(accessUs), recoveryUs_(recoveryUs), jitterUs_(jitterUs) {}

  double main50(double offUs) const { return accessUs_ + std::max(0.0, recoveryUs_ - offUs); }

  analysis::Probe probe(double mainUs, double offUs) override {
    ++probes;
    std::uniform_real_distribution<double> jitter(-jitterUs_, jitterUs_);
    return {mainUs < main50(offUs) + jitter(random_), false};
  }

  int64_t probes = 0;

 private:
  std::mt19937_64 random_;
  double accessUs_;
  double recoveryUs_;
  double jitterUs_;
};

}  // namespace fakes
