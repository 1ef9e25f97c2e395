/*
 * Runs the calibration's probes on the board: delays given in microseconds become counter ticks, a
 * random byte of the test area is read twice at them, and the second value is compared with the
 * fill kept here. The verdict means something only while the area still holds that fill. A
 * separate check erases, programs and recounts the whole area at one delay pair.
 */
#include "analysis/BoardProber.h"

#include <stdexcept>

#include "analysis/DelayAnalysis.h"
#include "analysis/TestArea.h"
#include "analysis/TestFill.h"
#include "board/Ticks.h"
#include "platform/TextForms.h"

namespace analysis {

int64_t ticksFromMicroseconds(double us, int64_t ticksPerSecond) {
  // At 10 MHz, 0.25 µs is 2.5 ticks and gives 2, while 0.75 µs is 7.5 ticks and gives 8.
  return platform::roundHalfEven(static_cast<long double>(us) * static_cast<long double>(ticksPerSecond) / 1e6L);
}

BoardProber::BoardProber(const board::FlashLink& link, std::span<const uint8_t> fill, uint32_t seed)
    : link_(link),
      fill_(fill.begin(), fill.end()),
      random_(seed),
      stretchLimitTicks_(board::ticksFromTenths(analysis::StretchLimitTenths, link.clock.counterFrequency())) {
  if (fill_.size() != static_cast<std::size_t>(analysis::FillSize)) {
    throw std::invalid_argument("the calibration's fill must cover the whole test area");
  }
}

Probe BoardProber::probe(double mainUs, double offUs) {
  auto found = ticks_.find({mainUs, offUs});
  if (found == ticks_.end()) {
    const int64_t frequency = link_.clock.counterFrequency();
    found = ticks_
                .emplace(std::pair{mainUs, offUs},
                         Ticks{ticksFromMicroseconds(mainUs, frequency), ticksFromMicroseconds(offUs, frequency)})
                .first;
  }
  const Ticks ticks = found->second;
  // FillSize is 2^16: the low half of an output is a uniform offset.
  static_assert(analysis::FillSize == 0x10000);
  const auto offset = static_cast<uint16_t>(random_() & 0xFFFFu);
  const board::TestRead settle = board::readTestByteTimed(link_, offset, ticks.main, ticks.off);
  const board::TestRead read = board::readTestByteTimed(link_, offset, ticks.main, ticks.off);
  // A late settling read marks the probe as stretched even when the judged read kept its time.
  return {read.value != fill_[offset], std::max(settle.lateTicks, read.lateTicks) > stretchLimitTicks_};
}

int64_t programAndVerifyTestFill(const board::FlashLink& link, std::span<const uint8_t> fill, double mainUs,
                                 double offUs, const board::LoopControl& control) {
  const int64_t frequency = link.clock.counterFrequency();
  const int64_t mainTicks = ticksFromMicroseconds(mainUs, frequency);
  const int64_t offTicks = ticksFromMicroseconds(offUs, frequency);
  // Programming flash only clears bits, so the erase must come first.
  analysis::eraseTestSector(link);
  analysis::programTestArea(link, fill, mainTicks, offTicks, control);
  return analysis::countTestAreaMismatches(link, fill, mainTicks, offTicks, control);
}

}  // namespace analysis
