/*
 * Turns command-line text into non-negative integers, ranges and a yes or no for plain decimals.
 * Text that does not fit as a whole gives nullopt or false, never a partial value.
 */
#include "cli/Numbers.h"

#include <limits>

namespace cli {
namespace {

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<int64_t> digitsValue(std::string_view digits, int base) {
  if (digits.empty()) return std::nullopt;
  constexpr int64_t max = std::numeric_limits<int64_t>::max();
  int64_t value = 0;
  for (const char c : digits) {
    const int digit = base == 16 ? hexDigitValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (digit < 0) return std::nullopt;
    // Tested before multiplying, as signed overflow is undefined: value * base + digit fits in max
    // exactly when value is at most (max - digit) / base.
    if (value > (max - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

}  // namespace

std::optional<int64_t> parseNumber(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    return digitsValue(text.substr(2), 16);
  }
  return digitsValue(text, 10);
}

// Accepts "12" and "1.5" but not ".5", "5." or "1.2.3": each side of the first point needs digits
// and nothing else.
bool isPlainDecimal(std::string_view text) {
  const auto allDigits = [](std::string_view part) {
    return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const size_t point = text.find('.');
  if (point == std::string_view::npos) return allDigits(text);
  return allDigits(text.substr(0, point)) && allDigits(text.substr(point + 1));
}

// "0x10-0x1F" gives 16 and 31, and "5" gives 5 and 5. "-5" fails on its empty first half. The
// order is not checked: "9-3" gives 9 and 3.
std::optional<NumberRange> parseRange(std::string_view text) {
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    const auto single = parseNumber(text);
    if (!single) return std::nullopt;
    return NumberRange{*single, *single};
  }
  const auto first = parseNumber(text.substr(0, dash));
  const auto last = parseNumber(text.substr(dash + 1));
  if (!first || !last) return std::nullopt;
  return NumberRange{*first, *last};
}

}  // namespace cli
