// The offset edits' text: hex digits read as a signed 32-bit offset.
#include <QString>
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzCheck.h"
#include "platform/TextForms.h"
#include "platform/UserError.h"

namespace {

bool isHexDigit(QChar c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const std::optional<int32_t> value = platform::tryHexOffset(text);

  // Accepted exactly when the text is hex digits with at most eight after
  // its leading zeros.
  bool allHex = !text.isEmpty();
  for (const QChar c : text) allHex = allHex && isHexDigit(c);
  qsizetype zeros = 0;
  while (zeros < text.size() && text[zeros] == u'0') ++zeros;
  FUZZ_CHECK(value.has_value() == (allHex && text.size() - zeros <= 8));

  if (value) {
    // The digits the value prints as are the text's own, less its leading
    // zeros and in upper case.
    const QString own = platform::hexText(static_cast<uint32_t>(*value), 1);
    const QString significant = text.sliced(zeros).toUpper();
    FUZZ_CHECK(own == (significant.isEmpty() ? QStringLiteral("0") : significant));
    FUZZ_CHECK(platform::tryHexOffset(own) == value);
  }

  // The raising form agrees with the reporting one.
  try {
    FUZZ_CHECK(platform::hexOffset(text) == value);
  } catch (const platform::UserError& e) {
    FUZZ_CHECK(!value);
    FUZZ_CHECK(e.message() == "'$" + text + "' is not a valid integer value");
  }
  return 0;
}
