// How the command line reads numbers and draws its progress line.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cli/Numbers.h"
#include "cli/Output.h"

namespace {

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
    EXPECT_EQ(cli::parseNumber(c.text), c.value);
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
    EXPECT_EQ(cli::isPlainDecimal(c.text), c.accepted);
  }
}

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
    const std::optional<cli::NumberRange> range = cli::parseRange(c.text);
    ASSERT_EQ(range.has_value(), c.range.has_value());
    if (range) {
      EXPECT_EQ(std::make_pair(range->first, range->last), *c.range);
    }
  }
}

TEST(CommandLineProgress, LineShowsWhatPercentDoneRateAndTimeLeft) {
  EXPECT_EQ(cli::Output::progressText("Reading", 131072, 524288, "bytes", 2.0),
            "Reading  25% 131072/524288 bytes, 65536 bytes/s, 0:06 left");
  EXPECT_EQ(cli::Output::progressText("Analyzing", 0, 102400, "probes", 0.0), "Analyzing   0% 0/102400 probes");
  EXPECT_EQ(cli::Output::progressText("Erasing", 1, 2, "sectors", 2.0),
            "Erasing  50% 1/2 sectors, 0.5 sectors/s, 0:02 left");
}

}  // namespace
