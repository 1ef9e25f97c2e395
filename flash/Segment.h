#pragma once

#include <cstdint>
#include <vector>

namespace flash {

// Bytes at consecutive addresses from `address` on.
struct Segment {
  uint32_t address = 0;
  std::vector<uint8_t> bytes;

  // One past the last byte's address; 64 bits, so a segment ending at
  // 0xFFFFFFFF has an end.
  uint64_t end() const { return uint64_t{address} + bytes.size(); }

  friend bool operator==(const Segment&, const Segment&) = default;
};

}  // namespace flash
