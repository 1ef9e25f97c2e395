// How the command line reads numbers and draws its progress line.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cli/Output.h"
#include "platform/NumberParse.h"

namespace {

// The whole text must be the number, so a space, sign, suffix or fraction refuses it instead of
// being cut off. Hex digits without 0x are refused, never guessed at. The top is INT64_MAX in both
// notations: 9223372036854775807 parses, and one more gives no value rather than wrapping to a
// negative address.
TEST(CommandLineNumbers, AddressesAreHexWith0xOrPlainDecimal) {
  const struct {
    const char* text;
    std::optional<int64_t> value;
  } cases[] = {
      {"0", 0},
      {"524287", 524287},
      {"010", 10},  // not octal
      {"0x7FFFF", 0x7FFFF},
      {"0x7ffff", 0x7FFFF},
      {"0X10", 0x10},
      {"0x0000000000000001", 1},
      {"9223372036854775807", INT64_MAX},
      {"0x7FFFFFFFFFFFFFFF", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"0x8000000000000000", std::nullopt},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"7FFFF", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1k", std::nullopt},
      {"$10", std::nullopt},
      {"1.5", std::nullopt},
      {"0x1g", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(platform::parseNumber(c.text), c.value);
  }
}

TEST(CommandLineNumbers, DelaysAreDecimalsWithAPointWhateverTheLocale) {
  const struct {
    const char* text;
    bool accepted;
  } cases[] = {
      {"16", true},     {"0", true},   {"12.25", true}, {"0.5", true},   {"00.10", true}, {"12,5", false},
      {".5", false},    {"5.", false}, {"", false},     {"-1", false},   {"+1", false},   {"1e3", false},
      {"1.2.3", false}, {" 1", false}, {"nan", false},  {"0x10", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(platform::isPlainDecimal(c.text), c.accepted);
  }
}

// A single number comes back as both ends, so 3 is 3 to 3. The order of the ends is not checked:
// 5-2 parses, and whoever uses the range must refuse it.
TEST(CommandLineNumbers, RangesAreAToBOrOneNumber) {
  const struct {
    const char* text;
    std::optional<std::pair<int64_t, int64_t>> range;
  } cases[] = {
      {"2-5", std::pair<int64_t, int64_t>{2, 5}},
      {"3", std::pair<int64_t, int64_t>{3, 3}},
      {"0x1-0x7", std::pair<int64_t, int64_t>{1, 7}},
      {"5-2", std::pair<int64_t, int64_t>{5, 2}},  // judged by the caller
      {"2-", std::nullopt},
      {"-5", std::nullopt},
      {"2--5", std::nullopt},
      {"2-5-6", std::nullopt},
      {"a-b", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<platform::NumberRange> range = platform::parseRange(c.text);
    // This has to be an ASSERT: c.range is dereferenced below whenever a range was parsed, which
    // for an expected nullopt would read an empty optional.
    ASSERT_EQ(range.has_value(), c.range.has_value());
    if (range) {
      EXPECT_EQ(std::make_pair(range->first, range->last), *c.range);
    }
  }
}

TEST(CommandLineProgress, RateOnlyAfterASecondOfWorkElseTheTimeSoFar) {
  struct Case {
    const char* what;
    int64_t done, total;
    const char* unit;
    double seconds;      // since the step began
    int64_t rateDone;    // done since the step's first report
    double rateSeconds;  // since that report
    const char* shown;
  };
  // In the first row 131072 bytes in 2.0 s make 65536 bytes/s, and the remaining 393216 bytes need
  // 6 s. The rate comes from rateDone and rateSeconds, not from done and seconds: 16384 in 1.0 s,
  // though 20480 are done after 1.5 s. Percentages are cut, not rounded: 8192 of 65285 is 12.5 and
  // shows as 12.
  const Case cases[] = {
      {"Reading", 131072, 524288, "bytes", 2.0, 131072, 2.0,
       "Reading  25% 131072/524288 bytes, 65536 bytes/s, 0:06 left"},
      {"Analyzing", 0, 102400, "probes", 0.0, 0, 0.0, "Analyzing   0% 0/102400 probes"},
      // A phase's first report comes after its first block: no speed in it.
      {"Programming", 4096, 65285, "bytes", 0.0, 0, 0.0, "Programming   6% 4096/65285 bytes"},
      {"Programming", 8192, 65285, "bytes", 0.6, 4096, 0.6, "Programming  12% 8192/65285 bytes"},
      {"Programming", 20480, 65285, "bytes", 1.5, 16384, 1.0,
       "Programming  31% 20480/65285 bytes, 16384 bytes/s, 0:03 left"},
      // While the board erases, the time moves; the rate comes once a sector is done.
      {"Erasing", 0, 1, "sectors", 0.4, 0, 0.4, "Erasing   0% 0/1 sectors"},
      {"Erasing", 0, 1, "sectors", 1.6, 0, 1.6, "Erasing   0% 0/1 sectors, 0:02 so far"},
      {"Erasing", 1, 2, "sectors", 2.0, 1, 2.0, "Erasing  50% 1/2 sectors, 0.5 sectors/s, 0:02 left"},
      {"Erasing", 1, 1, "sectors", 2.0, 1, 2.0, "Erasing 100% 1/1 sectors, 0.5 sectors/s, 0:00 left"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cli::Output::progressText(c.what, c.done, c.total, c.unit, c.seconds, c.rateDone, c.rateSeconds),
              c.shown);
  }
}

}  // namespace
