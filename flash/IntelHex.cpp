/*
 * Turns Intel HEX text into an image and back. Reading takes one line at a time: the colon, length
 * and checksum are proved before the type and offset are used, and address records change only the
 * base that later data records add to their 16-bit offset. Data goes to appendRecordData in the
 * order of the records. Writing walks the segments, cuts them into short records and sends each
 * through appendRecord, which adds the count and checksum.
 */
#include "flash/IntelHex.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "flash/RecordText.h"

namespace flash {
namespace {

enum RecordType : uint8_t {
  Data = 0x00,
  EndOfFile = 0x01,
  ExtendedSegmentAddress = 0x02,
  StartSegmentAddress = 0x03,
  ExtendedLinearAddress = 0x04,
  StartLinearAddress = 0x05,
};

constexpr std::size_t MaxDataPerRecord = 16;

// The data length each non-data record must have.
std::size_t requiredLength(uint8_t type) {
  switch (type) {
    case EndOfFile:
      return 0;
    case ExtendedSegmentAddress:
    case ExtendedLinearAddress:
      return 2;
    // Stands for types 03 and 05: the reader has refused larger types by then and does not ask for
    // data records.
    default:
      return 4;
  }
}

// The data may hold at most 255 bytes, as its length goes into one byte. The checksum is the two's
// complement of the sum before it, so a whole record adds up to 0 modulo 256: a type 04 record for
// 0x0001 sums 02+00+00+04+00+01 = 07 and ends in F9.
void appendRecord(std::string& out, uint16_t offset, uint8_t type, std::span<const uint8_t> data) {
  const auto count = static_cast<uint8_t>(data.size());
  uint8_t sum = static_cast<uint8_t>(count + (offset >> 8) + (offset & 0xFF) + type);
  out += ':';
  appendHex(out, count);
  appendHex(out, static_cast<uint8_t>(offset >> 8));
  appendHex(out, static_cast<uint8_t>(offset & 0xFF));
  appendHex(out, type);
  for (const uint8_t b : data) {
    appendHex(out, b);
    sum = static_cast<uint8_t>(sum + b);
  }
  appendHex(out, static_cast<uint8_t>(-sum));
  out += '\n';
}

}  // namespace

Image readIntelHex(std::string_view text, std::string_view fileName) {
  Image image;
  image.format = ImageFormat::IntelHex;
  image.fileName = std::string(fileName);

  RecordLines lines(text, fileName);
  uint64_t base = 0;
  bool segmentBase = false;  // base set by a type 02 record
  // Stays 0 until the end record is met, then holds its line: it exposes records that come later
  // and, still 0 at the end, a file cut short.
  int64_t endLine = 0;
  while (lines.next()) {
    if (endLine != 0) lines.fail("data after the end record on line " + std::to_string(endLine));
    if (lines.text().front() != ':') {
      lines.fail("a record must start with ':', this line starts with " + characterText(lines.text().front()));
    }
    const std::vector<uint8_t> bytes = lines.hexBytes(1);
    if (bytes.size() < 5) {
      lines.fail("record too short (" + std::to_string(bytes.size()) +
                 " bytes; count, address, type and checksum take 5)");
    }
    const std::size_t count = bytes[0];
    // Must hold before the data span is formed below, or the span could reach past the vector.
    if (bytes.size() != count + 5) {
      lines.fail("record length does not match (count byte says " + std::to_string(count) +
                 " data bytes, the record has " + std::to_string(bytes.size() - 5) + ")");
    }
    uint8_t sum = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    const auto computed = static_cast<uint8_t>(-sum);
    if (computed != bytes.back()) {
      lines.fail("bad checksum (record says " + hexNumber(bytes.back()) + ", computed " + hexNumber(computed) + ")");
    }

    const uint16_t offset = static_cast<uint16_t>(bytes[1] << 8 | bytes[2]);
    const uint8_t type = bytes[3];
    const std::span<const uint8_t> data(bytes.data() + 4, count);
    if (type > StartLinearAddress) lines.fail("unknown record type " + hexNumber(type));
    if (type != Data && count != requiredLength(type)) {
      lines.fail("a type " + hexNumber(type).substr(2) + " record carries " + std::to_string(requiredLength(type)) +
                 " data bytes, this one has " + std::to_string(count));
    }

    switch (type) {
      case Data: {
        // Applies under a type 02 base only: offset 0xFFF8 with 8 bytes ends at 0x10000 and
        // passes, with 9 it is refused. Under a type 04 base the same record runs on into the next
        // 64 KiB.
        if (segmentBase && offset + count > 0x10000) {
          lines.fail("the record runs past the end of its 64 KiB segment (offset " + hexNumber(offset, 4) + ", " +
                     std::to_string(count) + " bytes)");
        }
        const uint64_t address = base + offset;
        if (address + count > uint64_t{1} << 32) {
          lines.fail("address overflow: the record's bytes reach " + hexNumber(address + count - 1, 8) +
                     ", past 0xFFFFFFFF");
        }
        appendRecordData(image.segments, address, data, lines.number());
        break;
      }
      case EndOfFile:
        endLine = lines.number();
        break;
      case ExtendedSegmentAddress:
        // Value 0x1000 gives base 0x10000 here, but 0x10000000 in a type 04 record.
        base = uint64_t{data[0] * 256u + data[1]} * 16;
        segmentBase = true;
        break;
      case ExtendedLinearAddress:
        base = uint64_t{data[0] * 256u + data[1]} << 16;
        segmentBase = false;
        break;
      default:  // start addresses: nothing to program
        break;
    }
  }
  if (endLine == 0) lines.fail("the file ends without an end record (type 01)");
  return image;
}

std::string writeIntelHex(const Image& image) {
  checkSegmentsFit32Bits(image);
  std::string out;
  // Matches the reader's starting base of 0, so data below 0x10000 needs no type 04 record.
  uint32_t upper = 0;
  for (const Segment& segment : image.segments) {
    std::size_t done = 0;
    while (done < segment.bytes.size()) {
      const uint64_t address = segment.address + uint64_t{done};
      const auto high = static_cast<uint32_t>(address >> 16);
      if (high != upper) {
        const uint8_t value[] = {static_cast<uint8_t>(high >> 8), static_cast<uint8_t>(high & 0xFF)};
        appendRecord(out, 0, ExtendedLinearAddress, value);
        upper = high;
      }
      // At address 0xFFF8 only 8 bytes remain to the boundary, so a record of 8 comes out and the
      // next pass writes the new upper half first.
      const std::size_t toBoundary = 0x10000 - (address & 0xFFFF);
      const std::size_t n = std::min({MaxDataPerRecord, segment.bytes.size() - done, toBoundary});
      appendRecord(out, static_cast<uint16_t>(address & 0xFFFF), Data,
                   std::span<const uint8_t>(segment.bytes.data() + done, n));
      done += n;
    }
  }
  appendRecord(out, 0, EndOfFile, {});
  return out;
}

}  // namespace flash
