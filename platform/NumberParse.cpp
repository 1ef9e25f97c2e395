/*
 * Accepts or refuses each text as a whole; a range is read by the single-number parser, so its
 * ends share that syntax and limit.
 */
#include "platform/NumberParse.h"

#include <limits>

#include "platform/NumberText.h"

namespace platform {

std::optional<int64_t> parseNumber(std::string_view text) {
  // Capping at INT64_MAX here keeps the cast below from turning a large value negative.
  const std::optional<uint64_t> value =
      parsePlainNumber(text, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  if (!value) return std::nullopt;
  return static_cast<int64_t>(*value);
}

bool isPlainDecimal(std::string_view text) {
  const auto allDigits = [](std::string_view part) {
    return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const size_t point = text.find('.');
  if (point == std::string_view::npos) return allDigits(text);
  // A second point falls into the right part and fails there; "5." and ".5" fail on an empty part.
  return allDigits(text.substr(0, point)) && allDigits(text.substr(point + 1));
}

std::optional<NumberRange> parseRange(std::string_view text) {
  // Splits at the first dash, so "1-2-3" fails on "2-3" and "-5" on its empty first part.
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    const auto single = parseNumber(text);
    if (!single) return std::nullopt;
    return NumberRange{*single, *single};
  }
  const auto first = parseNumber(text.substr(0, dash));
  const auto last = parseNumber(text.substr(dash + 1));
  if (!first || !last) return std::nullopt;
  // The order is not checked: "9-3" gives first 9, last 3.
  return NumberRange{*first, *last};
}

}  // namespace platform
