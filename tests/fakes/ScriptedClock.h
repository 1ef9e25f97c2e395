#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "platform/Clock.h"

namespace fakes {

// A clock that moves only when read or slept on: each counter() read adds
// `step` ticks, and a sleep advances the counter by the time slept (and is
// recorded) without sleeping. Busy-waits therefore end after a known number
// of reads, and an erase costs no real time. A jump stands for a stall of
// the machine: at a chosen read the counter leaps further than one step.
class ScriptedClock : public platform::Clock {
 public:
  int64_t now = 0;
  int64_t step = 1;
  int64_t frequency = 1'000'000'000;
  std::vector<uint32_t> sleeps;
  int64_t counterReads = 0;
  // Read number (counting from 1, as counterReads does) -> extra ticks the
  // counter leaps at that read.
  std::map<int64_t, int64_t> jumps;
  platform::DateTime utc{2026, 12, 16, 10, 15, 30, 250};
  platform::DateTime local{2026, 12, 16, 11, 15, 30, 250};

  int64_t counter() override {
    ++counterReads;
    now += step;
    if (const auto jump = jumps.find(counterReads); jump != jumps.end()) now += jump->second;
    return now;
  }
  int64_t counterFrequency() override { return frequency; }
  void sleepMs(uint32_t milliseconds) override {
    sleeps.push_back(milliseconds);
    now += static_cast<int64_t>(milliseconds) * (frequency / 1000);
  }
  platform::DateTime utcNow() override { return utc; }
  platform::DateTime localNow() override { return local; }
};

}  // namespace fakes
