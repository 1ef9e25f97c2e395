/*
 * Checks the conversions between text and numbers, dates and times against fixed tables, and the
 * floating point reader also against random texts. A table test walks its rows under SCOPED_TRACE,
 * so a failure names the row, and refusals of the raising forms are compared as strings through
 * userErrorOf. Floating point, decimal and date texts follow QLocale's process-wide default, so a
 * test that needs a locale sets it first and leaves it set. For random texts, referenceAccepts
 * decides whether a text is a number, and a classic-locale stream then supplies the value to match
 * bit for bit.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QLocale>
#include <cmath>
#include <cstdint>
#include <limits>
#include <locale>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/TextForms.h"
#include "platform/UserError.h"

namespace {

using platform::UserError;

// Its decimal separator is a full stop, the German one's a comma, so the pair shows whether a
// conversion really follows the default locale.
const QLocale kEnglish(QLocale::English, QLocale::UnitedStates);
const QLocale kGerman(QLocale::German, QLocale::Germany);

// The message of the UserError `action` throws, or a marker when it throws none.
template <typename Action>
std::string userErrorOf(Action&& action) {
  try {
    // The result is dropped, as only the throw matters. An exception of another type is not caught
    // here and fails the test in GoogleTest.
    action();
  } catch (const UserError& error) {
    return error.message().toStdString();
  }
  // The marker equals no message expected in these tests, so a call that fails to throw shows up
  // as an ordinary string mismatch.
  return "<no UserError>";
}

// --- hex offsets ---------------------------------------------------------

struct HexCase {
  const char* text;
  // nullopt marks a text that must be refused, which keeps a refusal apart from a valid zero.
  std::optional<int32_t> value;
};

// Digits are taken as a 32-bit pattern, so FFFFFFFF is -1 and 80000000 is INT32_MIN. The limit is
// on the value and not on the length: sixteen digits with eight leading zeros pass, while
// 100000000 needs a 33rd bit and is refused. Signs, prefixes and blanks are refused too, even at
// the ends.
TEST(TextFormsHexOffset, ReadsBareHexDigitsAsSigned32Bit) {
  const HexCase cases[] = {
      {"0", 0},
      {"FF", 255},
      {"100", 0x100},
      {"7FFFF", 0x7FFFF},
      {"80000", 0x80000},
      {"7fff", 0x7FFF},
      {"aBcD", 0xABCD},
      {"000000001", 1},
      {"00000000FFFFFFFF", -1},
      {"FFFFFFFF", -1},
      {"7FFFFFFF", INT32_MAX},
      {"80000000", INT32_MIN},
      {"100000000", std::nullopt},
      {"FFFFFFFFF", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"$10", std::nullopt},
      {"0x10", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1 2", std::nullopt},
      {"G1", std::nullopt},
      {"1G", std::nullopt},
      {"\xEF\xBC\x91", std::nullopt},  // a full-width one: a digit, but not a hex digit
  };
  for (const HexCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Comparing the optionals checks acceptance and value at once, so a refusal can't pass for 0.
    EXPECT_EQ(platform::tryHexOffset(QString::fromUtf8(c.text)), c.value);
  }
}

// The message puts a dollar sign before the text as typed, so an empty field is quoted as '$'.
TEST(TextFormsHexOffset, RaisingFormQuotesTheTextWithDollar) {
  EXPECT_EQ(platform::hexOffset("7fff"), 0x7FFF);
  EXPECT_EQ(userErrorOf([] { platform::hexOffset("G1"); }), "'$G1' is not a valid integer value");
  EXPECT_EQ(userErrorOf([] { platform::hexOffset(""); }), "'$' is not a valid integer value");
  EXPECT_EQ(userErrorOf([] { platform::hexOffset("100000000"); }), "'$100000000' is not a valid integer value");
}

// --- text to float -------------------------------------------------------

struct FloatCase {
  const char* text;
  // The rows need the L suffix: without it the compiler would round 10.05 to double first, and the
  // exact comparison would expect the wrong value.
  long double value;
};

// Results are compared for equality without a tolerance, so the reader must round as the compiler
// does. 1e400 is beyond double but within the long double used here. A number too small to
// represent, such as 1e-5000, is accepted as zero, whereas one too large is refused in the next
// test.
TEST(TextFormsTextToFloat, ConvertsTheGrammarWithCorrectRounding) {
  const FloatCase cases[] = {
      {"0", 0.0L},
      {"5", 5.0L},
      {"-3", -3.0L},
      {"+2.5", 2.5L},
      {"5.", 5.0L},
      {".5", 0.5L},
      {"-.25", -0.25L},
      {"007", 7.0L},
      {"  12.8\t", 12.8L},
      {"\t 1e3 ", 1000.0L},
      {"1E+3", 1000.0L},
      {"2.5e-3", 2.5e-3L},
      {"5.e2", 500.0L},
      {"1e0003", 1000.0L},
      // Exact only when parsed straight to long double; through double these differ.
      {"10.05", 10.05L},
      {"0.1", 0.1L},
      {"33.33", 33.33L},
      {"123456789012345678901234567890", 123456789012345678901234567890.0L},
      {"1e400", 1e400L},
      {"-1e4000", -1e4000L},
      {"1e-5000", 0.0L},
  };
  // An earlier test in the same process may have left the German locale as the default, under
  // which "12.8" is no number.
  QLocale::setDefault(kEnglish);
  for (const FloatCase& c : cases) {
    SCOPED_TRACE(c.text);
    const auto value = platform::tryTextToFloat(c.text);
    // Stops before the dereference below, which is undefined for an empty optional.
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, c.value);
  }
  EXPECT_EQ(platform::textToFloat("10.05"), 10.05L);
  // Guards the line above: the two constants really differ, so a reader that went through double
  // could not pass unnoticed.
  EXPECT_NE(platform::textToFloat("10.05"), static_cast<long double>(10.05));
}

TEST(TextFormsTextToFloat, RejectsEverythingOutsideTheGrammar) {
  // Only blank and tab count as blanks, and only around the whole number, so a newline and "1 e5"
  // are refused. The last entry is split in two literals because a digit right after \xA0 would be
  // read as part of the hex escape.
  const char* const texts[] = {
      "",
      " ",
      "\t",
      "abc",
      "+",
      "-",
      ".",
      "e5",
      ".e5",
      "5e",
      "5e+",
      "5e-",
      "1,5",
      "1.2.3",
      "1..2",
      "--1",
      "+-1",
      "- 1",
      "1 000",
      "1,000",
      "1 e5",
      "1e 5",
      "1e5.0",
      "1e+-5",
      "nan",
      "NaN",
      "inf",
      "-inf",
      "infinity",
      "0x10",
      "0x1p3",
      "1.5f",
      "1d",
      "1\n",
      "\n1",
      "1e5000",
      "-1e5000",
      "\xEF\xBC\x91",  // a full-width one
      "\xC2\xA0"
      "1",  // a no-break space is no blank here
  };
  QLocale::setDefault(kEnglish);
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(platform::tryTextToFloat(QString::fromUtf8(text)).has_value());
  }
}

// The full stop is refused under a comma locale even where it would group thousands: "1.000" must
// not turn into 1 or 1000 by guesswork.
TEST(TextFormsTextToFloat, FollowsTheDefaultLocalesSeparator) {
  QLocale::setDefault(kGerman);
  EXPECT_EQ(platform::tryTextToFloat("1,5"), 1.5L);
  EXPECT_EQ(platform::tryTextToFloat(" -,25 "), -0.25L);
  EXPECT_EQ(platform::tryTextToFloat("1,5e2"), 150.0L);
  EXPECT_EQ(platform::tryTextToFloat("10,05"), 10.05L);
  EXPECT_FALSE(platform::tryTextToFloat("1.5").has_value());
  EXPECT_FALSE(platform::tryTextToFloat("1.000").has_value());
  EXPECT_FALSE(platform::tryTextToFloat("1.000,5").has_value());
}

// Blanks that the reader skips still appear in the message. A number beyond long double's range
// gets the same message as a text that is no number.
TEST(TextFormsTextToFloat, RaisingFormQuotesTheTextAsTyped) {
  QLocale::setDefault(kEnglish);
  EXPECT_EQ(platform::textToFloat(" 2.5 "), 2.5L);
  EXPECT_EQ(userErrorOf([] { platform::textToFloat("abc"); }), "'abc' is not a valid floating point value");
  EXPECT_EQ(userErrorOf([] { platform::textToFloat("  "); }), "'  ' is not a valid floating point value");
  EXPECT_EQ(userErrorOf([] { platform::textToFloat("1e5000"); }), "'1e5000' is not a valid floating point value");
}

// The grammar restated by splitting rather than scanning: trim blanks, cut at
// the exponent mark, cut the mantissa at the separator, and every part left
// must be bare digits.
bool referenceAccepts(const std::string& text, const std::string& separator) {
  // True for an empty string as well, so the callers below test for missing digits on their own.
  auto allDigits = [](const std::string& s) { return s.find_first_not_of("0123456789") == std::string::npos; };
  // Takes off one sign at most: "--1" leaves "-1", which then fails the digit test.
  auto withoutSign = [](const std::string& s) { return !s.empty() && (s[0] == '+' || s[0] == '-') ? s.substr(1) : s; };
  const auto first = text.find_first_not_of(" \t");
  // Besides refusing an all-blank text, this keeps npos out of the length computed next.
  if (first == std::string::npos) return false;
  const std::string number = text.substr(first, text.find_last_not_of(" \t") - first + 1);

  const auto mark = number.find_first_of("eE");
  // Without an exponent mark, mark is npos and substr returns the whole number. With two marks the
  // second stays in the exponent and fails the digit test.
  const std::string mantissa = withoutSign(number.substr(0, mark));
  if (mark != std::string::npos) {
    const std::string exponent = withoutSign(number.substr(mark + 1));
    if (exponent.empty() || !allDigits(exponent)) return false;
  }
  const auto point = mantissa.find(separator);
  const std::string whole = mantissa.substr(0, point);
  // Cuts at the first separator only, so "1.2.3" leaves "2.3" as the fraction, which is not all
  // digits.
  const std::string fraction = point == std::string::npos ? "" : mantissa.substr(point + separator.size());
  // One side may be empty but not both: "5." and ".5" pass, "." does not.
  return whole.size() + fraction.size() > 0 && allDigits(whole) && allDigits(fraction);
}

// Random texts built from the grammar's pieces, half of them damaged by one
// edit, checked against the reference above and against the standard
// library's classic-locale reading.
TEST(TextFormsTextToFloat, AgreesWithAReferenceOnRandomTexts) {
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 random(20261216);
  auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
  auto pick = [&](const std::vector<std::string>& pieces) { return pieces[random() % pieces.size()]; };
  // Yields 0 to most digits. An empty result is wanted: it produces numbers without digits, which
  // must be refused even when no edit follows.
  auto digits = [&](int most) {
    std::string s;
    for (int n = static_cast<int>(random() % (most + 1)); n > 0; --n) s += static_cast<char>('0' + random() % 10);
    return s;
  };
  const std::vector<std::string> blanks = {" ", "\t"};
  const std::vector<std::string> junk = {" ", "\t", "+", "-", "e", "E", ".", ",", "x", "n", "0", "5", "9", "\xD9\xA1"};

  for (const QLocale& locale : {kEnglish, kGerman}) {
    QLocale::setDefault(locale);
    // The generator, the reference and the rewriting below share this separator, so both locales
    // go through the same code.
    const std::string separator = locale.decimalPoint().toStdString();
    for (int round = 0; round < 3000; ++round) {
      std::string text;
      if (chance(20)) text += pick(blanks);
      if (chance(40)) text += pick({"+", "-"});
      text += digits(12);
      if (chance(50)) text += separator + digits(12);
      if (chance(40)) text += pick({"e", "E"}) + (chance(50) ? pick({"+", "-"}) : "") + digits(2);
      if (chance(20)) text += pick(blanks);
      if (chance(50)) {
        // The position may equal the size, which lets an insertion append. Erasing and replacing
        // skip that position, as replacing there would append as well.
        const std::size_t at = text.empty() ? 0 : random() % (text.size() + 1);
        switch (random() % 3) {
          case 0:
            text.insert(at, pick(junk));
            break;
          case 1:
            if (at < text.size()) text.erase(at, 1);
            break;
          default:
            if (at < text.size()) text.replace(at, 1, pick(junk));
            break;
        }
      }
      SCOPED_TRACE("text '" + text + "' in " + locale.name().toStdString());

      const auto value = platform::tryTextToFloat(QString::fromUtf8(text));
      if (!referenceAccepts(text, separator)) {
        ASSERT_FALSE(value.has_value());
        // Refused texts stop here, since the stream would accept a valid beginning: it reads 1
        // from "1x".
        continue;
      }

      // The stream fails exactly when the number is beyond long double's
      // range (an "e" dropped into a digit run makes huge exponents).
      std::string plain;
      for (std::size_t k = 0; k < text.size(); ++k) {
        if (text.compare(k, separator.size(), separator) == 0) {
          plain += '.';
          // Skips the rest of the separator; the loop's own increment takes the remaining step.
          k += separator.size() - 1;
        } else if (text[k] != ' ' && text[k] != '\t') {
          // Leaves out blanks. An accepted text has them only at its ends, so dropping them can't
          // join two numbers.
          plain += text[k];
        }
      }
      std::istringstream reader(plain);
      // Fixes the full stop as separator whatever the global C++ locale is.
      reader.imbue(std::locale::classic());
      long double reference = 0;
      reader >> reference;
      ASSERT_EQ(value.has_value(), !reader.fail()) << plain;
      if (value) {
        ASSERT_EQ(*value, reference) << plain;
      }
    }
  }
}

// --- rounding ------------------------------------------------------------

struct RoundCase {
  long double value;
  std::optional<int64_t> rounded;
};

// Ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4. The nextafter rows sit one step
// beside a tie and must go to the nearer side. The range is not symmetric: -2^63 fits, while 2^63,
// and a tie that would round to it, must be refused.
TEST(TextFormsRoundHalfEven, RoundsHalvesToEvenWithinInt64) {
  const RoundCase cases[] = {
      {0.0L, 0},
      {0.5L, 0},
      {1.5L, 2},
      {2.5L, 2},
      {3.5L, 4},
      {-0.5L, 0},
      {-1.5L, -2},
      {-2.5L, -2},
      {std::nextafter(2.5L, 0.0L), 2},
      {std::nextafter(2.5L, 3.0L), 3},
      {std::nextafter(-0.5L, 0.0L), 0},
      {-7.75L, -8},
      {0x1p63L - 1.0L, INT64_MAX},
      {-0x1p63L, INT64_MIN},
      {-0x1p63L - 0.5L, INT64_MIN},    // a tie whose even side is INT64_MIN
      {0x1p63L - 0.5L, std::nullopt},  // a tie whose even side is 2^63
      {0x1p63L, std::nullopt},
      {-0x1p63L - 1.0L, std::nullopt},
      {1e300L, std::nullopt},
      {std::numeric_limits<long double>::infinity(), std::nullopt},
      {-std::numeric_limits<long double>::infinity(), std::nullopt},
      {std::numeric_limits<long double>::quiet_NaN(), std::nullopt},
  };
  for (const RoundCase& c : cases) {
    // The cast is for the printed trace only, so rows one step apart may print the same number.
    SCOPED_TRACE(testing::Message() << static_cast<double>(c.value));
    if (c.rounded) {
      EXPECT_EQ(platform::roundHalfEven(c.value), *c.rounded);
    } else {
      // Infinities and NaN take the same path as finite values out of range.
      EXPECT_EQ(userErrorOf([&] { platform::roundHalfEven(c.value); }), "Invalid floating point operation");
    }
  }
}

// --- number texts --------------------------------------------------------

struct FloatTextCase {
  long double value;
  const char* text;
};

// The value is rounded to 15 digits before the notation is chosen: 999999999999999.5 becomes
// 1E+15, while 123456789012345 stays plain. Small numbers switch between 0.0001 and 1E-05,
// exponents have at least two digits, and negative zero loses its sign.
TEST(TextFormsFloatText, GeneralFormatWith15SignificantDigits) {
  const FloatTextCase cases[] = {
      {128.0L, "128"},
      {12.8L, "12.8"},
      {0.1L, "0.1"},
      {33.33L, "33.33"},
      {3.12L, "3.12"},
      {100.0L, "100"},
      {0.0L, "0"},
      {-0.0L, "0"},
      {-2.5L, "-2.5"},
      {1234567.0L, "1234567"},
      {0.1L + 0.2L, "0.3"},
      {1.0L / 3.0L, "0.333333333333333"},
      {2.0L / 3.0L, "0.666666666666667"},
      {123456789012345.0L, "123456789012345"},
      {999999999999999.5L, "1E+15"},
      {1e15L, "1E+15"},
      {1234567890123456.0L, "1.23456789012346E+15"},
      {1e20L, "1E+20"},
      {-2.5e21L, "-2.5E+21"},
      {1e400L, "1E+400"},
      {0.0001L, "0.0001"},
      {0.00012345L, "0.00012345"},
      {0.00001L, "1E-05"},
      {1.5e-7L, "1.5E-07"},
  };
  QLocale::setDefault(kEnglish);
  for (const FloatTextCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(platform::floatText(c.value).toStdString(), c.text);
  }
}

TEST(TextFormsFloatText, UsesTheLocaleSeparatorWithoutGrouping) {
  QLocale::setDefault(kGerman);
  EXPECT_EQ(platform::floatText(12.8L).toStdString(), "12,8");
  EXPECT_EQ(platform::floatText(1234567.25L).toStdString(), "1234567,25");
  EXPECT_EQ(platform::floatText(1.5e20L).toStdString(), "1,5E+20");
  // What the tool writes, it reads back.
  EXPECT_EQ(platform::textToFloat(platform::floatText(12.8L)), 12.8L);
}

TEST(TextFormsDecimalText, NeverGroupsWhateverTheLocale) {
  QLocale::setDefault(kGerman);
  EXPECT_EQ(platform::decimalText(65536).toStdString(), "65536");
  EXPECT_EQ(platform::decimalText(-1234567).toStdString(), "-1234567");
  EXPECT_EQ(platform::decimalText(0).toStdString(), "0");
  // INT64_MIN has no positive counterpart in 64 bits, so a conversion that negates first would go
  // wrong here.
  EXPECT_EQ(platform::decimalText(INT64_MIN).toStdString(), "-9223372036854775808");
}

TEST(TextFormsHexText, UpperCaseZeroPaddedToWidth) {
  struct Case {
    uint64_t value;
    // A minimum and not a limit: 0xABCDEF at width 2 still shows all six digits.
    int width;
    const char* text;
  };
  const Case cases[] = {
      {0x1FFFF, 5, "1FFFF"},
      {0x100, 5, "00100"},
      {7, 1, "7"},
      {0, 1, "0"},
      {0xABCDEF, 2, "ABCDEF"},
      {0xff, 8, "000000FF"},
      {UINT64_MAX, 1, "FFFFFFFFFFFFFFFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(platform::hexText(c.value, c.width).toStdString(), c.text);
  }
}

// --- date and time -------------------------------------------------------

struct DateTimeCase {
  QLocale locale;
  platform::DateTime time;
  const char* text;
};

// The time is left out when hour, minute and second are all zero. Milliseconds are neither shown
// nor counted, so 0:00:00.999 gives the date alone, while five seconds past midnight gives both
// parts. The expected texts rest on the locale data built into Qt.
TEST(TextFormsDateTimeText, ShortDateAndLongTimeWithoutZone) {
  const DateTimeCase cases[] = {
      {kEnglish, {2026, 12, 16, 11, 15, 30, 250}, "12/16/26 11:15:30 AM"},
      {kEnglish, {2026, 12, 16, 23, 59, 59, 0}, "12/16/26 11:59:59 PM"},
      {kEnglish, {2026, 1, 2, 0, 0, 5, 0}, "1/2/26 12:00:05 AM"},
      {kEnglish, {2026, 12, 16, 0, 0, 0, 0}, "12/16/26"},
      {kEnglish, {2026, 12, 16, 0, 0, 0, 999}, "12/16/26"},
      {kGerman, {2026, 12, 16, 11, 15, 30, 250}, "16.12.26 11:15:30"},
      {kGerman, {2026, 12, 16, 0, 0, 0, 0}, "16.12.26"},
      // Zones in brackets, in front, and after a quoted literal.
      {QLocale(QLocale::Spanish, QLocale::Spain), {2026, 12, 16, 9, 5, 7, 0}, "16/12/26 9:05:07"},
      {QLocale(QLocale::Chinese, QLocale::China), {2026, 12, 16, 9, 5, 7, 0}, "2026/12/16 09:05:07"},
      {QLocale(QLocale::Bulgarian, QLocale::Bulgaria), {2026, 12, 16, 9, 5, 7, 0}, "16.12.26 г. 9:05:07 ч."},
      // A comma before the zone, and a pattern letter (the day period "B")
      // that QTime does not know.
      {QLocale("sq_AL"), {2026, 12, 16, 9, 5, 7, 0}, "16.12.26 9:05:07 E PARADITES"},
      {QLocale("be_BY"), {2026, 12, 16, 9, 5, 7, 0}, "16.12.26 09:05:07"},
      {QLocale("zh_TW"), {2026, 12, 16, 17, 5, 7, 0}, "2026/12/16 17:05:07"},
      {QLocale("yue_HK"), {2026, 12, 16, 17, 5, 7, 0}, "2026/12/16 下午5:05:07"},
  };
  for (const DateTimeCase& c : cases) {
    SCOPED_TRACE(c.locale.name().toStdString() + " " + c.text);
    // Set per row, since dateTimeText takes its patterns from the default locale.
    QLocale::setDefault(c.locale);
    EXPECT_EQ(platform::dateTimeText(c.time).toStdString(), c.text);
  }
}

// Every locale Qt knows: the short date, one blank, then a time that neither
// begins nor ends with a separator or bracket left over from the zone.
TEST(TextFormsDateTimeText, NoLocaleLeavesPartsOfTheZoneBehind) {
  // The abbreviation belongs to the machine's own time zone on that date, so the search below fits
  // wherever the test runs.
  const QString zone = QDateTime(QDate(2026, 12, 16), QTime(17, 5, 7)).timeZoneAbbreviation();
  const QStringView leftovers(u",;([)] ");
  for (const QLocale& locale :
       QLocale::matchingLocales(QLocale::AnyLanguage, QLocale::AnyScript, QLocale::AnyTerritory)) {
    SCOPED_TRACE(locale.name().toStdString() + " " + locale.timeFormat(QLocale::LongFormat).toStdString());
    QLocale::setDefault(locale);
    const QString text = platform::dateTimeText({2026, 12, 16, 17, 5, 7, 0});
    const QString date = locale.toString(QDate(2026, 12, 16), QLocale::ShortFormat) + u' ';
    // Fatal, because the cut below relies on this prefix. The checks on the time are not, so one
    // run can list several faulty locales.
    ASSERT_TRUE(text.startsWith(date)) << text.toStdString();
    const QString time = text.mid(date.size());
    // front() and back() need a text that is not empty.
    ASSERT_FALSE(time.isEmpty());
    // isSpace also catches the no-break and narrow blanks that locales use, which the list lacks.
    EXPECT_FALSE(leftovers.contains(time.front()) || time.front().isSpace()) << time.toStdString();
    EXPECT_FALSE(leftovers.contains(time.back()) || time.back().isSpace()) << time.toStdString();
    EXPECT_FALSE(time.contains(zone)) << time.toStdString();
  }
}

}  // namespace
