#pragma once

#include <cstdint>

#include "flash/Image.h"

namespace flash {

// The image as it goes to a flash of flashSize bytes: every segment moved by
// flashOffset (a file built for address 0 placed at 0x40000), then sorted by
// address, with segments that touch or overlap joined into one. Throws
// ImageError (line 0) for an image without a byte, for a segment that would
// land outside 0..flashSize-1 (naming its addresses), and for overlapping
// segments that disagree on a byte (naming the address and both values).
// Nothing overflows for any offset. flashSize must be 1..2^32.
Image placeImage(Image image, int64_t flashOffset, int64_t flashSize);

}  // namespace flash
