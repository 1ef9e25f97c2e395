#include "board/Ticks.h"

#include "platform/TextForms.h"

namespace board {

int64_t delayTicks(const QString& text, int64_t ticksPerSecond) {
  const long double delay = platform::textToFloat(text);
  return platform::roundHalfEven(delay * static_cast<long double>(ticksPerSecond) / 1'000'000.0L);
}

int64_t tenthsFromText(const QString& text) { return platform::roundHalfEven(platform::textToFloat(text) * 10.0L); }

int64_t ticksFromTenths(int64_t tenths, int64_t ticksPerSecond) {
  int64_t product = 0;
  if (!__builtin_mul_overflow(ticksPerSecond, tenths, &product)) {
    return platform::roundHalfEven(static_cast<long double>(product) / 10'000'000.0L);
  }
  // Past 64 bits (delays of some 15 minutes at a nanosecond counter) the
  // product is taken in extended precision instead, like delayTicks does.
  return platform::roundHalfEven(static_cast<long double>(ticksPerSecond) * static_cast<long double>(tenths) /
                                 10'000'000.0L);
}

}  // namespace board
