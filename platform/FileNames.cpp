/*
 * Converts file names between the system's bytes and QString without losing bytes that are not
 * UTF-8. nameFromNative decodes sequence by sequence and holds each byte that fits none as one
 * unit from U+DC80 to U+DCFF; nativeName turns such units back into bytes, and shownText makes
 * them readable. Both of these must first tell a held byte from the second half of a genuine
 * surrogate pair, which can have the same value.
 */
#include "platform/FileNames.h"

#include <cstdint>

namespace platform {
namespace {

constexpr char16_t HeldByteBase = 0xDC00;

// The range starts at 0x80 because smaller bytes always decode as ASCII and are never held.
bool isHeldByte(char16_t unit) { return unit >= 0xDC80 && unit <= 0xDCFF; }

// The code point of the well-formed UTF-8 sequence at bytes[i], and its
// length; length 0 when none starts there.
struct Decoded {
  char32_t point = 0;
  int length = 0;
};

// Needs i to be inside bytes. Example: E2 82 AC starts with point 0x2, which grows to 0x82 and
// then to 0x20AC, length 3.
Decoded decodeAt(QByteArrayView bytes, qsizetype i) {
  const auto byte = [&](qsizetype k) { return static_cast<uint8_t>(bytes[k]); };
  const uint8_t lead = byte(i);
  if (lead < 0x80) return {lead, 1};
  int length = 0;
  char32_t point = 0;
  char32_t lowest = 0;
  // C0 and C1 are left out, since they could only begin overlong forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, point = lead & 0x1F, lowest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, point = lead & 0x0F, lowest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, point = lead & 0x07, lowest = 0x10000;
  } else {
    return {};
  }
  // A sequence cut off by the end of the name is rejected before its missing bytes are read.
  if (i + length > bytes.size()) return {};
  for (int k = 1; k < length; ++k) {
    const uint8_t next = byte(i + k);
    if ((next & 0xC0) != 0x80) return {};
    point = (point << 6) | (next & 0x3F);
  }
  // Overlong forms, surrogates and points past Unicode are not UTF-8.
  if (point < lowest || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) return {};
  return {point, length};
}

// The reverse of decodeAt: 0x20AC is split into 0x2, 0x02 and 0x2C and written as E2 82 AC.
void appendUtf8(QByteArray& out, char32_t point) {
  if (point < 0x80) {
    out += static_cast<char>(point);
  } else if (point < 0x800) {
    out += static_cast<char>(0xC0 | (point >> 6));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    out += static_cast<char>(0xE0 | (point >> 12));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (point >> 18));
    out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  }
}

}  // namespace

QString nameFromNative(QByteArrayView bytes) {
  QString name;
  name.reserve(bytes.size());
  for (qsizetype i = 0; i < bytes.size();) {
    const Decoded d = decodeAt(bytes, i);
    if (d.length == 0) {
      // Steps over one byte only, so that valid text behind a bad byte survives: E2 41 becomes
      // U+DCE2 and then "A".
      name += QChar(static_cast<char16_t>(HeldByteBase + static_cast<uint8_t>(bytes[i])));
      ++i;
      continue;
    }
    // Points from 0x10000 on need two UTF-16 units, which fromUcs4 produces.
    if (d.point >= 0x10000) {
      const char32_t both[] = {d.point};
      name += QString::fromUcs4(both, 1);
    } else {
      name += QChar(static_cast<char16_t>(d.point));
    }
    i += d.length;
  }
  return name;
}

QByteArray nativeName(const QString& name) {
  QByteArray out;
  out.reserve(name.size());
  for (qsizetype i = 0; i < name.size(); ++i) {
    const char16_t unit = name[i].unicode();
    // Pairs must be tested before held bytes: U+10080 is stored as D800 DC80, and its second unit
    // alone would pass for the held byte 0x80.
    if (QChar::isHighSurrogate(unit) && i + 1 < name.size() && QChar::isLowSurrogate(name[i + 1].unicode())) {
      appendUtf8(out, QChar::surrogateToUcs4(unit, name[i + 1].unicode()));
      ++i;
    } else if (isHeldByte(unit)) {
      out += static_cast<char>(unit - HeldByteBase);
    } else if (QChar::isSurrogate(unit)) {
      // No name read from the system holds one; U+FFFD says so.
      appendUtf8(out, 0xFFFD);
    } else {
      appendUtf8(out, unit);
    }
  }
  return out;
}

QString shownText(const QString& text) {
  QString shown;
  shown.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i].unicode();
    // A unit right after a high surrogate is half of a character, not a held byte, and is copied
    // unchanged.
    if (isHeldByte(unit) && !(i > 0 && QChar::isHighSurrogate(text[i - 1].unicode()))) {
      // U+DCFF becomes \xFF; toUpper applies to the digits only, so the x stays small.
      shown += "\\x" + QString::number(unit - HeldByteBase, 16).toUpper().rightJustified(2, u'0');
    } else {
      shown += text[i];
    }
  }
  return shown;
}

}  // namespace platform
