#pragma once

#include <QString>
#include <cstdint>

#include "platform/Clock.h"

// Delays typed in microseconds, turned into counter ticks, and the wait that
// spends them.
namespace board {

// The longest delay a job may ask for, in microseconds: a bound on what
// can be typed, far above any board's need.
inline constexpr int32_t MaxDelayMicroseconds = 100'000;

// The delay text (microseconds, locale decimal separator) in counter ticks:
// delay * ticksPerSecond / 1,000,000 in extended precision, halves to even.
// Throws platform::UserError for a text that is no number, and
// "Invalid floating point operation" when the ticks do not fit 64 bits.
int64_t delayTicks(const QString& text, int64_t ticksPerSecond);

// The delay text in tenths of a microsecond, halves to even.
int64_t tenthsFromText(const QString& text);

// Tenths of a microsecond in counter ticks, halves to even.
int64_t ticksFromTenths(int64_t tenths, int64_t ticksPerSecond);

// Spins until the counter has moved `ticks` past its first reading and
// returns how many ticks past that deadline the last reading came: about 0
// on a quiet machine, more when the thread was held up (an interrupt, a
// stall of the machine) just before the wait could end. The lateness is the
// loop's own last difference, so reporting it costs nothing extra. The
// counter is read at least twice, so even a zero wait costs one more read.
// Nothing else happens in the loop: no sleep, no yield, no events; it runs
// once per byte cycle and its cost is part of the timing. Differences are
// taken modulo 2^64 so a counter wrapping past INT64_MAX is harmless.
inline int64_t busyWait(platform::Clock& clock, int64_t ticks) {
  // A wait of zero or less ends at the second reading. Taken as zero rather
  // than added: a deadline near INT64_MIN would wrap and spin for centuries.
  if (ticks < 0) ticks = 0;
  const uint64_t deadline = static_cast<uint64_t>(clock.counter()) + static_cast<uint64_t>(ticks);
  int64_t late = 0;
  do {
    late = static_cast<int64_t>(static_cast<uint64_t>(clock.counter()) - deadline);
  } while (late < 0);
  return late;
}

}  // namespace board
