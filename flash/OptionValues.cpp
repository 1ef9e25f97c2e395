/*
 * Turns option texts into values or into one-line reasons for refusing them. Most checks return an
 * OptionValue with either the value or the error filled; the two delay checks return the reason
 * alone, empty when they have no objection. The guard and list checks go through microseconds, so
 * both take delays in the same form.
 */
#include "flash/OptionValues.h"

#include <QString>
#include <QStringList>

#include "board/FlashProtocol.h"
#include "board/Ticks.h"
#include "flash/Image.h"
#include "platform/TextForms.h"
#include "platform/UserError.h"

namespace flash {
namespace {

QString qtext(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

const std::string NotADelay = " is not a delay in microseconds (digits, at most one '.')";

}  // namespace

OptionValue<int64_t> numberInBounds(std::string_view text, int64_t min, int64_t max) {
  const std::optional<int64_t> value = platform::parseNumber(text);
  if (!value) return {std::nullopt, quoted(text) + " is not a number" + NumberHint};
  if (*value < min || *value > max) {
    // Flash addresses are shown as the help writes them, in hex.
    const bool hex = max == board::FlashSize - 1;
    const auto bound = [hex](int64_t v) {
      return hex ? "0x" + platform::hexText(static_cast<uint64_t>(v), 1).toStdString() : std::to_string(v);
    };
    return {std::nullopt, quoted(text) + " is outside " + bound(min) + ".." + bound(max)};
  }
  return {value, {}};
}

std::string delayTextProblem(std::string_view text, bool takesAuto) {
  if (platform::isPlainDecimal(text) || (takesAuto && text == "auto")) return {};
  return quoted(text) + NotADelay + (takesAuto ? " nor auto" : "");
}

// Text that is no plain decimal, "auto" included, passes here without a reason, so
// delayTextProblem has to be asked as well.
std::string delayBoundProblem(std::string_view text) {
  if (!platform::isPlainDecimal(text)) return {};
  try {
    // The comparison is in tenths of a microsecond, so the limit is scaled by ten, in 64 bits to
    // keep the product from overflowing.
    if (board::tenthsFromText(qtext(text)) <= int64_t{board::MaxDelayMicroseconds} * 10) return {};
  } catch (const platform::UserError&) {
    // Too large for the conversion: far beyond the bound.
  }
  return quoted(text) + " is more than " + std::to_string(board::MaxDelayMicroseconds) + " microseconds";
}

OptionValue<double> microseconds(std::string_view text) {
  if (!platform::isPlainDecimal(text)) return {std::nullopt, quoted(text) + NotADelay};
  return {qtext(text).toDouble(), {}};
}

OptionValue<bool> eraseIsChip(std::string_view text) {
  if (text != "sector" && text != "chip") return {std::nullopt, quoted(text) + " is neither sector nor chip"};
  return {text == "chip", {}};
}

OptionValue<platform::NumberRange> sectorRange(std::string_view text) {
  constexpr int64_t lastSector = board::FlashSize / board::SectorSize - 1;
  const std::optional<platform::NumberRange> range = platform::parseRange(text);
  if (!range) return {std::nullopt, quoted(text) + " is not A-B or A" + NumberHint};
  // Once first is known to be no greater than last, testing last against the upper bound covers
  // first too.
  if (range->first > range->last || range->last > lastSector) {
    return {std::nullopt,
            quoted(text) + ": sectors run from 0 to " + std::to_string(lastSector) + ", first not after last"};
  }
  return {range, {}};
}

OptionValue<std::string> imageFormatText(std::string_view text) {
  if (!parseImageFormat(text)) return {std::nullopt, quoted(text) + " is none of " + std::string(formatOptionList())};
  return {std::string(text), {}};
}

OptionValue<double> failureRate(std::string_view text) {
  bool ok = false;
  const double v = qtext(text).toDouble(&ok);
  if (!ok || !(v > 0 && v < 1)) {
    return {std::nullopt, quoted(text) + " is not a failure rate between 0 and 1 (e.g. 1e-4)"};
  }
  return {v, {}};
}

OptionValue<double> guardMicroseconds(std::string_view text) {
  OptionValue<double> guard = microseconds(text);
  // A text that microseconds refused has no value and falls through to be returned with its own
  // reason; exactly 1000 passes.
  if (guard.value && *guard.value > MaxGuardMicroseconds) {
    return {std::nullopt, quoted(text) + " is more than 1000 microseconds"};
  }
  return guard;
}

OptionValue<std::vector<double>> microsecondsList(std::string_view text) {
  std::vector<double> values;
  // split keeps empty parts, so "4,,8" hands an empty item to microseconds instead of dropping it.
  for (const QString& item : qtext(text).split(',')) {
    const OptionValue<double> one = microseconds(item.trimmed().toStdString());
    // The first refused item ends the whole list, and the reason quotes that trimmed item alone.
    if (!one.value) return {std::nullopt, one.error};
    values.push_back(*one.value);
  }
  return {std::move(values), {}};
}

// Built by appending: GCC 12 at -O3 takes a literal prepended to a temporary
// string for an overlapping copy (-Wrestrict) and warns.
std::string quoted(std::string_view text) {
  std::string q;
  q.reserve(text.size() + 2);
  q += '\'';
  q += text;
  q += '\'';
  return q;
}

}  // namespace flash
