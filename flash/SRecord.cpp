/*
 * Converts between Motorola S-record text and an Image. Reading takes one line at a time from
 * RecordLines and checks type, length and checksum before the content is used; data records then
 * go into the image's segments, while count and end records only confirm that the file is
 * complete. The code after each lines.fail() counts on that call not returning. Writing goes the
 * other way through appendRecord(): a header, data records of one address width, a count where it
 * fits, and the end record that matches the width.
 */
#include "flash/SRecord.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "flash/RecordText.h"

namespace flash {
namespace {

// Address bytes by record type S0..S9; 0 for the reserved S4.
constexpr std::array<std::size_t, 10> AddressLength{2, 2, 3, 4, 0, 2, 3, 4, 3, 2};

// Limits written lines only; the reader takes any length the count byte can state. A full S3
// record counts 4 + 16 + 1 = 21 bytes.
constexpr std::size_t MaxDataPerRecord = 16;
constexpr std::size_t MaxHeaderText = 255 - 2 - 1;  // count byte minus address and checksum

bool isDataType(int type) { return type >= 1 && type <= 3; }
bool isCountType(int type) { return type == 5 || type == 6; }
// Needs no upper bound because a type is a single digit.
bool isEndType(int type) { return type >= 7; }

// The caller must keep address, data and checksum within 255 bytes, as the cast would silently cut
// a larger count. The checksum is the complement of the low byte of the sum of count, address and
// data: a count of 3 data records has the bytes 03 00 03, their sum is 06, and the checksum is F9.
void appendRecord(std::string& out, int type, uint32_t address, std::span<const uint8_t> data) {
  const std::size_t addressLength = AddressLength[static_cast<std::size_t>(type)];
  const auto count = static_cast<uint8_t>(addressLength + data.size() + 1);
  uint8_t sum = count;
  out += 'S';
  out += static_cast<char>('0' + type);
  appendHex(out, count);
  // High byte first. The test comes before the decrement takes effect, so the unsigned index stops
  // at 0 without wrapping.
  for (std::size_t i = addressLength; i-- > 0;) {
    const auto b = static_cast<uint8_t>(address >> (8 * i));
    appendHex(out, b);
    sum = static_cast<uint8_t>(sum + b);
  }
  for (const uint8_t b : data) {
    appendHex(out, b);
    sum = static_cast<uint8_t>(sum + b);
  }
  appendHex(out, static_cast<uint8_t>(~sum));
  out += '\n';
}

}  // namespace

Image readSRecord(std::string_view text, std::string_view fileName) {
  Image image;
  image.format = ImageFormat::SRecord;
  image.fileName = std::string(fileName);

  RecordLines lines(text, fileName);
  bool haveName = false;
  int64_t dataRecords = 0;
  int64_t endLine = 0;
  while (lines.next()) {
    // Zero means that no end record was seen yet.
    if (endLine != 0) lines.fail("data after the end record on line " + std::to_string(endLine));
    const std::string_view line = lines.text();
    if (line.front() != 'S') {
      lines.fail("a record must start with 'S', this line starts with " + characterText(line.front()));
    }
    // Must come before line[1] is looked at.
    if (line.size() < 2) lines.fail("no record type after 'S'");
    if (line[1] < '0' || line[1] > '9' || line[1] == '4') {
      const bool printable = line[1] > ' ' && line[1] < 0x7F;
      lines.fail(printable ? "unknown record type S" + std::string(1, line[1])
                           : "unknown record type: 'S' followed by " + characterText(line[1]));
    }
    const int type = line[1] - '0';
    const std::vector<uint8_t> bytes = lines.hexBytes(2);
    if (bytes.empty()) lines.fail("no count byte after S" + std::to_string(type));
    const std::size_t count = bytes[0];
    // The count byte does not count itself, hence the 1 taken off.
    if (bytes.size() - 1 != count) {
      lines.fail("record length does not match (count byte says " + std::to_string(count) +
                 " bytes follow, the record has " + std::to_string(bytes.size() - 1) + ")");
    }
    const std::size_t addressLength = AddressLength[static_cast<std::size_t>(type)];
    // Without this, the length of the data span below would wrap below zero. An S1 record with
    // count 3 passes and has no data.
    if (count < addressLength + 1) {
      lines.fail("record too short: an S" + std::to_string(type) + " record has " + std::to_string(addressLength) +
                 " address bytes and a checksum, the count byte says " + std::to_string(count) + " bytes");
    }
    uint8_t sum = 0;
    // Leaves out the last byte, which is the checksum itself.
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    const auto computed = static_cast<uint8_t>(~sum);
    if (computed != bytes.back()) {
      lines.fail("bad checksum (record says " + hexNumber(bytes.back()) + ", computed " + hexNumber(computed) + ")");
    }

    uint64_t address = 0;
    for (std::size_t i = 0; i < addressLength; ++i) address = address << 8 | bytes[1 + i];
    const std::span<const uint8_t> data(bytes.data() + 1 + addressLength, count - addressLength - 1);

    if (type == 0) {
      // Only the first S0 names the image, even when it is empty; its address is ignored and zero
      // bytes at its end are dropped.
      if (!haveName) {
        std::size_t length = data.size();
        while (length > 0 && data[length - 1] == 0) --length;
        image.name.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(length));
        haveName = true;
      }
    } else if (isDataType(type)) {
      ++dataRecords;
      // The sum is 64 bits wide, so it cannot wrap: 16 bytes at 0xFFFFFFF8 reach 0x100000007 and
      // are refused, while 8 bytes end exactly at the limit and pass.
      if (address + data.size() > uint64_t{1} << 32) {
        lines.fail("address overflow: the record's bytes reach " + hexNumber(address + data.size() - 1, 8) +
                   ", past 0xFFFFFFFF");
      }
      appendRecordData(image.segments, address, data, lines.number());
    } else if (isCountType(type)) {
      // Compared with the data records so far, so a count may stand before the last of them.
      if (address != static_cast<uint64_t>(dataRecords)) {
        lines.fail("record count does not match (S" + std::to_string(type) + " says " + std::to_string(address) +
                   " data records, " + std::to_string(dataRecords) + " came before it)");
      }
    } else if (isEndType(type)) {
      // The address in the end record is not kept, and its type need not match that of the data
      // records.
      endLine = lines.number();
    }
  }
  // Catches a file cut off at a line's end, where each remaining record is still correct.
  if (endLine == 0) lines.fail("the file ends without an end record (S7, S8 or S9)");
  return image;
}

std::string writeSRecord(const Image& image, std::string_view name) {
  // Done first, because the addresses are cast to uint32_t below.
  checkSegmentsFit32Bits(image);
  const int64_t highest = image.highestAddress().value_or(0);
  // The highest address sets one type for the whole file: 0xFFFF still gives S1, 0x10000 gives S2
  // and 0x1000000 gives S3. An image without an address counts as 0 and gets S1.
  const int dataType = highest <= 0xFFFF ? 1 : highest <= 0xFFFFFF ? 2 : 3;

  std::string out;
  const std::string_view header = name.substr(0, std::min(name.size(), MaxHeaderText));
  appendRecord(out, 0, 0, std::span(reinterpret_cast<const uint8_t*>(header.data()), header.size()));
  int64_t records = 0;
  for (const Segment& segment : image.segments) {
    // Each segment starts a new record; 40 bytes become records of 16, 16 and 8.
    for (std::size_t done = 0; done < segment.bytes.size(); done += MaxDataPerRecord) {
      const std::size_t n = std::min(MaxDataPerRecord, segment.bytes.size() - done);
      appendRecord(out, dataType, static_cast<uint32_t>(segment.address + done),
                   std::span<const uint8_t>(segment.bytes.data() + done, n));
      ++records;
    }
  }
  // S5 has two address bytes, so a larger count is left out; readSRecord() does not require one.
  if (records <= 0xFFFF) appendRecord(out, 5, static_cast<uint32_t>(records), {});
  // Pairs S1 with S9, S2 with S8 and S3 with S7.
  appendRecord(out, 10 - dataType, 0, {});
  return out;
}

}  // namespace flash
