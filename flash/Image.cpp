/*
 * Keeps the table of format names and answers questions about an image's segments. The two name
 * lookups and the option parser read the same rows, so what formatOption gives parses back to the
 * same format. The Image methods walk the segments as they stand, sorted or not, and store nothing
 * between calls.
 */
#include "flash/Image.h"

#include <algorithm>
#include <array>
#include <utility>

namespace flash {
namespace {

struct FormatNames {
  ImageFormat format;
  std::string_view option;
  std::string_view name;
};

constexpr std::array<FormatNames, 4> Formats{{
    {ImageFormat::Raw, "raw", "raw"},
    {ImageFormat::IntelHex, "ihex", "Intel HEX"},
    {ImageFormat::SRecord, "srec", "S-record"},
    {ImageFormat::Bitstream, "bit", "bitstream"},
}};

// The search result is dereferenced without a check for the end, so each ImageFormat value must
// have a row in Formats.
const FormatNames& namesOf(ImageFormat format) {
  return *std::find_if(Formats.begin(), Formats.end(), [format](const FormatNames& f) { return f.format == format; });
}

}  // namespace

std::string_view formatName(ImageFormat format) { return namesOf(format).name; }

std::string_view formatOption(ImageFormat format) { return namesOf(format).option; }

// Written out by hand, not built from Formats: a new row there needs its option added here too.
std::string_view formatOptionList() { return "raw, ihex, srec, bit"; }

std::optional<ImageFormat> parseImageFormat(std::string_view text) {
  for (const FormatNames& f : Formats) {
    if (f.option == text) return f.format;
  }
  return std::nullopt;
}

int64_t Image::byteCount() const {
  int64_t count = 0;
  for (const Segment& s : segments) count += static_cast<int64_t>(s.bytes.size());
  return count;
}

std::vector<uint8_t> Image::joinedBytes() const {
  std::vector<uint8_t> bytes;
  bytes.reserve(static_cast<size_t>(byteCount()));
  for (const Segment& s : segments) bytes.insert(bytes.end(), s.bytes.begin(), s.bytes.end());
  return bytes;
}

std::optional<int64_t> Image::lowestAddress() const {
  std::optional<int64_t> lowest;
  for (const Segment& s : segments) {
    if (!s.bytes.empty() && (!lowest || s.address < *lowest)) lowest = s.address;
  }
  return lowest;
}

std::optional<int64_t> Image::highestAddress() const {
  std::optional<int64_t> highest;
  for (const Segment& s : segments) {
    // For an empty segment this is the address before it (-1 at address 0), so the test for bytes
    // below must come before it counts.
    const int64_t last = static_cast<int64_t>(s.end()) - 1;
    if (!s.bytes.empty() && (!highest || last > *highest)) highest = last;
  }
  return highest;
}

Image rawImage(std::vector<uint8_t> bytes, uint32_t flashStart, std::string fileName) {
  Image image;
  image.format = ImageFormat::Raw;
  image.fileName = std::move(fileName);
  if (!bytes.empty()) image.segments.push_back({flashStart, std::move(bytes), {}});
  return image;
}

}  // namespace flash
