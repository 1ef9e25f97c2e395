#pragma once

#include <QString>
#include <cstdint>
#include <vector>

#include "platform/Clock.h"
#include "randomity/Randomity.h"

namespace analysis {

// A test fill covers the whole test area: sector 7, 64 KiB.
inline constexpr int64_t FillSize = 0x10000;

// What test fills and the analysis draw on: the generator, and the seed
// behind the last generated fill. Owned by whoever runs the jobs (the
// windows one for the program, the command line one per job).
struct FillRandom {
  // clock: what a never-seeded generator seeds from (see
  // randomity::Generator).
  explicit FillRandom(platform::Clock& clock) : generator(clock) {}

  randomity::Generator generator;
  // NextRandSeed advances it.
  uint32_t RandomSeed = 0;
};

// randomSeed := randomSeed × 134775813 + 1 (mod 2^32); returns the new value.
uint32_t NextRandSeed(uint32_t& randomSeed);

// Seeds the generator for a new fill from the UTC clock and returns the seed
// used (which names the fill's file).
uint32_t SeedNewFill(FillRandom& random);

// FillSize bytes from the generator's byte stream.
std::vector<uint8_t> GenerateFill(randomity::Generator& generator);

// The last line of a fill upload: "Upload verified…" without mismatches,
// else "Upload P% failure (M/N)…" with P the share in percent to two
// decimals, halves to even.
QString VerificationLine(int64_t mismatches, int64_t total);

}  // namespace analysis
