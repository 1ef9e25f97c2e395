#pragma once

#include <array>
#include <cstdint>

#include "platform/Clock.h"

// The tool's random generator: a Mersenne Twister (MT19937) seeded with the
// original 69069 multiplier rule, so a seed gives a different sequence from
// std::mt19937 (same twist and tempering, different initial state).
namespace randomity {

inline constexpr int32_t MTStateSize = 624;
// Generator::index() values beyond the valid positions 0..623.
inline constexpr int32_t MTUsedUp = 624;
inline constexpr int32_t MTNeverSeeded = 625;

// The twist's conditional XOR, indexed by the low bit of the combined word.
inline constexpr std::array<uint32_t, 2> MTMatrix{0u, 0x9908B0DFu};

// One generator with its three streams. A value: whoever runs a job owns the
// generator it draws from (the windows share one for the whole program, the
// command line makes one per job), so jobs in one process never disturb each
// other's sequences. Copying it copies the whole state, which is how a caller
// sets a point to come back to. Not thread-safe; one job's thread uses it.
//
// Until something seeds it, the generator is "never seeded": the first
// output seeds it from the time of day of the clock it was made with.
// Nothing brings that state back.
class Generator {
 public:
  // clock: what a never-seeded generator seeds from at its first output; it
  // must outlive the generator.
  explicit Generator(platform::Clock& clock) : clock_(&clock) {}

  // Fills the state from `seed` and empties all three streams; the next
  // output regenerates the state first.
  void seed(uint32_t seed);
  // Seeds with the milliseconds since midnight UTC of `clock`.
  void seedFromClock(platform::Clock& clock);

  // The next 32-bit output.
  uint32_t random();

  // Streams that split outputs into smaller units, least significant first.
  // Each stream keeps its own leftovers and takes a new output only when they
  // are used up, so the streams interleave with each other and with random()
  // on a shared sequence of outputs.
  uint16_t word();  // two per output
  uint8_t byte();   // four per output
  bool bit();       // 32 per output; true for a 1 bit

  // For tests and diagnostics. index(): 0..623, the next output tempers
  // state()[index()]; MTUsedUp: regenerate before the next output;
  // MTNeverSeeded: seed from the clock first.
  const std::array<uint32_t, MTStateSize>& state() const { return state_; }
  int32_t index() const { return index_; }

  bool operator==(const Generator&) const = default;

 private:
  void regenerate();

  platform::Clock* clock_;
  std::array<uint32_t, MTStateSize> state_{};
  int32_t index_ = MTNeverSeeded;
  // Leftovers of the last output each stream took, and how many units remain.
  uint32_t wordBuffer_ = 0;
  int32_t wordCount_ = 0;
  uint32_t byteBuffer_ = 0;
  int32_t byteCount_ = 0;
  uint32_t bitBuffer_ = 0;
  int32_t bitCount_ = 0;
};

}  // namespace randomity
