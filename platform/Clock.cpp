/*
 * Serves the time through one replaceable object: clock() returns what `current` points to, or the
 * shared RealClock while it is null. Each ScopedClock remembers the pointer it found and puts it
 * back, so nested ones must end in reverse order of their creation.
 */
#include "platform/Clock.h"

#include <chrono>
#include <ctime>
#include <thread>

namespace platform {
namespace {

// std::tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
DateTime fromTm(const std::tm& t, int millisecond) {
  return DateTime{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, millisecond};
}

class RealClock final : public Clock {
 public:
  int64_t counter() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  // Matches the nanosecond ticks of counter(); the two must change together.
  int64_t counterFrequency() override { return 1'000'000'000; }
  void sleepMs(uint32_t milliseconds) override { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }
  DateTime utcNow() override { return now(true); }
  DateTime localNow() override { return now(false); }

 private:
  static DateTime now(bool utc) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    std::tm t{};
    if (utc) {
      ::gmtime_r(&ts.tv_sec, &t);
    } else {
      ::localtime_r(&ts.tv_sec, &t);
    }
    // Truncates: 999,999,999 ns gives 999, never 1000.
    return fromTm(t, static_cast<int>(ts.tv_nsec / 1'000'000));
  }
};

Clock* current = nullptr;

}  // namespace

uint32_t millisecondsOfDay(const DateTime& t) {
  // At most 86,399,999, so the arithmetic fits in 32 bits.
  return ((static_cast<uint32_t>(t.hour) * 60u + static_cast<uint32_t>(t.minute)) * 60u +
          static_cast<uint32_t>(t.second)) *
             1000u +
         static_cast<uint32_t>(t.millisecond);
}

Clock& realClock() {
  static RealClock real;
  return real;
}

Clock& clock() { return current != nullptr ? *current : realClock(); }

// Keeps only the address, so the replacement must outlive this object.
ScopedClock::ScopedClock(Clock& replacement) : previous_(current) { current = &replacement; }

ScopedClock::~ScopedClock() { current = previous_; }

}  // namespace platform
