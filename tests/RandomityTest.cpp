#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "fakes/ReferenceGenerator.h"
#include "fakes/ScriptedClock.h"
#include "platform/Clock.h"
#include "randomity/Randomity.h"

namespace {

using namespace randomity;

// First `count` outputs of an independent implementation with the same
// seeding rule. It swaps seed 0 for a default seed, so 0 cannot be checked
// against it.
std::vector<uint32_t> referenceOutputs(uint32_t seed, int count) {
  EXPECT_NE(seed, 0u) << "the reference generator replaces seed 0";
  fakes::ReferenceGenerator reference(seed);
  std::vector<uint32_t> outputs;
  outputs.reserve(count);
  for (int i = 0; i < count; ++i) outputs.push_back(reference.next());
  return outputs;
}

// Draws outputs from+1..expected.size() from the generator and stops at the
// first difference, so a fault reports the output number once.
void expectOutputs(Generator& generator, const std::vector<uint32_t>& expected, std::size_t from = 0) {
  for (std::size_t i = from; i < expected.size(); ++i) {
    ASSERT_EQ(generator.random(), expected[i]) << "output " << i + 1;
  }
}

// A clock that counts the reads a never-seeded generator makes of it.
class CountingClock : public fakes::ScriptedClock {
 public:
  int utcReads = 0;
  platform::DateTime utcNow() override {
    ++utcReads;
    return ScriptedClock::utcNow();
  }
};

// --- Outputs against the reference ----------------------------------------

class RandomityReferenceTest : public ::testing::TestWithParam<uint32_t> {};

// 2000 outputs span four regenerations, so both wrap-arounds of the twist are
// exercised on state that was itself produced by a twist.
TEST_P(RandomityReferenceTest, OutputsMatchAfterSeeding) {
  const auto expected = referenceOutputs(GetParam(), 2000);
  CountingClock clock;
  Generator generator(clock);
  generator.seed(GetParam());
  expectOutputs(generator, expected);
}

INSTANTIATE_TEST_SUITE_P(RandomitySeeds, RandomityReferenceTest, ::testing::Values(1u, 4357u, 0xFFFFFFFFu, 86399999u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return "seed_" + std::to_string(info.param);
                         });

TEST(RandomityGenerator, RegeneratesOnlyWhenTheNextOutputNeedsIt) {
  const auto expected = referenceOutputs(4357, 626);
  CountingClock clock;
  Generator generator(clock);
  generator.seed(4357);
  EXPECT_EQ(generator.index(), MTUsedUp);
  for (int i = 0; i < 623; ++i) generator.random();

  EXPECT_EQ(generator.random(), expected[623]) << "output 624, the last of the first state";
  EXPECT_EQ(generator.index(), MTUsedUp);
  EXPECT_EQ(generator.random(), expected[624]) << "output 625, the first of the regenerated state";
  EXPECT_EQ(generator.index(), 1);
  EXPECT_EQ(generator.random(), expected[625]);
}

TEST(RandomityGenerator, SeedZeroGivesOnlyZeros) {
  CountingClock clock;
  Generator generator(clock);
  generator.seed(0);
  for (int i = 0; i < 1300; ++i) {
    ASSERT_EQ(generator.random(), 0u) << "output " << i + 1;
  }
}

TEST(RandomityGenerator, ReseedingMidSequenceRestartsIt) {
  CountingClock clock;
  Generator generator(clock);
  generator.seed(1);
  for (int i = 0; i < 700; ++i) generator.random();
  generator.seed(4357);
  expectOutputs(generator, referenceOutputs(4357, 1300));
}

// Two jobs in one process each draw their own sequence, however their draws
// interleave; a copy goes on from where its original stood, apart from it.
TEST(RandomityGenerator, GeneratorsAndTheirCopiesDrawApart) {
  CountingClock clock;
  Generator first(clock);
  Generator second(clock);
  first.seed(4357);
  second.seed(1);
  const auto firstOutputs = referenceOutputs(4357, 1300);
  const auto secondOutputs = referenceOutputs(1, 1300);
  for (std::size_t i = 0; i < 700; ++i) {
    ASSERT_EQ(first.random(), firstOutputs[i]) << "first, output " << i + 1;
    ASSERT_EQ(second.random(), secondOutputs[i]) << "second, output " << i + 1;
  }
  first.byte();
  Generator copy = first;
  EXPECT_TRUE(copy == first);
  expectOutputs(first, firstOutputs, 701);
  EXPECT_FALSE(copy == first);
  EXPECT_EQ(copy.byte(), (firstOutputs[700] >> 8) & 0xFF) << "the copy keeps the byte stream's leftovers";
  expectOutputs(copy, firstOutputs, 701);
  expectOutputs(second, secondOutputs, 700);
  EXPECT_EQ(clock.utcReads, 0);
}

// --- Streams ---------------------------------------------------------------

struct StreamCase {
  const char* name;
  int bits;
  uint32_t (*draw)(Generator&);
};

const StreamCase kStreams[] = {
    {"Word", 16, [](Generator& g) { return static_cast<uint32_t>(g.word()); }},
    {"Byte", 8, [](Generator& g) { return static_cast<uint32_t>(g.byte()); }},
    {"Bit", 1, [](Generator& g) { return static_cast<uint32_t>(g.bit()); }},
};

void PrintTo(const StreamCase& stream, std::ostream* os) { *os << stream.name; }

class RandomityStreamTest : public ::testing::TestWithParam<StreamCase> {};

// Each output splits into units lowest first, over a regeneration.
TEST_P(RandomityStreamTest, SplitsOutputsLeastSignificantFirst) {
  const StreamCase& stream = GetParam();
  const int perOutput = 32 / stream.bits;
  const uint32_t mask = (1u << stream.bits) - 1;
  const auto outputs = referenceOutputs(86399999, 701);
  CountingClock clock;
  Generator generator(clock);
  generator.seed(86399999);
  for (std::size_t n = 0; n + 1 < outputs.size(); ++n) {
    for (int unit = 0; unit < perOutput; ++unit) {
      ASSERT_EQ(stream.draw(generator), (outputs[n] >> (unit * stream.bits)) & mask)
          << "output " << n + 1 << ", unit " << unit;
    }
  }
  // The stream took exactly its share: the next output is still untouched.
  EXPECT_EQ(generator.random(), outputs.back());
}

INSTANTIATE_TEST_SUITE_P(RandomityStreams, RandomityStreamTest, ::testing::ValuesIn(kStreams),
                         [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

TEST(RandomityStreams, InterleavedStreamsShareOneSequenceOfOutputs) {
  const auto out = referenceOutputs(4357, 5);
  CountingClock clock;
  Generator g(clock);
  g.seed(4357);
  EXPECT_EQ(g.byte(), out[0] & 0xFF);
  EXPECT_EQ(g.bit(), (out[1] & 1) != 0);
  EXPECT_EQ(g.byte(), (out[0] >> 8) & 0xFF);
  EXPECT_EQ(g.word(), out[2] & 0xFFFF);
  EXPECT_EQ(g.word(), out[2] >> 16);
  EXPECT_EQ(g.word(), out[3] & 0xFFFF);
  // Leftover bytes, bits and half a word do not hold back the plain outputs.
  EXPECT_EQ(g.random(), out[4]);
}

TEST(RandomityStreams, ReseedingDiscardsLeftovers) {
  CountingClock clock;
  Generator g(clock);
  g.seed(1);
  g.byte();
  g.bit();
  g.word();

  const auto out = referenceOutputs(4357, 4);
  g.seed(4357);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(g.byte(), (out[0] >> (8 * i)) & 0xFF) << "byte " << i;
  }
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(g.bit(), ((out[1] >> i) & 1) != 0) << "bit " << i;
  }
  EXPECT_EQ(g.word(), out[2] & 0xFFFF);
  EXPECT_EQ(g.word(), out[2] >> 16);
  EXPECT_EQ(g.random(), out[3]);
}

// --- Seeding from the clock ------------------------------------------------

struct ClockCase {
  const char* name;
  int hour, minute, second, millisecond;
  uint32_t seed;  // milliseconds since midnight
  uint32_t (*firstDraw)(Generator&);
  uint32_t mask;  // the part of output 1 that firstDraw returns
};

const ClockCase kClockCases[] = {
    {"Random", 10, 15, 30, 250, 36930250u, [](Generator& g) { return g.random(); }, 0xFFFFFFFFu},
    {"Byte", 23, 59, 59, 999, 86399999u, [](Generator& g) { return static_cast<uint32_t>(g.byte()); }, 0xFFu},
    {"Word", 0, 0, 0, 1, 1u, [](Generator& g) { return static_cast<uint32_t>(g.word()); }, 0xFFFFu},
    {"Bit", 7, 8, 9, 10, 25689010u, [](Generator& g) { return static_cast<uint32_t>(g.bit()); }, 1u},
};

void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }

class RandomityClockSeedTest : public ::testing::TestWithParam<ClockCase> {};

// The clock a generator was made with, not the process-wide one.
TEST_P(RandomityClockSeedTest, FirstDrawSeedsFromTheTimeOfDayOnce) {
  const ClockCase& c = GetParam();
  CountingClock processClock;
  platform::ScopedClock installed(processClock);
  CountingClock fakeClock;
  fakeClock.utc = platform::DateTime{2026, 12, 16, c.hour, c.minute, c.second, c.millisecond};
  Generator generator(fakeClock);
  ASSERT_EQ(generator.index(), MTNeverSeeded);
  const auto expected = referenceOutputs(c.seed, 1300);

  EXPECT_EQ(c.firstDraw(generator), expected[0] & c.mask);
  EXPECT_EQ(fakeClock.utcReads, 1);

  // A different time of day must not matter any more, not even when the
  // state is regenerated.
  fakeClock.utc = platform::DateTime{2026, 12, 16, 1, 2, 3, 4};
  expectOutputs(generator, expected, 1);
  EXPECT_EQ(fakeClock.utcReads, 1);
  EXPECT_EQ(processClock.utcReads, 0);
}

INSTANTIATE_TEST_SUITE_P(RandomityClock, RandomityClockSeedTest, ::testing::ValuesIn(kClockCases),
                         [](const ::testing::TestParamInfo<ClockCase>& info) { return std::string(info.param.name); });

TEST(RandomityClockSeed, ExplicitSeedBeforeFirstOutputLeavesTheClockAlone) {
  CountingClock fakeClock;
  Generator generator(fakeClock);

  generator.seed(4357);
  expectOutputs(generator, referenceOutputs(4357, 700));
  EXPECT_EQ(fakeClock.utcReads, 0);
}

TEST(RandomityClockSeed, SeedFromClockTakesTheTimeOfDayOfTheClockGiven) {
  CountingClock own;
  CountingClock given;
  given.utc = platform::DateTime{2026, 12, 16, 10, 15, 30, 250};
  Generator generator(own);
  generator.seedFromClock(given);
  expectOutputs(generator, referenceOutputs(36930250u, 3));
  EXPECT_EQ(given.utcReads, 1);
  EXPECT_EQ(own.utcReads, 0);
}

}  // namespace
