#pragma once

#include <memory>

#include "board/Board.h"
#include "platform/Clock.h"
#include "sim/SimBoard.h"

namespace fakes {

// The in-process simulator behind the board interface. Its time is the
// process-wide platform clock, so a scripted clock paces both the busy-waits
// and the simulated flash, and erases take no real time.
class SimulatedBoard : public board::Board {
 public:
  explicit SimulatedBoard(const sim::SimConfig& config = zeroTiming())
      : sim_(config, [] {
          platform::Clock& clock = platform::clock();
          // Nanoseconds, whatever the counter's frequency.
          return static_cast<int64_t>(static_cast<long double>(clock.counter()) * 1e9L /
                                      static_cast<long double>(clock.counterFrequency()));
        }) {}

  static sim::SimConfig zeroTiming() {
    sim::SimConfig config;
    config.timings = sim::SimTimings::none();
    return config;
  }

  sim::SimBoard& sim() { return sim_; }

  int32_t getHighestBoardIndex() override { return sim_.highestBoardIndex(); }
  uint32_t getName(board::BoardIndex b, uint32_t capacity, char* buffer, uint32_t* length) override {
    return sim_.getName(b, capacity, buffer, length);
  }
  uint32_t getDeviceId(board::BoardIndex b, uint32_t* id) override { return sim_.getDeviceId(b, id); }
  uint32_t out32(board::BoardIndex b, uint32_t offset, uint32_t value) override {
    return sim_.out32(b, offset, value);
  }
  uint32_t in32(board::BoardIndex b, uint32_t offset) override { return sim_.in32(b, offset); }

 private:
  sim::SimBoard sim_;
};

}  // namespace fakes
