#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "flash/Image.h"

// A bitstream file with a header: big-endian throughout, a u16 length and
// that many preamble bytes, a u16 (1 in the files seen), then the fields
// 'a' design name, 'b' part, 'c' date and 'd' time, each a key byte, a u16
// length and that many bytes of NUL-terminated text, and last 'e', a u32
// length and that many bytes of configuration data.
namespace flash {

// Whether the bytes start like such a file: a preamble length of at most 64,
// the preamble and the u16 present, and field 'a' after them. Cheap; says
// nothing about the rest.
bool looksLikeBitstream(std::span<const uint8_t> bytes);

// The configuration data as one segment at address 0 (none when it is
// empty), the header's text fields in the image's header. The fields must
// come in the order a, b, c, d, e, and nothing may follow the configuration
// data. Throws ImageError (line 0) naming the byte offset for a missing or
// unexpected field, a length that runs past the end of the file, and bytes
// after the configuration data.
Image readBitstream(std::span<const uint8_t> bytes, std::string_view fileName);

}  // namespace flash
