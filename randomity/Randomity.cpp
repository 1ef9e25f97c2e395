#include "randomity/Randomity.h"

namespace randomity {

namespace {

constexpr int kShift = 397;  // distance to the word mixed into each new one
constexpr uint32_t kUpperMask = 0x80000000u;
constexpr uint32_t kLowerMask = 0x7FFFFFFFu;

inline uint32_t twist(uint32_t current, uint32_t next, uint32_t far) {
  const uint32_t y = (current & kUpperMask) | (next & kLowerMask);
  return far ^ (y >> 1) ^ MTMatrix[y & 1u];
}

}  // namespace

// Rebuilds all 624 words in place, in ascending order. Split into three
// loops so the wrap-around needs no modulo in the hot path: words from
// kShift onwards have already been replaced when the second loop reads them.
void Generator::regenerate() {
  uint32_t* mt = state_.data();
  constexpr int n = MTStateSize;
  int k = 0;
  for (; k < n - kShift; ++k) {
    mt[k] = twist(mt[k], mt[k + 1], mt[k + kShift]);
  }
  for (; k < n - 1; ++k) {
    mt[k] = twist(mt[k], mt[k + 1], mt[k + kShift - n]);
  }
  mt[n - 1] = twist(mt[n - 1], mt[0], mt[kShift - 1]);
}

void Generator::seed(uint32_t seed) {
  state_[0] = seed;
  for (int i = 1; i < MTStateSize; ++i) {
    state_[i] = 69069u * state_[i - 1];  // unsigned wrap is the mod 2^32
  }
  index_ = MTUsedUp;
  wordCount_ = 0;
  byteCount_ = 0;
  bitCount_ = 0;
}

void Generator::seedFromClock(platform::Clock& clock) { seed(platform::millisecondsOfDay(clock.utcNow())); }

uint32_t Generator::random() {
  if (index_ >= MTUsedUp) {
    if (index_ == MTNeverSeeded) {
      seedFromClock(*clock_);
    }
    regenerate();
    index_ = 0;
  }
  uint32_t y = state_[index_++];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9D2C5680u;
  y ^= (y << 15) & 0xEFC60000u;
  y ^= y >> 18;
  return y;
}

uint16_t Generator::word() {
  if (wordCount_ > 0) {
    --wordCount_;
  } else {
    wordBuffer_ = random();
    wordCount_ = 1;
  }
  const auto result = static_cast<uint16_t>(wordBuffer_ & 0xFFFFu);
  wordBuffer_ >>= 16;
  return result;
}

uint8_t Generator::byte() {
  if (byteCount_ > 0) {
    --byteCount_;
  } else {
    byteBuffer_ = random();
    byteCount_ = 3;
  }
  const auto result = static_cast<uint8_t>(byteBuffer_ & 0xFFu);
  byteBuffer_ >>= 8;
  return result;
}

bool Generator::bit() {
  if (bitCount_ > 0) {
    --bitCount_;
  } else {
    bitBuffer_ = random();
    bitCount_ = 31;
  }
  const bool result = (bitBuffer_ & 1u) != 0;
  bitBuffer_ >>= 1;
  return result;
}

}  // namespace randomity
