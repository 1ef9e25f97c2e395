#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "flash/Image.h"

// What the Intel HEX and the S-record files share: lines of hex digit pairs
// after a record mark, read with the line number every fault is reported at.
namespace flash {

// The longest line the readers take, blanks included, line end excluded. The
// longest record of either format is 521 characters; a longer line is no
// record, and refusing it before its digits are decoded keeps a binary file
// read by mistake from being decoded as one huge record.
inline constexpr std::size_t MaxRecordLineLength = 600;

// Upper-case hex with "0x", zero-padded to at least `width` digits: "0x3C".
std::string hexNumber(uint64_t value, int width = 2);

// "'G'" for a printable character, "byte 0x1A" for any other.
std::string characterText(char c);

// The lines of a record file in order, each trimmed of blanks (space, tab)
// and of a CR before its LF; blank lines are passed over. A UTF-8 byte order
// mark at the very start is passed over too.
class RecordLines {
 public:
  RecordLines(std::string_view text, std::string_view fileName);

  // Moves to the next line that is not blank; false at the end of the text.
  // Throws ImageError for a line longer than MaxRecordLineLength.
  bool next();

  // The current line, trimmed.
  std::string_view text() const { return text_; }
  // Its 1-based number; at the end of the text, the number of the last line.
  int64_t number() const { return number_; }

  // Throws ImageError(file, current line, reason).
  [[noreturn]] void fail(std::string reason) const;

  // The hex digit pairs of the current line from index `from` of text() on,
  // as bytes. Throws ImageError for a character that is no hex digit (naming
  // it and its column) and for an odd number of digits.
  std::vector<uint8_t> hexBytes(std::size_t from) const;

 private:
  std::string_view rest_;
  std::string_view fileName_;
  std::string_view text_;
  std::size_t indent_ = 0;  // blanks trimmed before text_
  int64_t number_ = 0;
};

// Appends the byte's two upper-case hex digits.
void appendHex(std::string& out, uint8_t byte);

// Appends the bytes of one record at `address` to the segments: to the last
// one when they continue it, else as a new segment. Nothing for no bytes. The
// caller has checked that the bytes end within 32 bits. line is the record's
// line in the file, for messages about its bytes.
void appendRecordData(std::vector<Segment>& segments, uint64_t address, std::span<const uint8_t> bytes, int64_t line);

// Throws std::invalid_argument when a segment of the image would reach past
// address 0xFFFFFFFF, which no record of a writer can hold.
void checkSegmentsFit32Bits(const Image& image);

}  // namespace flash
