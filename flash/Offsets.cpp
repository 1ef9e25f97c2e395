/*
 * Judges whether a file range and a flash range can be paired, testing each offset against its own
 * space before comparing the inclusive lengths, and formats signed hex numbers and time-based
 * backup names.
 */
#include "flash/Offsets.h"

#include <cstdio>

#include "board/FlashProtocol.h"
#include "platform/TextForms.h"

namespace flash {

QString SignedHex(int32_t value) {
  // Widened to 64 bits before negating, since -2147483648 has no positive int32_t counterpart; it
  // comes out as "-80000000".
  const uint64_t magnitude =
      value < 0 ? uint64_t{0} - static_cast<uint64_t>(static_cast<int64_t>(value)) : static_cast<uint64_t>(value);
  return (value < 0 ? QStringLiteral("-") : QString()) + platform::hexText(magnitude, 1);
}

bool offsetInside(const std::optional<int64_t>& value, int64_t limit) { return value && *value >= 0 && *value < limit; }

RangeLengths rangeLengths(int64_t fileStart, int64_t fileEnd, int64_t flashStart, int64_t flashEnd) {
  RangeLengths lengths;
  // Both ends count: 0x10..0x1F is 16 bytes, and an end of 0x0F gives 0.
  lengths.file = fileEnd - fileStart + 1;
  lengths.flash = flashEnd - flashStart + 1;
  lengths.passed = lengths.file >= 0 && lengths.flash >= 0 && lengths.file == lengths.flash;
  return lengths;
}

RangeCheck checkRanges(const OffsetValues& offsets, int64_t fileSize) {
  RangeCheck check;
  check.inside = {offsetInside(offsets.fileStart, fileSize), offsetInside(offsets.fileEnd, fileSize),
                  offsetInside(offsets.flashStart, board::FlashSize), offsetInside(offsets.flashEnd, board::FlashSize)};
  check.allInside = check.inside[0] && check.inside[1] && check.inside[2] && check.inside[3];
  // Past this line all four optionals hold a value and may be dereferenced; returning here leaves
  // both lengths 0.
  if (!check.allInside) return check;
  const RangeLengths lengths =
      rangeLengths(*offsets.fileStart, *offsets.fileEnd, *offsets.flashStart, *offsets.flashEnd);
  check.fileLength = lengths.file;
  check.flashLength = lengths.flash;
  check.passed = lengths.passed;
  return check;
}

QString backupStem(const platform::DateTime& t) {
  char name[64];
  std::snprintf(name, sizeof name, "%.4d%.2d%.2d %.2d%.2d%.2d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return QString::fromLatin1(name);
}

}  // namespace flash
