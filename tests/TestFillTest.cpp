// The analysis window's test fill without the window: its seed, its bytes
// and the line that reports how well it was programmed.
#include <gtest/gtest.h>

#include <QLocale>
#include <memory>
#include <vector>

#include "analysis/TestFill.h"
#include "fakes/ReferenceGenerator.h"
#include "fakes/ScriptedClock.h"
#include "platform/Clock.h"
#include "randomity/Randomity.h"

namespace {

using fakes::ReferenceGenerator;

// Swaps the process-wide default QLocale for the length of a scope. The destructor puts the old
// one back even when a test leaves early, so later tests don't inherit it. Copying is deleted
// because a second copy would restore the default twice.
class ScopedDefaultLocale {
 public:
  explicit ScopedDefaultLocale(const QLocale& locale) { QLocale::setDefault(locale); }
  ~ScopedDefaultLocale() { QLocale::setDefault(previous_); }
  ScopedDefaultLocale(const ScopedDefaultLocale&) = delete;
  ScopedDefaultLocale& operator=(const ScopedDefaultLocale&) = delete;

 private:
  // A default-constructed QLocale takes on the current default. Members are initialised before the
  // constructor body runs, so this captures the old locale before setDefault replaces it.
  QLocale previous_;
};

TEST(TestFillSeed, NextRandSeedIsTheLinearCongruenceModulo2To32) {
  struct Case {
    uint32_t before;
    uint32_t after;
  };
  // One step is seed * 134775813 + 1, kept to 32 bits. For 0xFFFFFFFF that is 2^32 - 134775813 + 1
  // = 4160191484. The last row multiplies in 64 bits and lets the cast drop the high part.
  const Case cases[] = {
      {0u, 1u},
      {1u, 134'775'814u},
      {2u, 269'551'627u},
      // -1 times the multiplier, plus one, wraps.
      {0xFFFF'FFFFu, 4'160'191'484u},
      {86'399'999u, static_cast<uint32_t>(86'399'999ull * 134'775'813ull + 1ull)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    // NextRandSeed changes its argument as well as returning the result, so it gets a mutable copy
    // and both are checked.
    uint32_t randomSeed = c.before;
    EXPECT_EQ(analysis::NextRandSeed(randomSeed), c.after);
    EXPECT_EQ(randomSeed, c.after);
  }
  // Each call advances from where the last one left the seed.
  uint32_t randomSeed = 0;
  // Takes the seed from 0 to 1; the next call must then give 1 * 134775813 + 1.
  analysis::NextRandSeed(randomSeed);
  EXPECT_EQ(analysis::NextRandSeed(randomSeed), 134'775'814u);
}

TEST(TestFillSeed, MillisecondsOfDayIgnoresTheDate) {
  struct Case {
    platform::DateTime utc;
    uint32_t expected;
  };
  // 10:15:30.250 is 36000000 + 900000 + 30000 + 250 = 36930250. The range runs from 0 at midnight
  // to 86399999 in the last millisecond.
  const Case cases[] = {
      {{2026, 1, 1, 0, 0, 0, 0}, 0u},
      {{1999, 12, 31, 0, 0, 0, 1}, 1u},
      {{2026, 12, 16, 10, 15, 30, 250}, 36'930'250u},
      {{2030, 6, 30, 23, 59, 59, 999}, 86'399'999u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(platform::millisecondsOfDay(c.utc), c.expected);
  }
}

TEST(TestFillSeed, NewFillSeedsItsGeneratorFromTheUtcTimeOfDay) {
  struct Case {
    platform::DateTime utc;
    uint32_t seed;
  };
  // The expected seed is one congruence step past the time of day, so midnight, 0 ms, yields 1
  // rather than 0.
  const Case cases[] = {
      {{2026, 12, 16, 0, 0, 0, 0}, 1u},
      {{2026, 12, 16, 10, 15, 30, 250}, static_cast<uint32_t>(36'930'250ull * 134'775'813ull + 1ull)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    // Declared ahead of the objects that are handed it, so it is destroyed after them.
    fakes::ScriptedClock clock;
    clock.utc = c.utc;
    // The local time must play no part.
    clock.local = {2026, 12, 16, 7, 7, 7, 7};
    platform::ScopedClock useClock(clock);
    analysis::FillRandom random(clock);
    // A leftover seed that must be overwritten. Stepping on from it instead of from the time of
    // day would give a different result.
    random.RandomSeed = 0xDEAD'BEEFu;
    analysis::FillRandom other(clock);
    other.generator.seed(4357);
    // A copy of the state, compared after random is seeded to show that the two jobs share no
    // generator.
    const randomity::Generator untouched = other.generator;

    EXPECT_EQ(analysis::SeedNewFill(random), c.seed);
    EXPECT_EQ(random.RandomSeed, c.seed);
    // Starts from the stepped seed, not from the raw milliseconds.
    ReferenceGenerator reference(c.seed);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(random.generator.random(), reference.next()) << "output " << k;
    EXPECT_TRUE(other.generator == untouched) << "another job's generator";
    EXPECT_EQ(other.RandomSeed, 0u);
  }
}

TEST(TestFillGenerate, TakesSixtyFourKiBFromTheByteStreamWhereItStands) {
  fakes::ScriptedClock clock;
  randomity::Generator generator(clock);
  generator.seed(0x1234'5678u);
  // One byte already taken: the fill continues the stream, leftovers first.
  const uint8_t first = generator.byte();
  const std::vector<uint8_t> fill = analysis::GenerateFill(generator);

  ASSERT_EQ(fill.size(), static_cast<std::size_t>(analysis::FillSize));
  // Asks for one byte more than the fill, because the byte drawn beforehand is the first of the
  // same stream. Reseeding or skipping leftover bytes in GenerateFill would break the match.
  std::vector<uint8_t> expected = ReferenceGenerator(0x1234'5678u).bytes(1 + analysis::FillSize);
  EXPECT_EQ(first, expected.front());
  expected.erase(expected.begin());
  EXPECT_EQ(fill, expected);
}

struct VerificationCase {
  int64_t mismatches;
  int64_t total;
  const char* english;
  const char* german;
};

TEST(TestFillVerificationLine, ShowsTheFailureShareToHundredthsHalvesToEvenWithPlainCounts) {
  // Only zero mismatches reads as verified. 4/65536 is about 0.0061 %, the first count here to
  // round up to 0.01, while 65535/65536 rounds to 100. Trailing zeros are dropped, and the counts
  // carry no group separators in either locale.
  const VerificationCase cases[] = {
      {0, 65'536, "Upload verified…", "Upload verified…"},
      // 0.0015 % to 0.0046 %: the share rounds to zero but is still a failure.
      {1, 65'536, "Upload 0% failure (1/65536)…", "Upload 0% failure (1/65536)…"},
      {3, 65'536, "Upload 0% failure (3/65536)…", "Upload 0% failure (3/65536)…"},
      {4, 65'536, "Upload 0.01% failure (4/65536)…", "Upload 0,01% failure (4/65536)…"},
      // Exactly 3.125 %: down to the even 3.12.
      {2'048, 65'536, "Upload 3.12% failure (2048/65536)…", "Upload 3,12% failure (2048/65536)…"},
      // Exactly 9.375 %: up to the even 9.38.
      {6'144, 65'536, "Upload 9.38% failure (6144/65536)…", "Upload 9,38% failure (6144/65536)…"},
      {32'768, 65'536, "Upload 50% failure (32768/65536)…", "Upload 50% failure (32768/65536)…"},
      {65'535, 65'536, "Upload 100% failure (65535/65536)…", "Upload 100% failure (65535/65536)…"},
      {65'536, 65'536, "Upload 100% failure (65536/65536)…", "Upload 100% failure (65536/65536)…"},
      {1, 3, "Upload 33.33% failure (1/3)…", "Upload 33,33% failure (1/3)…"},
  };
  // Runs before the German locale is set and needs a default locale that writes a decimal point.
  for (const VerificationCase& c : cases) {
    SCOPED_TRACE(c.mismatches);
    EXPECT_EQ(analysis::VerificationLine(c.mismatches, c.total), QString::fromUtf8(c.english));
  }
  // Stays in force to the end of the test. Only the decimal separator changes; the wording stays
  // English.
  ScopedDefaultLocale german(QLocale(QLocale::German, QLocale::Germany));
  for (const VerificationCase& c : cases) {
    SCOPED_TRACE(c.mismatches);
    EXPECT_EQ(analysis::VerificationLine(c.mismatches, c.total), QString::fromUtf8(c.german));
  }
}

}  // namespace
