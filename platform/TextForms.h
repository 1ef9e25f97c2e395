#pragma once

#include <QString>
#include <cstdint>
#include <limits>
#include <optional>

#include "platform/Clock.h"

// The texts the tool reads from its edits and writes back into them. Numbers
// with a fraction follow the default QLocale's decimal separator (never the
// system locale directly), so a test can pin one with QLocale::setDefault.
namespace platform {

// Delays are computed in x87 extended precision; the rounding the tool shows
// depends on the 64-bit mantissa.
static_assert(std::numeric_limits<long double>::digits == 64, "long double must be the 80-bit extended type");

// An offset edit holds bare hex digits, at most eight significant ones (leading
// zeros are free); the 32-bit pattern is read as a signed number, so
// "FFFFFFFF" is -1. No blanks, sign or prefix of the text's own.
std::optional<int32_t> tryHexOffset(const QString& text);
// As above; throws UserError("'$<text>' is not a valid integer value").
int32_t hexOffset(const QString& text);

// A decimal number: optional blanks (space, tab) around it, an optional sign,
// digits with at most one locale decimal separator (one digit at least), an
// optional exponent (e/E, optional sign, digits). Nothing else: no nan, inf,
// hex floats or digit grouping. Converted with correct rounding straight to
// long double; a value beyond its range does not convert.
std::optional<long double> tryTextToFloat(const QString& text);
// As above; throws UserError("'<text>' is not a valid floating point value").
long double textToFloat(const QString& text);

// The nearest integer, halves to the even neighbour. Throws
// UserError("Invalid floating point operation") when v is NaN or infinite or
// the result does not fit a signed 64-bit integer.
int64_t roundHalfEven(long double v);

// The general format with 15 significant digits, trailing zeros of the
// fraction and a bare decimal separator dropped, no digit grouping, the
// default locale's decimal separator: "12.8", "0.1", "100".
QString floatText(long double v);

// part / whole in percent, rounded to hundredths with halves to even (in
// extended precision): 1 of 32 is 3.12, 1 of 3 is 33.33. whole must not be 0.
long double roundedPercent(int64_t part, int64_t whole);
// The same as float text: "3.12", "33.33".
QString percentText(int64_t part, int64_t whole);

// Plain decimal digits with an ASCII minus, never grouped.
QString decimalText(int64_t v);

// Upper-case hex digits, zero-padded to at least `width` digits.
QString hexText(uint64_t v, int width);

// Bytes in the single-byte Windows-1252 code page, as the board library
// writes names: 0x80 is "€", 0x99 "™", 0xB5 "µ".
QString fromWindows1252(const char* bytes, qsizetype length);

// The default locale's short date, a blank and its long time without a time
// zone; the date alone at midnight (hour, minute and second all zero).
QString dateTimeText(const DateTime& t);

}  // namespace platform
