#include "platform/TextForms.h"

#include <locale.h>

#include <QDate>
#include <QLocale>
#include <QStringDecoder>
#include <QStringView>
#include <QTime>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/UserError.h"

namespace platform {
namespace {

// QCoreApplication sets the process's C locale from the environment, so the C
// library's number conversions may expect a decimal comma. Every conversion
// here goes through the fixed "C" locale instead.
locale_t cNumericLocale() {
  static const locale_t c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

// Switches this thread to the "C" locale for as long as it lives.
class CLocaleScope {
 public:
  CLocaleScope() : previous_(::uselocale(cNumericLocale())) {}
  ~CLocaleScope() { ::uselocale(previous_); }
  CLocaleScope(const CLocaleScope&) = delete;
  CLocaleScope& operator=(const CLocaleScope&) = delete;

 private:
  locale_t previous_;
};

bool isAsciiDigit(QChar c) { return c >= u'0' && c <= u'9'; }

bool isBlank(QChar c) { return c == u' ' || c == u'\t'; }

int hexDigitValue(QChar c) {
  if (c >= u'0' && c <= u'9') return c.unicode() - u'0';
  if (c >= u'A' && c <= u'F') return c.unicode() - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c.unicode() - u'a' + 10;
  return -1;
}

// Copies ASCII digits from text[i] on into out; returns how many.
qsizetype takeDigits(QStringView text, qsizetype& i, std::string& out) {
  const qsizetype start = i;
  while (i < text.size() && isAsciiDigit(text[i])) {
    out += static_cast<char>(text[i].unicode());
    ++i;
  }
  return i - start;
}

// Checks the decimal grammar and, when it holds, returns the same number in
// the "C" form strtold reads ("-12.5e+3"), blanks gone and the locale's
// separator replaced by '.'. Validating first means strtold never gets the
// chance to accept something of its own (nan, inf, hex, a prefix).
std::optional<std::string> canonicalDecimal(QStringView text, QStringView separator) {
  qsizetype i = 0;
  const qsizetype n = text.size();
  while (i < n && isBlank(text[i])) ++i;

  std::string out;
  if (i < n && (text[i] == u'+' || text[i] == u'-')) {
    if (text[i] == u'-') out += '-';
    ++i;
  }
  qsizetype mantissaDigits = takeDigits(text, i, out);
  if (!separator.isEmpty() && text.sliced(i).startsWith(separator)) {
    i += separator.size();
    out += '.';
    mantissaDigits += takeDigits(text, i, out);
  }
  if (mantissaDigits == 0) return std::nullopt;

  if (i < n && (text[i] == u'e' || text[i] == u'E')) {
    ++i;
    out += 'e';
    if (i < n && (text[i] == u'+' || text[i] == u'-')) {
      out += static_cast<char>(text[i].unicode());
      ++i;
    }
    if (takeDigits(text, i, out) == 0) return std::nullopt;
  }

  while (i < n && isBlank(text[i])) ++i;
  if (i != n) return std::nullopt;
  return out;
}

// Removes the time-zone field ("t" to "tttt") from a QTime format, together
// with brackets wrapped right around it ("(t)", "[t]") and the blank that
// separated it from the rest. Quoted literals are copied untouched.
QString withoutTimeZone(const QString& format) {
  QString out;
  const qsizetype n = format.size();
  qsizetype i = 0;
  while (i < n) {
    const QChar c = format[i];
    if (c == u'\'') {
      qsizetype j = i + 1;
      while (j < n) {
        if (format[j] == u'\'') {
          if (j + 1 < n && format[j + 1] == u'\'') {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      const qsizetype end = j < n ? j + 1 : n;
      out += format.mid(i, end - i);
      i = end;
      continue;
    }
    if (c != u't') {
      out += c;
      ++i;
      continue;
    }
    qsizetype j = i;
    while (j < n && format[j] == u't') ++j;
    if (!out.isEmpty() && j < n) {
      const QChar open = out.back();
      const QChar close = format[j];
      if ((open == u'(' && close == u')') || (open == u'[' && close == u']')) {
        out.chop(1);
        ++j;
      }
    }
    while (!out.isEmpty() && out.back().isSpace()) out.chop(1);
    if (out.isEmpty()) {
      while (j < n && format[j].isSpace()) ++j;
    }
    i = j;
  }
  return out;
}

}  // namespace

std::optional<int32_t> tryHexOffset(const QString& text) {
  if (text.isEmpty()) return std::nullopt;
  uint32_t value = 0;
  int significant = 0;
  for (const QChar c : text) {
    const int digit = hexDigitValue(c);
    if (digit < 0) return std::nullopt;
    if (significant > 0 || digit != 0) {
      if (++significant > 8) return std::nullopt;
    }
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  return static_cast<int32_t>(value);
}

int32_t hexOffset(const QString& text) {
  if (const auto value = tryHexOffset(text)) return *value;
  throw UserError("'$" + text + "' is not a valid integer value");
}

std::optional<long double> tryTextToFloat(const QString& text) {
  const QString separator = QLocale().decimalPoint();
  const auto canonical = canonicalDecimal(text, separator);
  if (!canonical) return std::nullopt;
  char* end = nullptr;
  const long double value = ::strtold_l(canonical->c_str(), &end, cNumericLocale());
  if (end != canonical->c_str() + canonical->size() || std::isinf(value)) return std::nullopt;
  return value;
}

long double textToFloat(const QString& text) {
  if (const auto value = tryTextToFloat(text)) return *value;
  throw UserError("'" + text + "' is not a valid floating point value");
}

int64_t roundHalfEven(long double v) {
  if (std::isnan(v) || std::isinf(v)) throw UserError("Invalid floating point operation");
  // Spelled out rather than left to nearbyintl so the current rounding mode
  // cannot change the result. Both steps are exact: below 2^64 the fraction
  // and floor+1 are representable, above it every value is whole already.
  const long double below = std::floor(v);
  const long double fraction = v - below;
  long double rounded = below;
  if (fraction > 0.5L || (fraction == 0.5L && std::fmod(below, 2.0L) != 0.0L)) rounded = below + 1.0L;
  if (!(rounded >= -0x1p63L && rounded < 0x1p63L)) throw UserError("Invalid floating point operation");
  return static_cast<int64_t>(rounded);
}

QString floatText(long double v) {
  // printf's general format is the text asked for, but for NaN's sign and a
  // negative zero, which the tool shows without one.
  if (std::isnan(v)) return QStringLiteral("NAN");
  if (v == 0) return QStringLiteral("0");
  char buffer[64];
  {
    const CLocaleScope cLocale;
    std::snprintf(buffer, sizeof buffer, "%.15LG", v);
  }
  QString text = QString::fromLatin1(buffer);
  text.replace(u'.', QLocale().decimalPoint());
  return text;
}

QString percentText(int64_t part, int64_t whole) {
  const long double share = static_cast<long double>(part) / static_cast<long double>(whole);
  return floatText(static_cast<long double>(roundHalfEven(share * 10000.0L)) / 100.0L);
}

QString decimalText(int64_t v) {
  // QString::number never groups and never asks the locale.
  return QString::number(static_cast<qlonglong>(v));
}

QString hexText(uint64_t v, int width) {
  return QString::number(static_cast<qulonglong>(v), 16).toUpper().rightJustified(width, u'0');
}

QString fromWindows1252(const char* bytes, qsizetype length) {
  // A decoder holds state between calls; a fresh one per text keeps texts apart.
  QStringDecoder decoder("Windows-1252");
  // Qt reaches this code page through ICU. Without it Latin-1 still reads
  // every byte but 0x80 to 0x9F right.
  if (!decoder.isValid()) return QString::fromLatin1(bytes, length);
  return decoder.decode(QByteArrayView(bytes, length));
}

QString dateTimeText(const DateTime& t) {
  const QLocale locale;
  const QString date = locale.toString(QDate(t.year, t.month, t.day), QLocale::ShortFormat);
  if (t.hour == 0 && t.minute == 0 && t.second == 0) return date;
  const QString timeFormat = withoutTimeZone(locale.timeFormat(QLocale::LongFormat));
  return date + u' ' + locale.toString(QTime(t.hour, t.minute, t.second, t.millisecond), timeFormat);
}

}  // namespace platform
