#pragma once

#include <cstdint>

namespace platform {

// A calendar date and time of day, as the system clock reports it.
struct DateTime {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

// The time of day in milliseconds, 0 to 86,399,999; the date plays no part.
uint32_t millisecondsOfDay(const DateTime& t);

// Everything time-related the tool asks of the operating system: the
// high-resolution counter that paces the board, the sleep that waits out an
// erase, and the wall clocks. One object, so tests can swap in a scripted
// clock and run an upload with sector erase without sleeping for seconds.
class Clock {
 public:
  virtual ~Clock() = default;
  // A count that only grows; ticks of counterFrequency() per second.
  virtual int64_t counter() = 0;
  virtual int64_t counterFrequency() = 0;
  virtual void sleepMs(uint32_t milliseconds) = 0;
  virtual DateTime utcNow() = 0;
  virtual DateTime localNow() = 0;
};

// The process-wide clock: the real one unless a test installed another.
Clock& clock();

// The real clock: CLOCK_MONOTONIC in nanoseconds, a thread sleep, and the
// system's UTC and local time.
Clock& realClock();

// Installs another clock for as long as it lives (tests only).
class ScopedClock {
 public:
  explicit ScopedClock(Clock& replacement);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* previous_;
};

}  // namespace platform
