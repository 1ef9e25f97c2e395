#pragma once

#include <QString>
#include <array>
#include <cstdint>
#include <optional>

#include "platform/Clock.h"

namespace flash {

// Upper-case hex digits of |value| without leading zeros, "-" in front of a
// negative value: SignedHex(-3) is "-3", SignedHex(0x100) is "100".
QString SignedHex(int32_t value);

// The four offsets of an upload, inclusive ends; absent where a text was no
// number.
struct OffsetValues {
  std::optional<int64_t> fileStart, fileEnd, flashStart, flashEnd;
};

// The range rule: every offset lies inside its space (0 .. fileSize-1 for the
// file's two, 0 .. FlashSize-1 for the flash's two), and the two ranges are of
// equal, non-negative length. An end one below its start is an empty range,
// which passes.
struct RangeCheck {
  // fileStart, fileEnd, flashStart, flashEnd
  std::array<bool, 4> inside{};
  bool allInside = false;
  // end - start + 1; meaningful when allInside.
  int64_t fileLength = 0;
  int64_t flashLength = 0;
  bool passed = false;
};

RangeCheck checkRanges(const OffsetValues& offsets, int64_t fileSize);

// The two halves of that rule, for the window, which colours each edit as it
// goes: one offset inside 0 .. limit-1 ...
bool offsetInside(const std::optional<int64_t>& value, int64_t limit);

// ... and, once all four are inside, the lengths of the two ranges and
// whether they are equal and non-negative.
struct RangeLengths {
  int64_t file = 0;
  int64_t flash = 0;
  bool passed = false;
};
RangeLengths rangeLengths(int64_t fileStart, int64_t fileEnd, int64_t flashStart, int64_t flashEnd);

// The backup's file name without its suffix, from the local time:
// "YYYYMMDD hhmmss".
QString backupStem(const platform::DateTime& localTime);
inline const QString BackupSuffix = QStringLiteral(".bak");

}  // namespace flash
