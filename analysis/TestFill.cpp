/*
 * Makes pseudo-random test fills and words the result of their upload; SeedNewFill has to run just
 * before GenerateFill, or the seed it returned does not describe those bytes.
 */
#include "analysis/TestFill.h"

#include "platform/TextForms.h"

namespace analysis {

uint32_t NextRandSeed(uint32_t& randomSeed) {
  randomSeed = randomSeed * 134775813u + 1u;
  return randomSeed;
}

uint32_t SeedNewFill(FillRandom& random) {
  random.RandomSeed = platform::millisecondsOfDay(platform::clock().utcNow());
  // Stepped once before use: at midnight UTC the clock gives 0 and the seed is 1.
  const uint32_t seed = NextRandSeed(random.RandomSeed);
  random.generator.seed(seed);
  return seed;
}

std::vector<uint8_t> GenerateFill(randomity::Generator& generator) {
  std::vector<uint8_t> fill(FillSize);
  for (uint8_t& byte : fill) byte = generator.byte();
  return fill;
}

QString VerificationLine(int64_t mismatches, int64_t total) {
  if (mismatches == 0) return QStringLiteral("Upload verified…");
  // One mismatch in 65536 rounds to 0.00%, so only the counts reveal it.
  return "Upload " + platform::percentText(mismatches, total) + "% failure (" + platform::decimalText(mismatches) +
         "/" + platform::decimalText(total) + ")…";
}

}  // namespace analysis
