#include "flash/Placement.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "flash/ImageError.h"
#include "flash/RecordText.h"

namespace flash {
namespace {

constexpr int AddressWidth = 5;  // the flash's addresses, 0x00000..0x7FFFF

std::string address(int64_t value) {
  return value < 0 ? "-" + hexNumber(0 - static_cast<uint64_t>(value), AddressWidth)
                   : hexNumber(static_cast<uint64_t>(value), AddressWidth);
}

std::string span(int64_t first, int64_t last) { return address(first) + ".." + address(last); }

// "0x40010 (image address 0x00010)", or the flash address alone when the
// image was not moved.
std::string flashAndImageAddress(int64_t flashAddress, int64_t offset) {
  std::string text = address(flashAddress);
  if (offset != 0) text += " (image address " + address(flashAddress - offset) + ")";
  return text;
}

// The refusal for a segment that does not fit; its flash addresses as far as
// 64 bits hold them.
// The line named is that of the first record with a byte outside.
[[noreturn]] void outsideFlash(const Image& image, const Segment& segment, int64_t offset, int64_t flashSize) {
  const auto first = static_cast<int64_t>(segment.address);
  const auto last = static_cast<int64_t>(segment.end()) - 1;
  const std::string flash = "the flash " + span(0, flashSize - 1);
  // Below the flash, the first byte is outside; else the first past its end.
  // (Compared and subtracted so that no offset, however far, overflows.)
  const int64_t firstOutside = offset < -first ? 0 : (flashSize - first) - offset;
  const int64_t line = segment.lineOf(static_cast<std::size_t>(std::max<int64_t>(firstOutside, 0)));
  int64_t placedFirst = 0;
  int64_t placedLast = 0;
  if (offset == 0) {
    throw ImageError(image.fileName, line, "bytes " + span(first, last) + " lie outside " + flash);
  }
  if (!__builtin_add_overflow(first, offset, &placedFirst) && !__builtin_add_overflow(last, offset, &placedLast)) {
    throw ImageError(image.fileName, line,
                     "bytes " + span(first, last) + " of the image, placed at " + span(placedFirst, placedLast) +
                         ", lie outside " + flash);
  }
  throw ImageError(
      image.fileName, line,
      "bytes " + span(first, last) + " of the image, moved by " + address(offset) + ", lie outside " + flash);
}

}  // namespace

Image placeImage(Image image, int64_t flashOffset, int64_t flashSize) {
  if (flashSize < 1 || flashSize > int64_t{1} << 32) {
    throw std::invalid_argument("flash size " + std::to_string(flashSize) + " is not 1..2^32");
  }
  std::vector<Segment> segments;
  segments.reserve(image.segments.size());
  for (Segment& s : image.segments) {
    if (s.bytes.empty()) continue;
    // first + offset >= 0 and last + offset <= flashSize - 1, with every
    // term below 2^33, so neither side can overflow.
    const auto first = static_cast<int64_t>(s.address);
    const auto size = static_cast<int64_t>(s.bytes.size());
    if (flashOffset < -first || flashOffset > flashSize - first - size) outsideFlash(image, s, flashOffset, flashSize);
    s.address = static_cast<uint32_t>(first + flashOffset);
    segments.push_back(std::move(s));
  }
  if (segments.empty()) throw ImageError(image.fileName, 0, "the image holds no data");

  std::stable_sort(segments.begin(), segments.end(),
                   [](const Segment& a, const Segment& b) { return a.address < b.address; });
  std::vector<Segment> joined;
  joined.push_back(std::move(segments.front()));
  for (std::size_t i = 1; i < segments.size(); ++i) {
    Segment& next = segments[i];
    Segment& last = joined.back();
    if (next.address > last.end()) {
      joined.push_back(std::move(next));
      continue;
    }
    // Overlapping bytes must agree; the part past the end continues it.
    const std::size_t overlap = static_cast<std::size_t>(std::min(last.end(), next.end()) - next.address);
    const std::size_t into = next.address - last.address;
    for (std::size_t k = 0; k < overlap; ++k) {
      if (last.bytes[into + k] != next.bytes[k]) {
        // Named by the line of the record met second, the other's in the text.
        const int64_t other = last.lineOf(into + k);
        throw ImageError(
            image.fileName, next.lineOf(k),
            std::string(other > 0 ? "the record on line " + std::to_string(other) + " and this one"
                                  : "overlapping records") +
                " give flash address " + flashAndImageAddress(static_cast<int64_t>(next.address + k), flashOffset) +
                " two different bytes: " + hexNumber(last.bytes[into + k]) + " and " + hexNumber(next.bytes[k]));
      }
    }
    // The lines of next's bytes past the overlap move along with them.
    for (const RecordLine& r : next.lines) {
      if (r.offset >= overlap) {
        last.lines.push_back({r.offset - overlap + last.bytes.size(), r.line});
      } else if (overlap < next.bytes.size() && (&r == &next.lines.back() || (&r)[1].offset > overlap)) {
        last.lines.push_back({last.bytes.size(), r.line});
      }
    }
    last.bytes.insert(last.bytes.end(), next.bytes.begin() + static_cast<std::ptrdiff_t>(overlap), next.bytes.end());
  }
  image.segments = std::move(joined);
  return image;
}

}  // namespace flash
