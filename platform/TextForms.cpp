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
#include <vector>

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

// One piece of a QTime format: a field (a run of one pattern letter, or an
// AM/PM marker), a quoted literal, or one literal character.
struct FormatPiece {
  enum class Kind { Field, Quoted, Literal } kind;
  QString text;
  bool keep = true;
};

bool isAsciiLetter(QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// The letters QTime formats with: hours, minutes, seconds, milliseconds and
// the AM/PM marker. Qt's locale data also carries other pattern letters of
// the locale tables (the day period "B" of zh_TW), which its formatter would
// print as they stand.
bool isTimeLetter(QChar c) { return QStringView(u"hHmszAa").contains(c); }

std::vector<FormatPiece> splitTimeFormat(const QString& format) {
  std::vector<FormatPiece> pieces;
  const qsizetype n = format.size();
  qsizetype i = 0;
  while (i < n) {
    const QChar c = format[i];
    qsizetype j = i + 1;
    FormatPiece::Kind kind = FormatPiece::Kind::Literal;
    if (c == u'\'') {
      // Up to the closing quote; a doubled quote inside stands for a quote.
      while (j < n && !(format[j] == u'\'' && !(j + 1 < n && format[j + 1] == u'\''))) {
        j += format[j] == u'\'' ? 2 : 1;
      }
      j = j < n ? j + 1 : n;
      kind = FormatPiece::Kind::Quoted;
    } else if (isAsciiLetter(c)) {
      if ((c == u'A' || c == u'a') && j < n && (format[j] == u'P' || format[j] == u'p')) {
        ++j;
      } else {
        while (j < n && format[j] == c) ++j;
      }
      kind = FormatPiece::Kind::Field;
    }
    pieces.push_back({kind, format.mid(i, j - i)});
    i = j;
  }
  return pieces;
}

// A blank or comma that only joins the pieces around it.
bool isJoint(const FormatPiece& piece) {
  return piece.keep && piece.kind == FormatPiece::Kind::Literal && (piece.text[0].isSpace() || piece.text[0] == u',');
}

// Whether a piece other than joints is kept in [from, to).
bool keepsContent(const std::vector<FormatPiece>& pieces, std::size_t from, std::size_t to) {
  for (std::size_t k = from; k < to; ++k) {
    if (pieces[k].keep && !isJoint(pieces[k])) return true;
  }
  return false;
}

// Drops piece i together with what only served it: brackets right around it
// ("(t)", "[t]") and the blanks and commas that joined it to its neighbours,
// so no separator is left dangling at either end or doubled in the middle.
void dropWithItsJoints(std::vector<FormatPiece>& pieces, std::size_t i) {
  pieces[i].keep = false;
  const auto previousKept = [&](std::size_t k) -> std::ptrdiff_t {
    for (std::ptrdiff_t p = static_cast<std::ptrdiff_t>(k) - 1; p >= 0; --p) {
      if (pieces[static_cast<std::size_t>(p)].keep) return p;
    }
    return -1;
  };
  const auto nextKept = [&](std::size_t k) -> std::size_t {
    std::size_t q = k + 1;
    while (q < pieces.size() && !pieces[q].keep) ++q;
    return q;
  };

  const std::ptrdiff_t open = previousKept(i);
  const std::size_t close = nextKept(i);
  if (open >= 0 && close < pieces.size()) {
    const QString pair = pieces[static_cast<std::size_t>(open)].text + pieces[close].text;
    if (pair == u"()" || pair == u"[]") {
      pieces[static_cast<std::size_t>(open)].keep = false;
      pieces[close].keep = false;
    }
  }

  const bool contentBefore = keepsContent(pieces, 0, i);
  const bool contentAfter = keepsContent(pieces, i + 1, pieces.size());
  const std::size_t after = nextKept(i);
  const bool jointAfter = after < pieces.size() && isJoint(pieces[after]);
  // In the middle one run of joints stays to join the neighbours; at either
  // end none does.
  if (!contentBefore || !contentAfter || jointAfter) {
    for (std::ptrdiff_t p = previousKept(i); p >= 0 && isJoint(pieces[static_cast<std::size_t>(p)]);
         p = previousKept(static_cast<std::size_t>(p))) {
      pieces[static_cast<std::size_t>(p)].keep = false;
    }
  }
  if (!contentBefore || !contentAfter) {
    for (std::size_t q = after; q < pieces.size() && isJoint(pieces[q]); q = nextKept(q)) pieces[q].keep = false;
  }
}

// The locale's long time format without its time-zone field ("t"), and
// without pattern letters QTime does not know, each with the brackets and
// separators that belonged to it. Worked out on the format, never on the
// formatted text, which could hold the same characters as data.
QString timeFormatWithoutZone(const QString& format) {
  std::vector<FormatPiece> pieces = splitTimeFormat(format);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const FormatPiece& piece = pieces[i];
    if (piece.keep && piece.kind == FormatPiece::Kind::Field && !isTimeLetter(piece.text[0])) {
      dropWithItsJoints(pieces, i);
    }
  }
  QString out;
  for (const FormatPiece& piece : pieces) {
    if (piece.keep) out += piece.text;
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

long double roundedPercent(int64_t part, int64_t whole) {
  const long double share = static_cast<long double>(part) / static_cast<long double>(whole);
  return static_cast<long double>(roundHalfEven(share * 10000.0L)) / 100.0L;
}

QString percentText(int64_t part, int64_t whole) { return floatText(roundedPercent(part, whole)); }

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
  const QString timeFormat = timeFormatWithoutZone(locale.timeFormat(QLocale::LongFormat));
  return date + u' ' + locale.toString(QTime(t.hour, t.minute, t.second, t.millisecond), timeFormat);
}

}  // namespace platform
