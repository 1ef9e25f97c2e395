#include "analysis/TestFill.h"

#include "platform/TextForms.h"
#include "randomity/Randomity.h"

namespace analysis {

uint32_t RandomSeed = 0;

uint32_t NextRandSeed() {
  RandomSeed = RandomSeed * 134775813u + 1u;
  return RandomSeed;
}

uint32_t SeedNewFill() {
  RandomSeed = platform::millisecondsOfDay(platform::clock().utcNow());
  const uint32_t seed = NextRandSeed();
  randomity::MTSeed(seed);
  return seed;
}

std::vector<uint8_t> GenerateFill() {
  std::vector<uint8_t> fill(FillSize);
  for (uint8_t& byte : fill) byte = randomity::RandomByte();
  return fill;
}

QString VerificationLine(int64_t mismatches, int64_t total) {
  if (mismatches == 0) return QStringLiteral("Upload verified…");
  return "Upload " + platform::percentText(mismatches, total) + "% failure (" + platform::decimalText(mismatches) +
         "/" + platform::decimalText(total) + ")…";
}

}  // namespace analysis
