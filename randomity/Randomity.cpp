#include "randomity/Randomity.h"

#include "platform/Clock.h"

namespace randomity {

std::array<uint32_t, MTStateSize> MTState{};
int32_t MTIndex = MTNeverSeeded;

uint32_t WordBuffer = 0;
int32_t WordCount = 0;
uint32_t ByteBuffer = 0;
int32_t ByteCount = 0;
uint32_t BitBuffer = 0;
int32_t BitCount = 0;

namespace {

constexpr int kShift = 397;  // distance to the word mixed into each new one
constexpr uint32_t kUpperMask = 0x80000000u;
constexpr uint32_t kLowerMask = 0x7FFFFFFFu;

inline uint32_t twist(uint32_t current, uint32_t next, uint32_t far) {
  const uint32_t y = (current & kUpperMask) | (next & kLowerMask);
  return far ^ (y >> 1) ^ MTMatrix[y & 1u];
}

// Rebuilds all 624 words in place, in ascending order. Split into three
// loops so the wrap-around needs no modulo in the hot path: words from
// kShift onwards have already been replaced when the second loop reads them.
void regenerate() {
  uint32_t* mt = MTState.data();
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

}  // namespace

void MTSeed(uint32_t seed) {
  MTState[0] = seed;
  for (int i = 1; i < MTStateSize; ++i) {
    MTState[i] = 69069u * MTState[i - 1];  // unsigned wrap is the mod 2^32
  }
  MTIndex = MTUsedUp;
  WordCount = 0;
  ByteCount = 0;
  BitCount = 0;
}

void MTSeedFromClock() { MTSeed(platform::millisecondsOfDay(platform::clock().utcNow())); }

uint32_t MTRandom() {
  if (MTIndex >= MTUsedUp) {
    if (MTIndex == MTNeverSeeded) {
      MTSeedFromClock();
    }
    regenerate();
    MTIndex = 0;
  }
  uint32_t y = MTState[MTIndex++];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9D2C5680u;
  y ^= (y << 15) & 0xEFC60000u;
  y ^= y >> 18;
  return y;
}

uint16_t RandomWord() {
  if (WordCount > 0) {
    --WordCount;
  } else {
    WordBuffer = MTRandom();
    WordCount = 1;
  }
  const auto result = static_cast<uint16_t>(WordBuffer & 0xFFFFu);
  WordBuffer >>= 16;
  return result;
}

uint8_t RandomByte() {
  if (ByteCount > 0) {
    --ByteCount;
  } else {
    ByteBuffer = MTRandom();
    ByteCount = 3;
  }
  const auto result = static_cast<uint8_t>(ByteBuffer & 0xFFu);
  ByteBuffer >>= 8;
  return result;
}

bool RandomBit() {
  if (BitCount > 0) {
    --BitCount;
  } else {
    BitBuffer = MTRandom();
    BitCount = 31;
  }
  const bool result = (BitBuffer & 1u) != 0;
  BitBuffer >>= 1;
  return result;
}

}  // namespace randomity
