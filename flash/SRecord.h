#pragma once

#include <string>
#include <string_view>

#include "flash/Image.h"

// Motorola S-records: lines "S<type><count><address><data><checksum>" of hex
// digit pairs, the count covering address, data and checksum, the checksum
// the ones' complement of the low byte of the sum of count, address and data.
namespace flash {

// Reads the records into an image in file order, records at consecutive
// addresses joined into one segment. S0 is the header: the first one's data,
// trailing NULs removed, becomes the image's name (later ones are checked and
// passed over). S1, S2 and S3 hold data at 16-, 24- and 32-bit addresses; S5
// and S6 must give the number of S1/S2/S3 records before them; S7, S8 or S9
// ends the file (its start address is not used). LF or CRLF line ends, blank
// lines, lower-case digits and blanks around a record are accepted. Throws
// ImageError naming the line for a bad checksum, a bad hex digit, an odd
// number of digits, a count that does not match the record's length, a record
// too short for its address, an unknown record type, a wrong record count, a
// line longer than MaxRecordLineLength, data past address 0xFFFFFFFF, any
// record after the end record, and a file without one.
Image readSRecord(std::string_view text, std::string_view fileName);

// An S0 record holding `name` (at most its first 252 bytes, what one record
// holds), the image's segments in their order as data records of 16 bytes,
// an S5 record with their number when it fits 16 bits, and the end record.
// The data records are of the smallest type that holds every address of the
// image: S1 up to 0xFFFF, S2 up to 0xFFFFFF, S3 beyond; the end record
// matches them (S9, S8, S7) with start address 0. "\n" line ends, upper-case
// digits. Throws std::invalid_argument for a segment reaching past address
// 0xFFFFFFFF.
std::string writeSRecord(const Image& image, std::string_view name);

}  // namespace flash
