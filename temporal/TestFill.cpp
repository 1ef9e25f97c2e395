/*
 * Makes the random test fill from a seed based on the time of day, and words the result of
 * checking an upload.
 */
#include "temporal/TestFill.h"

#include "platform/TextForms.h"
#include "randomity/Randomity.h"

namespace temporal {

uint32_t RandomSeed = 0;

uint32_t NextRandSeed() {
  // Unsigned arithmetic wraps modulo 2^32, which this generator relies on.
  RandomSeed = RandomSeed * 134775813u + 1u;
  return RandomSeed;
}

uint32_t millisecondsOfDay(const platform::DateTime& utc) {
  return static_cast<uint32_t>(((utc.hour * 60 + utc.minute) * 60 + utc.second) * 1000 + utc.millisecond);
}

uint32_t SeedNewFill() {
  RandomSeed = millisecondsOfDay(platform::clock().utcNow());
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
  // Rounds to hundredths of a percent, ties to even: 3 mismatches in 800 give 37.5, which becomes
  // 38 and prints as 0.38.
  const long double hundredths =
      platform::roundHalfEven(static_cast<long double>(mismatches) / static_cast<long double>(total) * 10000.0L);
  return "Upload " + platform::floatText(hundredths / 100.0L) + "% failure (" + platform::decimalText(mismatches) +
         "/" + platform::decimalText(total) + ")…";
}

}  // namespace temporal
