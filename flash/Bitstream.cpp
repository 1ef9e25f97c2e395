/*
 * Turns the bytes of a bitstream file into an Image with at most one segment, and offers a quick
 * guess at whether some bytes are such a file. The full read moves a single cursor forward through
 * the header, so its calls must come in the order of the file's layout. Each shortfall leaves as
 * an ImageError, so no half-filled image is returned. The guess has no cursor, looks at three
 * bytes at most and answers false where the full read would throw.
 */
#include "flash/Bitstream.h"

#include <array>
#include <string>

#include "flash/ImageError.h"
#include "flash/RecordText.h"

namespace flash {
namespace {

// Real files have 9 preamble bytes; the bound keeps a binary file whose first
// two bytes happen to be small from being taken for a bitstream.
constexpr uint32_t MaxPreambleLength = 64;

struct Field {
  char key;
  const char* name;
};

// The order matters twice: it is the order the fields must have in the file, and readBitstream
// indexes its array of target strings in step with it.
constexpr std::array<Field, 4> TextFields{{{'a', "design name"}, {'b', "part"}, {'c', "date"}, {'d', "time"}}};

// Reads the header front to back; every shortfall names what was being read
// and where.
class HeaderReader {
 public:
  HeaderReader(std::span<const uint8_t> bytes, std::string_view fileName) : bytes_(bytes), fileName_(fileName) {}

  [[noreturn]] void fail(const std::string& reason) const {
    throw ImageError(std::string(fileName_), 0, "bitstream header: " + reason);
  }

  std::size_t position() const { return position_; }
  std::size_t left() const { return bytes_.size() - position_; }

  // Compares n with what is left instead of adding it to the position, so a huge length cannot
  // wrap the sum. The position therefore never passes the end, which keeps left() from wrapping
  // too. The result is a view into the caller's bytes, not a copy.
  std::span<const uint8_t> take(std::size_t n, const std::string& what) {
    if (n > left()) {
      fail(what + " at byte " + std::to_string(position_) + " runs past the end of the file (" + std::to_string(n) +
           " bytes needed, " + std::to_string(left()) + " left)");
    }
    const std::span<const uint8_t> taken = bytes_.subspan(position_, n);
    position_ += n;
    return taken;
  }

  // Big-endian: the bytes 01 02 give 1 * 256 + 2 = 258. A size above 4 would push the first bytes
  // out of the value.
  uint32_t number(std::size_t size, const std::string& what) {
    uint32_t value = 0;
    for (const uint8_t b : take(size, what)) value = value << 8 | b;
    return value;
  }

  void key(char expected, const std::string& name) {
    const std::string field = std::string("field '") + expected + "' (" + name + ")";
    if (left() == 0) fail(field + " missing: the file ends at byte " + std::to_string(position_));
    const auto found = static_cast<char>(bytes_[position_]);
    if (found != expected) {
      fail(field + " missing: byte " + std::to_string(position_) + " is " + characterText(found));
    }
    // Moves on only after a match, so the offset in a message is that of the byte that did not
    // fit.
    ++position_;
  }

 private:
  std::span<const uint8_t> bytes_;
  std::string_view fileName_;
  std::size_t position_ = 0;
};

}  // namespace

bool looksLikeBitstream(std::span<const uint8_t> bytes) {
  if (bytes.size() < 2) return false;
  // With a preamble of 9 the key is at index 2 + 9 + 2 = 13, so at least 14 bytes are needed; the
  // size is tested before that byte is read.
  const uint32_t preamble = bytes[0] * 256u + bytes[1];
  return preamble <= MaxPreambleLength && bytes.size() > 2 + preamble + 2 && bytes[2 + preamble + 2] == 'a';
}

Image readBitstream(std::span<const uint8_t> bytes, std::string_view fileName) {
  Image image;
  image.format = ImageFormat::Bitstream;
  image.fileName = std::string(fileName);

  HeaderReader reader(bytes, fileName);
  const uint32_t preamble = reader.number(2, "the preamble length");
  reader.take(preamble, "the preamble of " + std::to_string(preamble) + " bytes");
  // Read only to step over it; its value is not checked.
  reader.number(2, "the u16 after the preamble");

  BitstreamHeader header;
  std::string* const texts[] = {&header.design, &header.part, &header.date, &header.time};
  for (std::size_t i = 0; i < TextFields.size(); ++i) {
    const Field& f = TextFields[i];
    const std::string field = std::string("field '") + f.key + "' (" + f.name + ")";
    reader.key(f.key, f.name);
    const uint32_t length = reader.number(2, "the length of " + field);
    const std::span<const uint8_t> text = reader.take(length, field + " of " + std::to_string(length) + " bytes");
    // The text ends at the first NUL, or at the field's length when there is none. The cursor has
    // already passed the whole field, so bytes after the NUL are dropped without shifting the next
    // key.
    std::size_t end = 0;
    while (end < text.size() && text[end] != 0) ++end;
    texts[i]->assign(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end));
  }

  reader.key('e', "configuration data");
  const uint32_t length = reader.number(4, "the length of field 'e' (configuration data)");
  const std::span<const uint8_t> data =
      reader.take(length, "field 'e' (configuration data) of " + std::to_string(length) + " bytes");
  if (reader.left() != 0) {
    reader.fail(std::to_string(reader.left()) + " bytes after the configuration data, which ends at byte " +
                std::to_string(reader.position()));
  }

  image.header = std::move(header);
  if (!data.empty()) image.segments.push_back({0, {data.begin(), data.end()}, {}});
  return image;
}

}  // namespace flash
