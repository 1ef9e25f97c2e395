#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flash/Segment.h"

// A flash image as read from a file: runs of bytes, each at its own address.
// The readers keep no Qt types, so they can be used from anywhere in the core.
namespace flash {

enum class ImageFormat { Raw, IntelHex, SRecord, Bitstream };

// How the format reads in a sentence: "raw", "Intel HEX", "S-record", "bitstream".
std::string_view formatName(ImageFormat format);

// The format's value for --format: "raw", "ihex", "srec", "bit".
std::string_view formatOption(ImageFormat format);

// The --format values joined for a usage text: "raw, ihex, srec, bit".
std::string_view formatOptionList();

// The format named by a --format value (exactly as formatOption gives it);
// nothing for any other text.
std::optional<ImageFormat> parseImageFormat(std::string_view text);

// The text fields of a bitstream's header, NUL terminators removed.
struct BitstreamHeader {
  std::string design;  // 'a'
  std::string part;    // 'b'
  std::string date;    // 'c'
  std::string time;    // 'd'

  friend bool operator==(const BitstreamHeader&, const BitstreamHeader&) = default;
};

struct Image {
  ImageFormat format = ImageFormat::Raw;
  // In file order as read; sorted, merged and placed by placeImage. A reader
  // never leaves an empty segment, nor one that continues the one before it.
  std::vector<Segment> segments;
  // The file the image was read from, for messages.
  std::string fileName;
  // An S-record file's S0 header text; empty otherwise.
  std::string name;
  // A bitstream's header; only for a bitstream.
  std::optional<BitstreamHeader> header;

  // The number of bytes in all segments (overlapping bytes counted twice).
  int64_t byteCount() const;
  // Every segment's bytes one after the other, in segment order (address
  // order once placed): what a run log's hash of the image covers.
  std::vector<uint8_t> joinedBytes() const;
  // The lowest and the highest address holding a byte; nothing when the
  // image holds no byte.
  std::optional<int64_t> lowestAddress() const;
  std::optional<int64_t> highestAddress() const;

  friend bool operator==(const Image&, const Image&) = default;
};

// A raw binary's bytes as one segment at flashStart (none when empty). The
// file range to take is the caller's to choose and check.
Image rawImage(std::vector<uint8_t> bytes, uint32_t flashStart, std::string fileName = {});

}  // namespace flash
