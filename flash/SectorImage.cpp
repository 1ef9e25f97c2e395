/*
 * Checks an image against the flash and splits it by sector. checkImage has to come first, because
 * sectorsOf relies on segments that lie inside the flash and share no address. sectorsOf cuts the
 * segments at sector boundaries into one byte map per touched sector, and from its ranges
 * outside() derives what the image leaves alone. sectorNumbersOf works out the numbers without
 * building the maps.
 */
#include "flash/SectorImage.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>

#include "board/FlashOperations.h"

namespace flash {
namespace {

std::string hex(uint64_t value) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (int shift = 20; shift >= 0; shift -= 4) text += digits[(value >> shift) & 0xF];
  return "0x" + text;
}

std::string segmentText(size_t index, const Segment& s) {
  return "segment " + std::to_string(index + 1) + " (" + std::to_string(s.bytes.size()) + " bytes at " +
         hex(s.address) + ")";
}

}  // namespace

void checkImage(const Segments& image) {
  // Indexes are sorted, not the segments, so that messages still number them in the order given.
  // Empty segments are left out, as they cannot overlap.
  std::vector<size_t> order;
  for (size_t i = 0; i < image.size(); ++i) {
    const Segment& s = image[i];
    if (s.bytes.empty()) continue;
    // The address is tested first, so the subtraction in the second test cannot wrap below zero.
    if (s.address >= static_cast<uint32_t>(board::FlashSize) ||
        s.bytes.size() > static_cast<size_t>(board::FlashSize) - s.address) {
      throw std::invalid_argument(segmentText(i, s) + " runs past the end of the flash (" + hex(board::FlashSize - 1) +
                                  ")");
    }
    order.push_back(i);
  }
  if (order.empty()) throw std::invalid_argument("the image holds no bytes");
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return image[a].address < image[b].address; });
  // In address order, comparing neighbours is enough to find an overlap. Segments that only touch
  // pass: 16 bytes at 0x100 end at 0x110, where the next may begin.
  for (size_t k = 1; k < order.size(); ++k) {
    const Segment& before = image[order[k - 1]];
    const Segment& after = image[order[k]];
    if (before.address + before.bytes.size() > after.address) {
      throw std::invalid_argument(segmentText(order[k - 1], before) + " and " + segmentText(order[k], after) +
                                  " overlap");
    }
  }
}

std::vector<AddressRange> SectorImage::outside() const {
  std::vector<AddressRange> result;
  // The first address not yet accounted for, which needs ranges in ascending order. With base 0
  // and one range of 16 bytes at 16, the results are 0..15 and 32 up to the sector's end.
  uint32_t next = base();
  for (const AddressRange& r : ranges) {
    if (r.first > next) result.push_back({next, r.first - next});
    next = r.first + r.count;
  }
  const uint32_t end = base() + board::SectorSize;
  if (next < end) result.push_back({next, end - next});
  return result;
}

std::vector<SectorImage> sectorsOf(const Segments& image) {
  std::map<int32_t, SectorImage> sectors;
  for (const Segment& s : image) {
    uint32_t address = s.address;
    size_t at = 0;
    while (at < s.bytes.size()) {
      const int32_t sector = board::sectorOf(static_cast<int32_t>(address));
      SectorImage& si = sectors[sector];
      // An empty mask marks an entry the map has just made. want starts as erased bytes, so only
      // inImage tells a gap from an image byte of that same value.
      if (si.inImage.empty()) {
        si.sector = sector;
        si.inImage.assign(board::SectorSize, 0);
        si.want.assign(board::SectorSize, board::ErasedByte);
      }
      const uint32_t offset = address - si.base();
      const size_t n = std::min<size_t>(s.bytes.size() - at, board::SectorSize - offset);
      std::fill_n(si.inImage.begin() + offset, n, uint8_t{1});
      std::copy_n(s.bytes.begin() + static_cast<std::ptrdiff_t>(at), n, si.want.begin() + offset);
      // Counts bytes copied, not mask entries: overlapping segments would count twice and upset
      // covered().
      si.imageBytes += static_cast<int64_t>(n);
      address += static_cast<uint32_t>(n);
      at += n;
    }
  }
  std::vector<SectorImage> result;
  for (auto& [sector, si] : sectors) {
    // Ranges from the mask, so that touching segments read as one range.
    for (uint32_t i = 0; i < static_cast<uint32_t>(board::SectorSize);) {
      if (si.inImage[i] == 0) {
        ++i;
        continue;
      }
      uint32_t j = i;
      while (j < static_cast<uint32_t>(board::SectorSize) && si.inImage[j] != 0) ++j;
      si.ranges.push_back({si.base() + i, j - i});
      i = j;
    }
    result.push_back(std::move(si));
  }
  return result;
}

}  // namespace flash

namespace flash {

std::vector<int32_t> sectorNumbersOf(const Segments& image) {
  std::vector<int32_t> sectors;
  for (const Segment& segment : image) {
    if (segment.bytes.empty()) continue;
    const auto first = static_cast<int32_t>(segment.address / board::SectorSize);
    // The last byte's sector, not that of end(): a segment that stops exactly at a sector's end
    // does not touch the next one.
    const auto last = static_cast<int32_t>((segment.end() - 1) / board::SectorSize);
    for (int32_t sector = first; sector <= last; ++sector) sectors.push_back(sector);
  }
  std::sort(sectors.begin(), sectors.end());
  // unique drops only equal neighbours, hence the sort; segments sharing a sector have each added
  // its number.
  sectors.erase(std::unique(sectors.begin(), sectors.end()), sectors.end());
  return sectors;
}

}  // namespace flash
