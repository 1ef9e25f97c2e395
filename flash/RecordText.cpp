/*
 * Splits record text into trimmed, numbered lines, decodes their hex digits and gathers the bytes
 * into segments. A RecordLines has to be moved by next before its text is read; fail and hexBytes
 * then work on the line it stopped at. appendRecordData notes where each record's bytes begin in
 * their segment, so that a later message can name the line.
 */
#include "flash/RecordText.h"

#include <stdexcept>

#include "flash/ImageError.h"

namespace flash {
namespace {

constexpr char HexDigits[] = "0123456789ABCDEF";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

std::string hexNumber(uint64_t value, int width) {
  std::string digits;
  // Runs at least once, so 0 still yields a digit. Width only pads: 0x12345 at width 2 keeps its
  // five digits.
  do {
    digits.insert(digits.begin(), HexDigits[value % 16]);
    value /= 16;
  } while (value != 0);
  if (static_cast<int>(digits.size()) < width) digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
  return "0x" + digits;
}

std::string characterText(char c) {
  if (c > ' ' && c < 0x7F) return std::string{'\'', c, '\''};
  // The cast keeps a negative char, such as byte 0xFF where char is signed, from being
  // sign-extended to sixteen digits.
  return "byte " + hexNumber(static_cast<uint8_t>(c));
}

void appendHex(std::string& out, uint8_t byte) {
  out += HexDigits[byte >> 4];
  out += HexDigits[byte & 0x0F];
}

// Both arguments are kept as views, so the text and the file name must outlive this object.
RecordLines::RecordLines(std::string_view text, std::string_view fileName) : rest_(text), fileName_(fileName) {
  if (rest_.starts_with("\xEF\xBB\xBF")) rest_.remove_prefix(3);
}

bool RecordLines::next() {
  while (!rest_.empty()) {
    const std::size_t end = rest_.find('\n');
    std::string_view line = rest_.substr(0, end);
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
    // Counted before blank lines are skipped, so the number matches the line's place in the file.
    ++number_;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > MaxRecordLineLength) {
      fail("line too long (" + std::to_string(line.size()) + " characters, at most " +
           std::to_string(MaxRecordLineLength) + " allowed)");
    }
    std::size_t first = 0;
    while (first < line.size() && isBlank(line[first])) ++first;
    std::size_t last = line.size();
    while (last > first && isBlank(line[last - 1])) --last;
    if (first == last) continue;
    text_ = line.substr(first, last - first);
    indent_ = first;
    return true;
  }
  text_ = {};
  return false;
}

void RecordLines::fail(std::string reason) const {
  throw ImageError(std::string(fileName_), number_, std::move(reason));
}

std::vector<uint8_t> RecordLines::hexBytes(std::size_t from) const {
  const std::string_view digits = text_.substr(from);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (hexValue(digits[i]) < 0) {
      // With two blanks trimmed and from at 1, a bad first digit is reported at column 2 + 1 + 0 +
      // 1 = 4 of the untrimmed line.
      fail("bad hex digit " + characterText(digits[i]) + " at column " + std::to_string(indent_ + from + i + 1));
    }
  }
  if (digits.size() % 2 != 0) {
    fail("odd number of hex digits (" + std::to_string(digits.size()) + ")");
  }
  std::vector<uint8_t> bytes(digits.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(hexValue(digits[2 * i]) * 16 + hexValue(digits[2 * i + 1]));
  }
  return bytes;
}

void appendRecordData(std::vector<Segment>& segments, uint64_t address, std::span<const uint8_t> bytes, int64_t line) {
  if (bytes.empty()) return;
  if (segments.empty() || segments.back().end() != address) {
    segments.push_back({static_cast<uint32_t>(address), {}, {}});
  }
  // Must come before the insert, while the size is still the offset of this record's first byte.
  segments.back().lines.push_back({segments.back().bytes.size(), line});
  std::vector<uint8_t>& into = segments.back().bytes;
  into.insert(into.end(), bytes.begin(), bytes.end());
}

void checkSegmentsFit32Bits(const Image& image) {
  for (const Segment& s : image.segments) {
    // end is one past the last byte, so 16 bytes at 0xFFFFFFF0 end at exactly 2^32 and pass, while
    // 17 are refused.
    if (s.end() > uint64_t{1} << 32) {
      throw std::invalid_argument("segment at " + hexNumber(s.address, 8) + " with " + std::to_string(s.bytes.size()) +
                                  " bytes reaches past address 0xFFFFFFFF");
    }
  }
}

}  // namespace flash
