// Bitstream files with a header: the configuration data as the image, the
// header's text kept, and every missing field or short length refused with
// where it happened.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fakes/BitstreamFile.h"
#include "fakes/ImageErrorOf.h"
#include "flash/Bitstream.h"
#include "flash/Image.h"

namespace {

using Bytes = std::vector<uint8_t>;

using fakes::BitstreamFile;

// Falls by 13 a step modulo 256: 0xFF, 0xF2, 0xE5 and so on. As 13 is odd, the first 256 bytes are
// all different, so shifted or swapped data shows up. A length of 300 also needs more than one
// byte of the length field.
Bytes configurationData() {
  Bytes data(300);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xFF - i * 13);
  return data;
}

// Returns a marker text when nothing is thrown, so the caller's comparison fails with a readable
// message. The line is expected to be 0 because a binary file has no lines to count.
std::string reasonOf(const Bytes& bytes) {
  const auto error = fakes::imageErrorOf([&] { flash::readBitstream(bytes, "top.bit"); });
  if (!error) return "<no ImageError>";
  EXPECT_EQ(error->line(), 0);
  EXPECT_EQ(error->fileName(), "top.bit");
  return error->reason();
}

TEST(Bitstream, ConfigurationDataIsTheImageAtZeroAndTheHeaderIsKept) {
  const Bytes bytes = BitstreamFile().all(configurationData()).bytes;
  ASSERT_TRUE(flash::looksLikeBitstream(bytes));
  const flash::Image image = flash::readBitstream(bytes, "top.bit");
  EXPECT_EQ(image.format, flash::ImageFormat::Bitstream);
  // These asserts stop the test before segments[0] or the optional header is used without being
  // there.
  ASSERT_EQ(image.segments.size(), 1u);
  EXPECT_EQ(image.segments[0].address, 0u);
  EXPECT_EQ(image.segments[0].bytes, configurationData());
  ASSERT_TRUE(image.header.has_value());
  EXPECT_EQ(*image.header, (flash::BitstreamHeader{"blinky;Version=3", "vx120-q144", "2024/03/05", "14:22:07"}));
}

// A data length of zero is valid: the file is accepted and its header kept, but no segment of zero
// bytes appears in the image.
TEST(Bitstream, EmptyConfigurationDataGivesNoSegment) {
  const flash::Image image = flash::readBitstream(BitstreamFile().all({}).bytes, "empty.bit");
  EXPECT_TRUE(image.segments.empty());
  EXPECT_TRUE(image.header.has_value());
}

TEST(Bitstream, MissingOrMisplacedFieldsAreRefusedByName) {
  const Bytes data = configurationData();
  struct Case {
    Bytes bytes;
    const char* reason;
  };
  // The preamble takes 13 bytes and a text field with one character takes 5, so the fields here
  // start at bytes 13, 18, 23, 28 and 33. Leaving out 'a' is therefore noticed at 13, leaving out
  // 'c' at 23 and leaving out 'e' at 33.
  const Case cases[] = {
      {BitstreamFile().preamble().text('b', "p").text('c', "d").text('d', "t").data(data).bytes,
       "bitstream header: field 'a' (design name) missing: byte 13 is 'b'"},
      {BitstreamFile().preamble().text('a', "n").text('b', "p").text('d', "t").data(data).bytes,
       "bitstream header: field 'c' (date) missing: byte 23 is 'd'"},
      {BitstreamFile().preamble().text('a', "n").text('b', "p").text('c', "d").text('d', "t").bytes,
       "bitstream header: field 'e' (configuration data) missing: the file ends at byte 33"},
      {BitstreamFile().preamble().text('a', "n").text('b', "p").text('c', "d").text('d', "t").text('x', "?").bytes,
       "bitstream header: field 'e' (configuration data) missing: byte 33 is 'x'"},
      {[&] {
         // With the full header, the key 'e' is at byte 73, its four length bytes start at 74 and
         // the 300 data bytes at 78, so the extra bytes begin at 378.
         BitstreamFile file;
         file.all(data);
         file.bytes.push_back(0);
         file.bytes.push_back(0);
         return file.bytes;
       }(),
       "bitstream header: 2 bytes after the configuration data, which ends at byte 378"},
  };
  for (const Case& c : cases) EXPECT_EQ(reasonOf(c.bytes), c.reason);
}

TEST(Bitstream, EveryTruncationIsRefusedWithWhatRanPastTheEnd) {
  const Bytes whole = BitstreamFile().all(configurationData()).bytes;
  // Stops short of the full size, which would be accepted. A cut inside a field or length runs
  // past the end, while a cut just before a key, as at byte 13, reports the field as missing.
  for (std::size_t size = 0; size < whole.size(); ++size) {
    SCOPED_TRACE(size);
    const std::string reason = reasonOf(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size)));
    EXPECT_TRUE(reason.find("runs past the end of the file") != std::string::npos ||
                reason.find("missing: the file ends at byte") != std::string::npos)
        << reason;
  }
  // The precise wording for a length, the data and the preamble.
  EXPECT_EQ(reasonOf(Bytes(whole.begin(), whole.end() - 100)),
            "bitstream header: field 'e' (configuration data) of 300 bytes at byte 78 runs past the end of the file "
            "(300 bytes needed, 200 left)");
  // Five bytes hold the two length bytes and 3 of the 9 that should follow.
  EXPECT_EQ(reasonOf(Bytes(whole.begin(), whole.begin() + 5)),
            "bitstream header: the preamble of 9 bytes at byte 2 runs past the end of the file (9 bytes needed, 3 "
            "left)");
  // A file of 75 bytes ends with byte 74, the first of the four length bytes after the key 'e' at
  // 73.
  EXPECT_EQ(reasonOf(Bytes(whole.begin(), whole.begin() + 75)),
            "bitstream header: the length of field 'e' (configuration data) at byte 74 runs past the end of the file "
            "(4 bytes needed, 1 left)");
}

TEST(Bitstream, DetectedByItsStructureNotByChance) {
  const Bytes real = BitstreamFile().all(configurationData()).bytes;
  struct Case {
    Bytes bytes;
    bool bitstream;
  };
  // A plausible preamble alone is not enough: the third case ends right where the key 'a' is due,
  // and the fourth has 'b' in that place. The very short inputs also check that detection copes
  // with a file that ends early.
  const Case cases[] = {
      {real, true},
      {BitstreamFile().preamble().text('a', "n").bytes, true},  // detection looks at the start only
      {Bytes(real.begin(), real.begin() + 13), false},          // no field 'a' yet
      {BitstreamFile().preamble().text('b', "p").bytes, false},
      {{0x00, 0x41, 0x00}, false},  // a preamble length beyond the bound
      {{}, false},
      {{0xFF, 0xFF, 0xAA, 0x99}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(flash::looksLikeBitstream(c.bytes), c.bitstream);
}

}  // namespace
