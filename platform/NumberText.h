#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// Numbers as scripts and settings write them: "0x" (or "0X") and hex digits,
// or plain decimal digits; a leading zero does not make it octal. Nothing
// else: no sign, no blanks, no suffix. Read digit by digit, so neither the
// locale nor strtoul's leniency has a say. Header-only: the simulated board
// library reads its settings with it without linking the platform layer.
namespace platform {

// The value, or nothing when the text is not such a number or exceeds max.
constexpr std::optional<uint64_t> parsePlainNumber(std::string_view text, uint64_t max = UINT64_MAX) {
  uint64_t base = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    uint64_t digit = 16;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint64_t>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<uint64_t>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<uint64_t>(c - 'A' + 10);
    }
    if (digit >= base) return std::nullopt;
    if (value > (max - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

// How much of a task is done, in whole percent rounded down (so 100 only at
// the end); a task of nothing is done.
constexpr int64_t wholePercent(int64_t done, int64_t total) { return total > 0 ? done * 100 / total : 100; }

}  // namespace platform
