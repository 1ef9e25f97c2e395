#pragma once

#include <cstdint>
#include <vector>

#include "board/FlashProtocol.h"
#include "flash/Segment.h"

namespace flash {

// Bytes bound for the flash: a raw binary is one segment; a file with gaps
// is several, and a gap is kept like any byte outside the image.
using Segments = std::vector<Segment>;

// Flash addresses first .. first + count - 1.
struct AddressRange {
  uint32_t first = 0;
  uint32_t count = 0;
  uint32_t last() const { return first + count - 1; }
  bool operator==(const AddressRange&) const = default;
};

// Throws std::invalid_argument, naming the segment, for an image with no
// bytes, a segment running past the end of the flash, or two segments
// sharing an address.
void checkImage(const Segments& image);

// What the image asks of one sector.
struct SectorImage {
  int32_t sector = 0;
  // SectorSize entries each, by offset in the sector: whether the image has
  // a byte there, and which.
  std::vector<uint8_t> inImage;
  std::vector<uint8_t> want;
  std::vector<AddressRange> ranges;  // the image's bytes here, ascending
  int64_t imageBytes = 0;

  uint32_t base() const { return static_cast<uint32_t>(sector) * board::SectorSize; }
  bool covered() const { return imageBytes == board::SectorSize; }
  // The rest of the sector, ascending.
  std::vector<AddressRange> outside() const;
};

// The sectors the (checked) image touches, ascending.
std::vector<SectorImage> sectorsOf(const Segments& image);

// Only their numbers, ascending, each once: what an erase of the image's
// sectors clears, the gaps' own sectors left alone.
std::vector<int32_t> sectorNumbersOf(const Segments& image);

}  // namespace flash
