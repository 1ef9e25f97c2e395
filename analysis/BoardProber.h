#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "analysis/Calibration.h"
#include "board/FlashOperations.h"

// The calibration's probe on a board: the test area holds a known fill, and a
// probe reads one byte of it at a random offset and compares.
namespace analysis {

// Microseconds in counter ticks, halves to even.
int64_t ticksFromMicroseconds(double us, int64_t ticksPerSecond);

class BoardProber : public Prober {
 public:
  // fill: what the test area holds, exactly analysis::FillSize bytes
  // (copied; std::invalid_argument otherwise). seed: the offsets' generator,
  // so a run can be repeated probe for probe.
  BoardProber(const board::FlashLink& link, std::span<const uint8_t> fill, uint32_t seed);

  // Two reads of the same byte at the same delays; the second is the one
  // judged. The first sets the gap before the second's address write to the
  // off delay under test, whatever the previous probe's delays were. Stretched
  // when a wait of either read ended more than analysis::StretchLimitTenths
  // late.
  Probe probe(double mainUs, double offUs) override;

 private:
  struct Ticks {
    int64_t main;
    int64_t off;
  };

  board::FlashLink link_;
  std::vector<uint8_t> fill_;
  std::mt19937 random_;
  int64_t stretchLimitTicks_;
  std::map<std::pair<double, double>, Ticks> ticks_;  // the conversion per delay pair, done once
};

// The check before a delay is recommended: erases the test sector (the
// calibration's own, holding nothing but its fill), programs the fill at
// these delays and counts the bytes that read back different at them.
int64_t programAndVerifyTestFill(const board::FlashLink& link, std::span<const uint8_t> fill, double mainUs,
                                 double offUs, const board::LoopControl& control = {});

}  // namespace analysis
