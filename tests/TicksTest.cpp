/*
 * Checks how a delay typed in microseconds becomes counter ticks and how the busy wait spends
 * them. The text goes to ticks either directly through delayTicks or by way of whole tenths,
 * through tenthsFromText and ticksFromTenths, with halves rounded to even at each conversion.
 * busyWait then takes a first reading as its start and reads on until the deadline. A scripted
 * clock advances by a set step per reading, so the waits take no real time and their readings can
 * be counted exactly.
 */
#include <gtest/gtest.h>

#include <QLocale>
#include <cstdint>
#include <string>

#include "board/Ticks.h"
#include "fakes/ScriptedClock.h"
#include "platform/UserError.h"

namespace {

// Expected wherever a result would not fit in int64, for ticks as well as for tenths.
constexpr const char* kInvalidOperation = "Invalid floating point operation";

template <typename Action>
std::string userErrorOf(Action&& action) {
  try {
    action();
  } catch (const platform::UserError& error) {
    return error.message().toStdString();
  }
  // Matches no expected message, so a missing throw fails the comparison.
  return "<no UserError>";
}

struct DelayCase {
  int64_t frequency;
  const char* text;
  int64_t ticks;
};

// Ticks are microseconds times frequency over a million: 16 at 3,579,545 Hz is 57.27, so 57, and
// 0.0015 at 1 GHz is 1.5, so 2. At frequency 0 the result is 0 for a number of any size. The
// INT64_MAX row needs more precision than double has.
TEST(TicksDelay, MicrosecondsToTicksHalvesToEven) {
  const DelayCase cases[] = {
      {1'000'000, "0.5", 0},
      {1'000'000, "1.5", 2},
      {1'000'000, "2.5", 2},
      {1'000'000, "16", 16},
      {1'000'000, "-3", -3},
      {1'000'000, "-2.5", -2},
      {1'000'000, " 0 ", 0},
      {3'579'545, "16", 57},
      {10'000'000, "16", 160},
      {1'000'000'000, "16", 16'000},
      {1'000'000'000, "12.8", 12'800},
      {1'000'000'000, "10.05", 10'050},
      {1'000'000'000, "0.0005", 0},
      {1'000'000'000, "0.0015", 2},
      {1'000'000'000, "1e-3", 1},
      {0, "16", 0},
      {0, "-3", 0},
      {0, "1e400", 0},
      {1'000'000, "9223372036854775807", INT64_MAX},
      {1'000'000, "-9223372036854775808", INT64_MIN},
  };
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  for (const DelayCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frequency << " '" << c.text << "'");
    EXPECT_EQ(board::delayTicks(c.text, c.frequency), c.ticks);
  }
}

struct DelayErrorCase {
  int64_t frequency;
  const char* text;
  std::string message;
};

// 1e400 can still be read, so it fails only as ticks out of range, but 1e5000 can't and is quoted.
// The text is read before the frequency matters: "abc" is an error even at frequency 0.
TEST(TicksDelay, ReportsTextsThatAreNoNumberAndTicksBeyondInt64) {
  const DelayErrorCase cases[] = {
      {1'000'000'000, "1e300", kInvalidOperation},
      {1'000'000'000, "1e400", kInvalidOperation},
      {1'000'000'000, "-1e300", kInvalidOperation},
      {1'000'000, "9223372036854775808", kInvalidOperation},
      {1'000'000'000, "", "'' is not a valid floating point value"},
      {1'000'000'000, "  ", "'  ' is not a valid floating point value"},
      {1'000'000'000, "abc", "'abc' is not a valid floating point value"},
      {1'000'000'000, "1,5", "'1,5' is not a valid floating point value"},
      {1'000'000'000, "nan", "'nan' is not a valid floating point value"},
      {1'000'000'000, "inf", "'inf' is not a valid floating point value"},
      {1'000'000'000, "1e5000", "'1e5000' is not a valid floating point value"},
      {0, "abc", "'abc' is not a valid floating point value"},
  };
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  for (const DelayErrorCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frequency << " '" << c.text << "'");
    EXPECT_EQ(userErrorOf([&] { board::delayTicks(c.text, c.frequency); }), c.message);
  }
}

TEST(TicksDelay, ReadsTheDefaultLocalesSeparator) {
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  EXPECT_EQ(board::delayTicks("1,5", 1'000'000'000), 1'500);
  EXPECT_EQ(userErrorOf([] { board::delayTicks("1.5", 1'000'000'000); }), "'1.5' is not a valid floating point value");
}

// 12.25 gives 122.5 tenths and so 122, while 12.75 gives 127.5 and so 128. The double nearest
// 10.05 lies slightly above it; multiplied in long double it would pass the tie and give 101, not
// 100.
TEST(TicksTenths, TextToTenthsHalvesToEvenInExtendedPrecision) {
  const struct {
    const char* text;
    int64_t tenths;
  } cases[] = {
      {"12.25", 122}, {"12.75", 128}, {"10.05", 100}, {"-12.25", -122}, {"16", 160}, {"1.5", 15}, {"0", 0},
  };
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(board::tenthsFromText(c.text), c.tenths);
  }
  EXPECT_EQ(userErrorOf([] { board::tenthsFromText("x"); }), "'x' is not a valid floating point value");
  EXPECT_EQ(userErrorOf([] { board::tenthsFromText("1e400"); }), kInvalidOperation);
}

// Ticks are tenths times frequency over ten million: 25 at 1 MHz is 2.5, so 2. In the last row the
// product is 10^23, though the result, 10^16, fits easily.
TEST(TicksTenths, TenthsToTicksHalvesToEven) {
  const struct {
    int64_t tenths;
    int64_t frequency;
    int64_t ticks;
  } cases[] = {
      {160, 1'000'000'000, 16'000},
      {160, 3'579'545, 57},
      {160, 10'000'000, 160},
      {5, 1'000'000, 0},
      {15, 1'000'000, 2},
      {25, 1'000'000, 2},
      {-15, 1'000'000, -2},
      {-25, 1'000'000, -2},
      {123, 0, 0},
      // Ten million seconds in tenths of a microsecond: the product passes 64 bits.
      {100'000'000'000'000, 1'000'000'000, 10'000'000'000'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tenths << " tenths at " << c.frequency);
    EXPECT_EQ(board::ticksFromTenths(c.tenths, c.frequency), c.ticks);
  }
  // Here the result itself is out of range, about a hundred times INT64_MAX.
  EXPECT_EQ(userErrorOf([] { board::ticksFromTenths(INT64_MAX, 1'000'000'000); }), kInvalidOperation);
}

// One reading sets the start and at least one more is compared, so even zero or negative ticks
// take two. Ten ticks at step 1 read 1 to 11, hence eleven. The INT64_MIN rows show that extreme
// negative values end at once too.
TEST(TicksBusyWait, ReadsTheCounterUntilTheDeadlinePasses) {
  const struct {
    int64_t ticks;
    int64_t step;
    int64_t reads;
  } cases[] = {
      {0, 1, 2}, {-5, 1, 2},  {-1'000'000, 1, 2}, {INT64_MIN, 1, 2}, {INT64_MIN + 1, 1, 2},
      {1, 1, 2}, {10, 1, 11}, {10, 3, 5},         {10, 10, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ticks << " ticks, step " << c.step);
    fakes::ScriptedClock clock;
    clock.step = c.step;
    board::busyWait(clock, c.ticks);
    EXPECT_EQ(clock.counterReads, c.reads);
    // The wait must spin: the clock's sleep counts in whole milliseconds, far coarser than these
    // delays.
    EXPECT_TRUE(clock.sleeps.empty());
  }
}

// Lateness is the last reading minus the deadline. With a jump of 1000 at the fourth read the
// readings are 1, 2, 3 and 1004 against a deadline of 11, so 993. Negative ticks count as zero: -7
// at step 4 reads 4 and 8 and is 4 late, not 11.
TEST(TicksBusyWait, ReturnsHowLateItsLastReadingCame) {
  const struct {
    int64_t ticks;
    int64_t step;
    // Counted from 1, so the first reading, which sets the deadline, can be delayed as well.
    int64_t jumpAtRead;  // 0: none
    int64_t jumpBy;
    int64_t late;
    int64_t reads;
  } cases[] = {
      {10, 1, 0, 0, 0, 11},
      {10, 3, 0, 0, 2, 5},  // readings 3, 6, 9, 12, 15 against a deadline of 13
      {0, 1, 0, 0, 1, 2},
      {-7, 4, 0, 0, 4, 2},
      // A stall before the first reading only moves the deadline.
      {10, 1, 1, 1000, 0, 11},
      // A stall inside the wait ends it late by what it overran.
      {10, 1, 4, 1000, 993, 4},
      {10, 1, 11, 5, 5, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ticks << " ticks, step " << c.step << ", jump " << c.jumpBy << " at read "
                                    << c.jumpAtRead);
    fakes::ScriptedClock clock;
    clock.step = c.step;
    if (c.jumpAtRead > 0) clock.jumps[c.jumpAtRead] = c.jumpBy;
    EXPECT_EQ(board::busyWait(clock, c.ticks), c.late);
    EXPECT_EQ(clock.counterReads, c.reads);
  }
}

// A counter about to pass INT64_MAX, counting modulo 2^64 like hardware.
class WrappingClock : public fakes::ScriptedClock {
 public:
  uint64_t raw = static_cast<uint64_t>(INT64_MAX) - 3;
  int64_t counter() override {
    ++counterReads;
    // The count is kept unsigned because signed overflow is undefined. The cast turns the value
    // after INT64_MAX into INT64_MIN.
    return static_cast<int64_t>(++raw);
  }
};

TEST(TicksBusyWait, SurvivesTheCounterWrapping) {
  WrappingClock clock;
  board::busyWait(clock, 10);
  // One start reading plus ten ticks. Start plus ten wraps to a negative deadline, so comparing
  // the readings directly would end the wait after two reads.
  EXPECT_EQ(clock.counterReads, 11);
}

}  // namespace
