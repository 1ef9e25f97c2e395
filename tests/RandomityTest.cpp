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

// Draws outputs from+1..expected.size() from the shared generator and stops at the
// first difference, so a fault reports the output number once.
void expectOutputs(const std::vector<uint32_t>& expected, std::size_t from = 0) {
  for (std::size_t i = from; i < expected.size(); ++i) {
    ASSERT_EQ(MTRandom(), expected[i]) << "output " << i + 1;
  }
}

// --- Outputs against the reference ----------------------------------------

class RandomityReferenceTest : public ::testing::TestWithParam<uint32_t> {};

// 2000 outputs span four regenerations, so both wrap-arounds of the twist are
// exercised on state that was itself produced by a twist.
TEST_P(RandomityReferenceTest, OutputsMatchAfterSeeding) {
  const auto expected = referenceOutputs(GetParam(), 2000);
  MTSeed(GetParam());
  expectOutputs(expected);
}

INSTANTIATE_TEST_SUITE_P(RandomitySeeds, RandomityReferenceTest, ::testing::Values(1u, 4357u, 0xFFFFFFFFu, 86399999u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return "seed_" + std::to_string(info.param);
                         });

TEST(RandomityGenerator, RegeneratesOnlyWhenTheNextOutputNeedsIt) {
  const auto expected = referenceOutputs(4357, 626);
  MTSeed(4357);
  EXPECT_EQ(MTIndex, MTUsedUp);
  for (int i = 0; i < 623; ++i) MTRandom();

  EXPECT_EQ(MTRandom(), expected[623]) << "output 624, the last of the first state";
  EXPECT_EQ(MTIndex, MTUsedUp);
  EXPECT_EQ(MTRandom(), expected[624]) << "output 625, the first of the regenerated state";
  EXPECT_EQ(MTIndex, 1);
  EXPECT_EQ(MTRandom(), expected[625]);
}

TEST(RandomityGenerator, SeedZeroGivesOnlyZeros) {
  MTSeed(0);
  for (int i = 0; i < 1300; ++i) {
    ASSERT_EQ(MTRandom(), 0u) << "output " << i + 1;
  }
}

TEST(RandomityGenerator, ReseedingMidSequenceRestartsIt) {
  MTSeed(1);
  for (int i = 0; i < 700; ++i) MTRandom();
  MTSeed(4357);
  expectOutputs(referenceOutputs(4357, 1300));
}

// --- Streams ---------------------------------------------------------------

struct StreamCase {
  const char* name;
  int bits;
  uint32_t (*draw)();
};

const StreamCase kStreams[] = {
    {"Word", 16, [] { return static_cast<uint32_t>(RandomWord()); }},
    {"Byte", 8, [] { return static_cast<uint32_t>(RandomByte()); }},
    {"Bit", 1, [] { return static_cast<uint32_t>(RandomBit()); }},
};

void PrintTo(const StreamCase& stream, std::ostream* os) { *os << stream.name; }

class RandomityStreamTest : public ::testing::TestWithParam<StreamCase> {};

// Each output splits into units lowest first, over a regeneration.
TEST_P(RandomityStreamTest, SplitsOutputsLeastSignificantFirst) {
  const StreamCase& stream = GetParam();
  const int perOutput = 32 / stream.bits;
  const uint32_t mask = (1u << stream.bits) - 1;
  const auto outputs = referenceOutputs(86399999, 701);
  MTSeed(86399999);
  for (std::size_t n = 0; n + 1 < outputs.size(); ++n) {
    for (int unit = 0; unit < perOutput; ++unit) {
      ASSERT_EQ(stream.draw(), (outputs[n] >> (unit * stream.bits)) & mask) << "output " << n + 1 << ", unit " << unit;
    }
  }
  // The stream took exactly its share: the next output is still untouched.
  EXPECT_EQ(MTRandom(), outputs.back());
}

INSTANTIATE_TEST_SUITE_P(RandomityStreams, RandomityStreamTest, ::testing::ValuesIn(kStreams),
                         [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

TEST(RandomityStreams, InterleavedStreamsShareOneSequenceOfOutputs) {
  const auto out = referenceOutputs(4357, 5);
  MTSeed(4357);
  EXPECT_EQ(RandomByte(), out[0] & 0xFF);
  EXPECT_EQ(RandomBit(), (out[1] & 1) != 0);
  EXPECT_EQ(RandomByte(), (out[0] >> 8) & 0xFF);
  EXPECT_EQ(RandomWord(), out[2] & 0xFFFF);
  EXPECT_EQ(RandomWord(), out[2] >> 16);
  EXPECT_EQ(RandomWord(), out[3] & 0xFFFF);
  // Leftover bytes, bits and half a word do not hold back the plain outputs.
  EXPECT_EQ(MTRandom(), out[4]);
}

TEST(RandomityStreams, ReseedingDiscardsLeftovers) {
  MTSeed(1);
  RandomByte();
  RandomBit();
  RandomWord();

  const auto out = referenceOutputs(4357, 4);
  MTSeed(4357);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(RandomByte(), (out[0] >> (8 * i)) & 0xFF) << "byte " << i;
  }
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(RandomBit(), ((out[1] >> i) & 1) != 0) << "bit " << i;
  }
  EXPECT_EQ(RandomWord(), out[2] & 0xFFFF);
  EXPECT_EQ(RandomWord(), out[2] >> 16);
  EXPECT_EQ(MTRandom(), out[3]);
}

// --- Seeding from the clock ------------------------------------------------
// These rely on the generator never having been seeded, which holds because
// every test runs in a process of its own.

class CountingClock : public fakes::ScriptedClock {
 public:
  int utcReads = 0;
  platform::DateTime utcNow() override {
    ++utcReads;
    return ScriptedClock::utcNow();
  }
};

void requireNeverSeeded() {
  ASSERT_EQ(MTIndex, MTNeverSeeded) << "the generator was already used in this process; run each test in a "
                                       "process of its own (ctest does)";
}

struct ClockCase {
  const char* name;
  int hour, minute, second, millisecond;
  uint32_t seed;  // milliseconds since midnight
  uint32_t (*firstDraw)();
  uint32_t mask;  // the part of output 1 that firstDraw returns
};

const ClockCase kClockCases[] = {
    {"MTRandom", 10, 15, 30, 250, 36930250u, [] { return MTRandom(); }, 0xFFFFFFFFu},
    {"Byte", 23, 59, 59, 999, 86399999u, [] { return static_cast<uint32_t>(RandomByte()); }, 0xFFu},
    {"Word", 0, 0, 0, 1, 1u, [] { return static_cast<uint32_t>(RandomWord()); }, 0xFFFFu},
    {"Bit", 7, 8, 9, 10, 25689010u, [] { return static_cast<uint32_t>(RandomBit()); }, 1u},
};

void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }

class RandomityClockSeedTest : public ::testing::TestWithParam<ClockCase> {};

TEST_P(RandomityClockSeedTest, FirstDrawSeedsFromTheTimeOfDayOnce) {
  requireNeverSeeded();
  if (HasFatalFailure()) return;
  const ClockCase& c = GetParam();
  CountingClock fakeClock;
  fakeClock.utc = platform::DateTime{2026, 12, 16, c.hour, c.minute, c.second, c.millisecond};
  platform::ScopedClock installed(fakeClock);
  const auto expected = referenceOutputs(c.seed, 1300);

  EXPECT_EQ(c.firstDraw(), expected[0] & c.mask);
  EXPECT_EQ(fakeClock.utcReads, 1);

  // A different time of day must not matter any more, not even when the
  // state is regenerated.
  fakeClock.utc = platform::DateTime{2026, 12, 16, 1, 2, 3, 4};
  expectOutputs(expected, 1);
  EXPECT_EQ(fakeClock.utcReads, 1);
}

INSTANTIATE_TEST_SUITE_P(RandomityClock, RandomityClockSeedTest, ::testing::ValuesIn(kClockCases),
                         [](const ::testing::TestParamInfo<ClockCase>& info) { return std::string(info.param.name); });

TEST(RandomityClockSeed, ExplicitSeedBeforeFirstOutputLeavesTheClockAlone) {
  requireNeverSeeded();
  if (HasFatalFailure()) return;
  CountingClock fakeClock;
  platform::ScopedClock installed(fakeClock);

  MTSeed(4357);
  expectOutputs(referenceOutputs(4357, 700));
  EXPECT_EQ(fakeClock.utcReads, 0);
}

}  // namespace
