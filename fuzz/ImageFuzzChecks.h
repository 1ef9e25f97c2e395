#pragma once

// What the Intel HEX and S-record targets check of every image a reader
// returns, and the checksum repair that lets mutated records get past the
// checksum to the code behind it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "flash/Image.h"
#include "flash/ImageError.h"
#include "flash/Placement.h"
#include "fuzz/FuzzCheck.h"

namespace fuzz {

// The shape the readers promise: no empty segment, none continuing the one
// before it, none past the 32-bit address space.
inline void checkReadShape(const flash::Image& image) {
  for (std::size_t i = 0; i < image.segments.size(); ++i) {
    const flash::Segment& s = image.segments[i];
    FUZZ_CHECK(!s.bytes.empty());
    FUZZ_CHECK(s.end() <= uint64_t{1} << 32);
    if (i > 0) FUZZ_CHECK(s.address != image.segments[i - 1].end());
  }
}

// Placed into a flash spanning the whole address space, the image is either
// refused (no bytes, or overlapping records that disagree) or becomes sorted
// segments with gaps between them that hold every byte of the image at its
// address, and nothing else.
inline void checkPlacement(const flash::Image& image) {
  flash::Image placed;
  try {
    placed = flash::placeImage(image, 0, int64_t{1} << 32);
  } catch (const flash::ImageError& e) {
    const bool noBytes = image.byteCount() == 0;
    // The refusal names the other record's line when it knows it.
    FUZZ_CHECK(noBytes ? e.reason() == "the image holds no data"
                       : e.reason().find(" give flash address ") != std::string::npos &&
                             e.reason().find(" two different bytes: ") != std::string::npos);
    return;
  }
  FUZZ_CHECK(!placed.segments.empty());
  int64_t placedBytes = 0;
  for (std::size_t i = 0; i < placed.segments.size(); ++i) {
    FUZZ_CHECK(!placed.segments[i].bytes.empty());
    if (i > 0) FUZZ_CHECK(placed.segments[i].address > placed.segments[i - 1].end());
    placedBytes += static_cast<int64_t>(placed.segments[i].bytes.size());
  }
  FUZZ_CHECK(placedBytes <= image.byteCount());
  for (const flash::Segment& s : image.segments) {
    // The placed segment holding s's first byte holds all of them.
    const auto holder = std::upper_bound(placed.segments.begin(), placed.segments.end(), s.address,
                                         [](uint32_t a, const flash::Segment& p) { return a < p.address; });
    FUZZ_CHECK(holder != placed.segments.begin());
    const flash::Segment& p = *(holder - 1);
    FUZZ_CHECK(s.end() <= p.end());
    FUZZ_CHECK(std::equal(s.bytes.begin(), s.bytes.end(), p.bytes.begin() + (s.address - p.address)));
  }
}

// The text with each record's checksum set to what `checksum` computes from
// its other bytes. A record is a line whose first character after blanks is
// `mark`, followed by `skip` more characters and an even number (at least 4)
// of hex digits up to the line end (a CR before it allowed).
inline std::string withRepairedChecksums(std::string text, char mark, std::size_t skip,
                                         const std::function<uint8_t(const std::vector<uint8_t>&)>& checksum) {
  const auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::size_t first = at;
    while (first < end && (text[first] == ' ' || text[first] == '\t')) ++first;
    std::size_t last = end;
    if (last > first && text[last - 1] == '\r') --last;
    const std::size_t digits = first + 1 + skip;
    if (first < end && text[first] == mark && digits <= last && (last - digits) % 2 == 0 && last - digits >= 4 &&
        std::all_of(text.begin() + static_cast<std::ptrdiff_t>(digits),
                    text.begin() + static_cast<std::ptrdiff_t>(last), [&](char c) { return hexValue(c) >= 0; })) {
      std::vector<uint8_t> bytes;
      for (std::size_t i = digits; i + 2 < last; i += 2) {
        bytes.push_back(static_cast<uint8_t>(hexValue(text[i]) * 16 + hexValue(text[i + 1])));
      }
      const uint8_t sum = checksum(bytes);
      constexpr char Digits[] = "0123456789ABCDEF";
      text[last - 2] = Digits[sum >> 4];
      text[last - 1] = Digits[sum & 0x0F];
    }
    at = end + 1;
  }
  return text;
}

}  // namespace fuzz
