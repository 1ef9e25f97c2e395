// The float text the analysis window shows, and the text-to-float rule that
// reads it back, under the "C" locale and under one with a decimal comma.
#include <QLocale>
#include <QString>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/FuzzCheck.h"
#include "platform/TextForms.h"
#include "platform/UserError.h"

namespace {

// A finite value's text reads back, and the value read prints as the same
// text: one round trip loses nothing more.
void checkRoundTrip(long double value) {
  const QString text = platform::floatText(value);
  if (!std::isfinite(value)) {
    FUZZ_CHECK(text == "NAN" || text == "INF" || text == "-INF");
    FUZZ_CHECK(!platform::tryTextToFloat(text));
    return;
  }
  const std::optional<long double> back = platform::tryTextToFloat(text);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(platform::floatText(*back) == text);
  // Fifteen significant digits: never longer than "-d.ddddddddddddddE-dddd"
  // or "-0.0000ddddddddddddddd".
  FUZZ_CHECK(text.size() <= 23);
}

}  // namespace

// Input: a byte choosing the locale (low bit) and what the rest is (next
// bit): ten bytes of an 80-bit value, or a text typed into a delay edit.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const QLocale c(QLocale::C);
  static const QLocale german(QLocale::German, QLocale::Germany);
  QLocale::setDefault((data[0] & 1) != 0 ? german : c);

  if ((data[0] & 2) == 0) {
    long double value = 0;
    if (size < 1 + 10) return 0;
    std::memcpy(&value, data + 1, 10);
    // The tool's values come from arithmetic, which never yields the 80-bit
    // patterns the x87 rejects (unnormals); arithmetic makes those NaN and
    // gives the rest their canonical form.
    value = value * 1.0L;
    checkRoundTrip(value);
    return 0;
  }

  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
  const std::optional<long double> value = platform::tryTextToFloat(text);
  try {
    const long double raised = platform::textToFloat(text);
    FUZZ_CHECK(value.has_value());
    FUZZ_CHECK(std::memcmp(&raised, &*value, 10) == 0);
  } catch (const platform::UserError& e) {
    FUZZ_CHECK(!value);
    FUZZ_CHECK(e.message() == "'" + text + "' is not a valid floating point value");
  }
  if (value) {
    FUZZ_CHECK(std::isfinite(*value));
    checkRoundTrip(*value);
  }
  return 0;
}
