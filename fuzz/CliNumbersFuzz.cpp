// The numbers of a job's options, as the command line and a JSON request
// read them: addresses and counts (hex with 0x or decimal), delays (a decimal
// with '.'), and sector ranges ("A-B" or "A"). The checks
// compare against the standard library's own conversions rather than a
// second copy of the parser's rules.
#include <QString>
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz/FuzzCheck.h"
#include "platform/NumberParse.h"
#include "platform/TextForms.h"

namespace {

bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDecimalDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// What std::from_chars makes of digits that are all of the base's, or
// nothing when they are not or do not fit int64_t.
std::optional<int64_t> expectedValue(std::string_view digits, int base) {
  if (digits.empty()) return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), base == 16 ? isHexDigit : isDecimalDigit)) return std::nullopt;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<int64_t> expectedNumber(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    return expectedValue(text.substr(2), 16);
  }
  return expectedValue(text, 10);
}

std::string hexForm(int64_t value) {
  char digits[32];
  const auto result = std::to_chars(digits, digits + sizeof digits, value, 16);
  return "0x" + std::string(digits, result.ptr);
}

void checkNumber(std::string_view text) {
  const std::optional<int64_t> value = platform::parseNumber(text);
  FUZZ_CHECK(value == expectedNumber(text));
  if (!value) return;
  FUZZ_CHECK(*value >= 0);
  // Both written forms of the value read back as it.
  FUZZ_CHECK(platform::parseNumber(std::to_string(*value)) == value);
  FUZZ_CHECK(platform::parseNumber(hexForm(*value)) == value);
}

void checkDelay(std::string_view text) {
  const bool accepted = platform::isPlainDecimal(text);
  // Digits, or digits, one point and digits.
  const size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  const bool expected = !whole.empty() && std::all_of(whole.begin(), whole.end(), isDecimalDigit) &&
                        (point == std::string_view::npos ||
                         (!fraction.empty() && std::all_of(fraction.begin(), fraction.end(), isDecimalDigit)));
  FUZZ_CHECK(accepted == expected);
  if (!accepted) return;

  // What the command line lets through, the core's delay reader reads: as a
  // value not below zero, unless it has more digits than a long double's
  // range holds.
  const std::optional<long double> value =
      platform::tryTextToFloat(QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
  const std::string_view significant = whole.substr(std::min(whole.find_first_not_of('0'), whole.size()));
  if (significant.size() < 4900) FUZZ_CHECK(value.has_value());
  if (value) FUZZ_CHECK(*value >= 0);
}

void checkRange(std::string_view text) {
  const std::optional<platform::NumberRange> range = platform::parseRange(text);
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    const std::optional<int64_t> single = expectedNumber(text);
    FUZZ_CHECK(range.has_value() == single.has_value());
    if (range) FUZZ_CHECK(range->first == *single && range->last == *single);
    return;
  }
  // Exactly one dash between two numbers; a second dash, or a sign, makes
  // one of the parts no number.
  const std::optional<int64_t> first = expectedNumber(text.substr(0, dash));
  const std::optional<int64_t> last = expectedNumber(text.substr(dash + 1));
  FUZZ_CHECK(range.has_value() == (first.has_value() && last.has_value()));
  if (!range) return;
  FUZZ_CHECK(range->first == *first && range->last == *last);
  FUZZ_CHECK(text.find('-', dash + 1) == std::string_view::npos);
  const std::optional<platform::NumberRange> again =
      platform::parseRange(hexForm(range->first) + "-" + std::to_string(range->last));
  FUZZ_CHECK(again && again->first == range->first && again->last == range->last);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkNumber(text);
  checkDelay(text);
  checkRange(text);
  return 0;
}
