#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// How every front end reads the numbers of a job's options: the command
// line's arguments and a JSON request's text values go through the same
// functions, so both take exactly the same texts. Plain functions on text,
// so they can be tested and fuzzed on their own.
namespace platform {

// An address, offset or count: "0x" (or "0X") and hex digits, or plain
// decimal digits (a leading zero does not make it octal). Nothing else: no
// sign, no blanks, no suffix. Values above INT64_MAX do not convert.
std::optional<int64_t> parseNumber(std::string_view text);

// A delay in microseconds: decimal digits with at most one '.' and digits
// after it ("16", "0.5", "12.25"), whatever the locale: a script must not
// break where the decimal separator is a comma. No sign, no exponent.
bool isPlainDecimal(std::string_view text);

// "A-B" or a single "A", each part a number as above; first and last as
// written (not checked against the flash).
struct NumberRange {
  int64_t first = 0;
  int64_t last = 0;
};
std::optional<NumberRange> parseRange(std::string_view text);

}  // namespace platform
