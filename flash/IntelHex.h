#pragma once

#include <string>
#include <string_view>

#include "flash/Image.h"

// Intel HEX: lines ":LLAAAATT<data>CC" of hex digit pairs.
namespace flash {

// Reads the records into an image in file order, records at consecutive
// addresses joined into one segment. Record types: 00 data, 01 end, 02
// extended segment address (base = value * 16), 04 extended linear address
// (the upper 16 bits); 03 and 05 (start addresses) are checked and passed
// over. LF or CRLF line ends, blank lines, lower-case digits and blanks
// around a record are accepted. Throws ImageError naming the line for a bad
// checksum, a bad hex digit, an odd number of digits, a record whose length
// does not match its count byte, an unknown record type, an address record
// of the wrong length, a line longer than MaxRecordLineLength, data past
// address 0xFFFFFFFF, a record under a type 02 base that runs past the end
// of its 64 KiB segment (readers differ on where its bytes go), any record
// after the end record, and a file without one.
Image readIntelHex(std::string_view text, std::string_view fileName);

// The image's segments in their order as records of 16 data bytes (fewer at
// a segment's end and where a record would cross a 64 KiB boundary), a type
// 04 record before each record whose upper 16 address bits differ from the
// last ones written (0 at the start), and the end record; "\n" line ends,
// upper-case digits. Throws std::invalid_argument for a segment reaching
// past address 0xFFFFFFFF.
std::string writeIntelHex(const Image& image);

}  // namespace flash
