#pragma once

#include <array>
#include <cstdint>

// The tool's one random generator: a Mersenne Twister (MT19937) seeded with
// the original 69069 multiplier rule, so a seed gives a different sequence
// from std::mt19937 (same twist and tempering, different initial state).
//
// There is exactly one generator per process and every caller shares it, so
// the state lives at namespace level. It is not thread-safe; callers that
// use it from more than one thread must serialise access themselves.
//
// Until something seeds it, the generator is "never seeded": the first
// output seeds it from the time of day. Nothing brings that state back.
namespace randomity {

inline constexpr int32_t MTStateSize = 624;
// MTIndex values beyond the valid positions 0..623.
inline constexpr int32_t MTUsedUp = 624;
inline constexpr int32_t MTNeverSeeded = 625;

// The twist's conditional XOR, indexed by the low bit of the combined word.
inline constexpr std::array<uint32_t, 2> MTMatrix{0u, 0x9908B0DFu};

// Shared generator state. Exposed so tests and diagnostics can inspect it;
// change it only through the functions below.
extern std::array<uint32_t, MTStateSize> MTState;
// 0..623: the next output tempers MTState[MTIndex]; MTUsedUp: regenerate
// before the next output; MTNeverSeeded: seed from the clock first.
extern int32_t MTIndex;

// Leftovers of the last output each stream took, and how many units remain.
extern uint32_t WordBuffer;
extern int32_t WordCount;
extern uint32_t ByteBuffer;
extern int32_t ByteCount;
extern uint32_t BitBuffer;
extern int32_t BitCount;

// Fills the state from `seed` and empties all three streams; the next output
// regenerates the state first.
void MTSeed(uint32_t seed);

// Seeds with the milliseconds since midnight UTC of the process-wide clock.
// Only MTRandom() calls it, when the generator was never seeded.
void MTSeedFromClock();

// The next 32-bit output.
uint32_t MTRandom();

// Streams that split outputs into smaller units, least significant first.
// Each stream keeps its own leftovers and takes a new output only when they
// are used up, so the streams interleave with each other and with MTRandom()
// on a shared sequence of outputs.
uint16_t RandomWord();  // two per output
uint8_t RandomByte();   // four per output
bool RandomBit();       // 32 per output; true for a 1 bit

}  // namespace randomity
