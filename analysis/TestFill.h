#pragma once

#include <QString>
#include <cstdint>
#include <vector>

#include "platform/Clock.h"

namespace analysis {

// A test fill covers the whole test area: sector 7, 64 KiB.
inline constexpr int64_t FillSize = 0x10000;

// The seed behind the last generated fill; NextRandSeed advances it.
extern uint32_t RandomSeed;

// RandomSeed := RandomSeed × 134775813 + 1 (mod 2^32); returns the new value.
uint32_t NextRandSeed();

// Seeds the shared generator for a new fill from the UTC clock and returns
// the seed used (which names the fill's file).
uint32_t SeedNewFill();

// FillSize bytes from the shared generator's byte stream.
std::vector<uint8_t> GenerateFill();

// The last line of a fill upload: "Upload verified…" without mismatches,
// else "Upload P% failure (M/N)…" with P the share in percent to two
// decimals, halves to even.
QString VerificationLine(int64_t mismatches, int64_t total);

}  // namespace analysis
