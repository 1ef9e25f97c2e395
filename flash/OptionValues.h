#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/NumberParse.h"

// The value checks of a job's options, each written once: the command line's
// parser and a JSON request (flash::jobRequestFromJson) read an option's text
// with the same function, so both take the same texts and refuse the others
// with the same reason. A reason is one line quoting the text; it names no
// option, since each front end names it its own way ("--start", "start").
namespace flash {

// An option's value, or why its text is refused.
template <class T>
struct OptionValue {
  std::optional<T> value;
  std::string error;
};

// How a number may be written, for the reasons that refuse one.
inline const std::string NumberHint = " (hex with 0x, or decimal)";

// A value as a refusal quotes it: 'text'.
std::string quoted(std::string_view text);

// A number (platform::parseNumber) in min..max. The bounds in the reason
// are hex when max is the flash's last address ("'0x80000' is outside
// 0x0..0x7FFFF"), else decimal.
OptionValue<int64_t> numberInBounds(std::string_view text, int64_t min, int64_t max);

// Empty when the text is a delay in microseconds (platform::isPlainDecimal),
// or "auto" where takesAuto; else the reason.
std::string delayTextProblem(std::string_view text, bool takesAuto);

// Empty unless the text is a plain decimal above board::MaxDelayMicroseconds:
// then the reason. Whether the text is a delay at all is delayTextProblem's.
std::string delayBoundProblem(std::string_view text);

// A delay in microseconds as a number: plain decimal text only.
OptionValue<double> microseconds(std::string_view text);

// write's erase: "sector" or "chip"; the value says whether it is the chip.
OptionValue<bool> eraseIsChip(std::string_view text);

// erase's sectors: "A-B" or "A", within the flash's sectors, first not after
// last.
OptionValue<platform::NumberRange> sectorRange(std::string_view text);

// read, write and verify's format: one of raw, ihex, srec, bit (the value
// as written).
OptionValue<std::string> imageFormatText(std::string_view text);

// calibrate's target: a failure rate strictly between 0 and 1 ("1e-4").
OptionValue<double> failureRate(std::string_view text);

// calibrate's guard: microseconds as a delay is written, at most
// MaxGuardMicroseconds.
inline constexpr double MaxGuardMicroseconds = 1000;
OptionValue<double> guardMicroseconds(std::string_view text);

// calibrate's certify-off: delays in microseconds joined by commas, blanks
// around each allowed ("4, 8.5").
OptionValue<std::vector<double>> microsecondsList(std::string_view text);

}  // namespace flash
