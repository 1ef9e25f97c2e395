/*
 * Appends each field to one shared byte vector and returns the builder, so the order of chained
 * calls is the byte order of the result.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fakes {

// A bitstream file built field by field, big-endian as the format has it.
class BitstreamFile {
 public:
  using Bytes = std::vector<uint8_t>;

  BitstreamFile& preamble() {
    number(9, 2);
    for (const uint8_t b : {0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x00}) bytes.push_back(b);
    number(1, 2);
    return *this;
  }
  BitstreamFile& text(char key, const std::string& value) {
    bytes.push_back(static_cast<uint8_t>(key));
    // The length counts the terminating zero pushed below: "vx120-q144" has 10 characters, so 00
    // 0B is written.
    number(static_cast<uint32_t>(value.size() + 1), 2);
    bytes.insert(bytes.end(), value.begin(), value.end());
    bytes.push_back(0);
    return *this;
  }
  BitstreamFile& data(const Bytes& configuration) {
    bytes.push_back('e');
    // Unlike the text fields, the length takes four bytes and no terminator is counted.
    number(static_cast<uint32_t>(configuration.size()), 4);
    bytes.insert(bytes.end(), configuration.begin(), configuration.end());
    return *this;
  }
  BitstreamFile& all(const Bytes& configuration) {
    return preamble()
        .text('a', "blinky;Version=3")
        .text('b', "vx120-q144")
        .text('c', "2024/03/05")
        .text('d', "14:22:07")
        .data(configuration);
  }

  Bytes bytes;

 private:
  void number(uint32_t value, int size) {
    // Highest byte first: 11 in two bytes gives 00, then 0B; bits above `size` bytes are dropped.
    for (int i = size - 1; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
};

}  // namespace fakes
