#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace flash {

// Where a record's bytes begin in a segment, and the file line it was on.
struct RecordLine {
  std::size_t offset = 0;
  int64_t line = 0;
};

// Bytes at consecutive addresses from `address` on.
struct Segment {
  Segment() = default;
  Segment(uint32_t at, std::vector<uint8_t> data, std::vector<RecordLine> recordLines = {})
      : address(at), bytes(std::move(data)), lines(std::move(recordLines)) {}

  uint32_t address = 0;
  std::vector<uint8_t> bytes;
  // For an image read from lines of text: each record's first byte in
  // `bytes`, in order, with its line; empty for a file without lines. Only
  // for messages, so not part of a segment's value.
  std::vector<RecordLine> lines;

  // One past the last byte's address; 64 bits, so a segment ending at
  // 0xFFFFFFFF has an end.
  uint64_t end() const { return uint64_t{address} + bytes.size(); }

  // The line of the record that holds bytes[offset]; 0 when unknown.
  int64_t lineOf(std::size_t offset) const {
    int64_t line = 0;
    for (const RecordLine& r : lines) {
      if (r.offset > offset) break;
      line = r.line;
    }
    return line;
  }

  friend bool operator==(const Segment& a, const Segment& b) { return a.address == b.address && a.bytes == b.bytes; }
};

}  // namespace flash
