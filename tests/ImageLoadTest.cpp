// Which reader a file goes to (the --format value, the name's extension, the
// content) and how an image is placed into the flash.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "board/FlashProtocol.h"
#include "fakes/ImageErrorOf.h"
#include "flash/Image.h"
#include "flash/ImageLoad.h"
#include "flash/Placement.h"

namespace {

using flash::Image;
using flash::ImageFormat;
using flash::Segment;
using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// The smallest bitstream: the preamble, empty text fields, two bytes of data.
Bytes bitstreamFile() {
  // The first two bytes give the length of the preamble, 9, and the nine bytes up to the
  // second-last zero fill it. A byte added to the preamble has to be counted there too.
  Bytes bytes{0, 9, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0, 0, 1};
  // Each text field is its key letter, a two-byte length of 1 and one zero byte, so the field is
  // present but holds no text.
  for (const uint8_t key : {'a', 'b', 'c', 'd'}) bytes.insert(bytes.end(), {key, 0, 1, 0});
  // The data field differs from the text fields in having a four-byte length. Its value 2 must
  // match the two bytes after it, or the file is no longer a complete bitstream.
  bytes.insert(bytes.end(), {'e', 0, 0, 0, 2, 0xAA, 0x99});
  return bytes;
}

// --- format choice --------------------------------------------------------------

TEST(ImageLoadFormat, OptionValuesAndNames) {
  // Turning a format into its option text and parsing that back must give the same format. The
  // list is written out by hand, so a new format has to be added here and to the expected option
  // list below.
  for (const ImageFormat f : {ImageFormat::Raw, ImageFormat::IntelHex, ImageFormat::SRecord, ImageFormat::Bitstream}) {
    EXPECT_EQ(flash::parseImageFormat(flash::formatOption(f)), f);
  }
  EXPECT_EQ(flash::formatName(ImageFormat::IntelHex), "Intel HEX");
  EXPECT_EQ(flash::formatName(ImageFormat::SRecord), "S-record");
  EXPECT_EQ(flash::formatOptionList(), "raw, ihex, srec, bit");
  // Parsing is exact: "IHEX" fails on its case, "srec " on the trailing blank, and "s19" because a
  // file extension is not an option value.
  for (const char* other : {"", "hex", "IHEX", "bin", "srec ", "s19"}) {
    EXPECT_FALSE(flash::parseImageFormat(other).has_value()) << other;
  }
}

// One row of the table below. An empty forced stands for a call without --format, and an empty
// read means that loading has to fail.
struct ChoiceCase {
  const char* fileName;
  Bytes content;
  std::optional<ImageFormat> forced;
  std::optional<ImageFormat> read;  // nothing: refused
  // Compared only in rows that are refused, and only as the beginning of the message. A refused
  // row therefore needs a text here, since an empty one would match whatever the message says.
  const char* reason = "";
};

TEST(ImageLoadFormat, ChosenByOptionElseExtensionElseContentAndMismatchesRefused) {
  // The records carry correct checksums, so the readers accept them. In the first, 01+00+00+00+01
  // is 02, whose two's complement is FE; in the S-record below, 04+00+00+01 is 05, whose
  // complement is FA.
  const Bytes hex = bytesOf(":0100000001FE\n:00000001FF\n");
  const Bytes srec = bytesOf("S104000001FA\nS9030000FC\n");
  const Bytes bit = bitstreamFile();
  // Starts with neither ':' nor 'S' and has no bitstream header, so under a name that says nothing
  // it ends up as raw.
  const Bytes binary{0x00, 0x01, 0x02, 0x03};
  const ChoiceCase cases[] = {
      // The extension names the format, in any case; the content agrees.
      {"fw.hex", hex, {}, ImageFormat::IntelHex},
      {"dir/FW.HEX", hex, {}, ImageFormat::IntelHex},
      {"fw.mcs", hex, {}, ImageFormat::IntelHex},
      {"fw.ihex",
       bytesOf(" \r\n\t"
               ":00000001FF"),
       {},
       ImageFormat::IntelHex},
      {"fw.srec", srec, {}, ImageFormat::SRecord},
      {"fw.s19", srec, {}, ImageFormat::SRecord},
      {"fw.S28", srec, {}, ImageFormat::SRecord},
      {"fw.s37", srec, {}, ImageFormat::SRecord},
      {"fw.mot", srec, {}, ImageFormat::SRecord},
      {"top.bit", bit, {}, ImageFormat::Bitstream},
      // Any other name: the content decides.
      {"fw.bin", hex, {}, ImageFormat::IntelHex},
      {"fw", srec, {}, ImageFormat::SRecord},
      {"top.img", bit, {}, ImageFormat::Bitstream},
      {"fw.bin", binary, {}, ImageFormat::Raw},
      {"dir.hex/fw", binary, {}, ImageFormat::Raw},
      {"empty.bin", {}, {}, ImageFormat::Raw},
      // --format wins over the extension.
      {"fw.hex", hex, ImageFormat::Raw, ImageFormat::Raw},
      {"fw.hex", srec, ImageFormat::SRecord, ImageFormat::SRecord},
      {"fw.bin", bit, ImageFormat::Bitstream, ImageFormat::Bitstream},
      // Content that does not start like the format chosen.
      {"fw.hex",
       srec,
       {},
       {},
       "the name ends in .hex (Intel HEX) but the file does not start with ':'; --format raw "
       "takes it as raw bytes"},
      {"fw.s19", hex, {}, {}, "the name ends in .s19 (S-record) but the file does not start with 'S' and a digit"},
      {"top.bit", binary, {}, {}, "the name ends in .bit (bitstream) but the file has no bitstream header"},
      {"fw.bin", binary, ImageFormat::IntelHex, {}, "--format ihex but the file does not start with ':'"},
      {"fw.bin",
       bytesOf("S"),
       ImageFormat::SRecord,
       {},
       "--format srec but the file does not start with 'S' and a "
       "digit"},
      {"fw.hex", hex, ImageFormat::Bitstream, {}, "--format bit but the file has no bitstream header"},
      {"fw.hex", {}, {}, {}, "the name ends in .hex (Intel HEX) but the file does not start with ':'"},
  };
  for (const ChoiceCase& c : cases) {
    // File names such as fw.hex occur in several rows, so the trace adds the forced format to tell
    // them apart.
    SCOPED_TRACE(std::string(c.fileName) +
                 (c.forced ? " --format " + std::string(flash::formatOption(*c.forced)) : ""));
    std::optional<Image> image;
    // The image lives outside the lambda so that it can be examined after the call. When loadImage
    // throws, the assignment never happens and the optional stays empty.
    const auto error = fakes::imageErrorOf([&] { image = flash::loadImage(c.content, c.fileName, c.forced); });
    if (c.read) {
      // This has to stop the test before the next lines, which dereference an image that is empty
      // after an error.
      ASSERT_FALSE(error) << error->reason();
      EXPECT_EQ(image->format, *c.read);
      EXPECT_EQ(image->fileName, c.fileName);
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->line(), 0);
      // Only the beginning is compared, so a row may leave out the end of a long message. A
      // message shorter than the expected text simply compares unequal.
      EXPECT_EQ(error->reason().substr(0, std::string(c.reason).size()), c.reason) << error->reason();
    }
  }
}

TEST(ImageLoadFormat, RawTakesTheWholeFileAtZero) {
  // This is a valid Intel HEX file under a matching name, so only the forced format can make its
  // 12 characters come out as 12 data bytes.
  const Bytes content = bytesOf(":00000001FF\n");
  const Image image = flash::loadImage(content, "fw.hex", ImageFormat::Raw);
  ASSERT_EQ(image.segments.size(), 1u);
  EXPECT_EQ(image.segments[0], (Segment{0, content}));
  // An empty file gives no segment at all, not one segment of length zero. Placement is what
  // refuses such an image later.
  EXPECT_TRUE(flash::loadImage({}, "empty.bin").segments.empty());
  EXPECT_EQ(flash::rawImage({1, 2}, 0x10000).segments, (std::vector<Segment>{{0x10000, {1, 2}}}));
}

TEST(ImageLoadFormat, ErrorInContentChosenByContentSaysHowToTakeItRaw) {
  const auto byContent = fakes::imageErrorOf([] { flash::loadImage(bytesOf("\n:zz\n"), "fw.bin"); });
  ASSERT_TRUE(byContent);
  EXPECT_EQ(byContent->message().toStdString(),
            "fw.bin line 2: bad hex digit 'z' at column 2 (read as Intel HEX because it starts with ':'; --format raw "
            "takes it as raw bytes)");

  // Chosen by name or option, the reader's message stands as it is.
  const auto byName = fakes::imageErrorOf([] { flash::loadImage(bytesOf("\n:zz\n"), "fw.hex"); });
  ASSERT_TRUE(byName);
  EXPECT_EQ(byName->message().toStdString(), "fw.hex line 2: bad hex digit 'z' at column 2");
}

// --- placement -------------------------------------------------------------------

Image imageOf(std::vector<Segment> segments) {
  // The fixed format and file name give the tests below known values to find again in the placed
  // image and at the start of error messages.
  Image image;
  image.format = ImageFormat::IntelHex;
  image.fileName = "fw.hex";
  image.segments = std::move(segments);
  return image;
}

TEST(ImagePlacement, MovesSortsAndJoinsTouchingOrAgreeingSegments) {
  // With the offset 0x40000, the pieces at 0x0000, 0x0001 and 0x0003 become one run of four bytes.
  // The pieces at 0x1FFF and 0x2000 share address 0x2000, where both hold 7, and merge into 6, 7,
  // 8 at 0x41FFF.
  Image image = imageOf({
      {0x2000, {7, 8}},
      {0x0000, {1, 2, 3}},
      {0x0003, {4}},     // touches the one before
      {0x0001, {2, 3}},  // inside it, same bytes
      {0x1FFF, {6, 7}},  // overlaps the first by one agreeing byte
      {0x3000, {}},      // empty: dropped
      {0x4000, {9}},     // apart
  });
  image.name = "kept";
  const Image placed = flash::placeImage(image, 0x40000, board::FlashSize);
  const std::vector<Segment> expected{
      {0x40000, {1, 2, 3, 4}},
      {0x41FFF, {6, 7, 8}},
      {0x44000, {9}},
  };
  // Vectors compare in order, so this also demands ascending addresses, although the input starts
  // with 0x2000.
  EXPECT_EQ(placed.segments, expected);
  EXPECT_EQ(placed.name, "kept");
  EXPECT_EQ(placed.fileName, "fw.hex");
  EXPECT_EQ(placed.format, ImageFormat::IntelHex);
}

TEST(ImagePlacement, OverlapsWithDifferentBytesAreRefusedAtTheirAddress) {
  const auto moved = fakes::imageErrorOf([] {
    // The segments share 0x12 and 0x13. At 0x12 both hold 0xAA, which is allowed; at 0x13 they
    // hold 0x04 and 0x55, so the error names that address and not the start of the overlap.
    flash::placeImage(imageOf({{0x10, {1, 2, 0xAA, 4}}, {0x12, {0xAA, 0x55}}}), 0x40000, board::FlashSize);
  });
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->message().toStdString(),
            "fw.hex: overlapping records give flash address 0x40013 (image address 0x00013) two different bytes: 0x04 "
            "and 0x55");

  const auto inPlace = fakes::imageErrorOf([] {
    // With offset 0 the flash address and the image address are the same, and the message gives it
    // once.
    flash::placeImage(imageOf({{0x7FFFF, {0xFF}}, {0x7FFFF, {0x00}}}), 0, board::FlashSize);
  });
  ASSERT_TRUE(inPlace);
  EXPECT_EQ(inPlace->reason(), "overlapping records give flash address 0x7FFFF two different bytes: 0xFF and 0x00");
}

TEST(ImagePlacement, SegmentsOutsideTheFlashAreRefusedByName) {
  constexpr int64_t Max = std::numeric_limits<int64_t>::max();
  constexpr int64_t Min = std::numeric_limits<int64_t>::min();
  struct Case {
    std::vector<Segment> segments;
    int64_t offset;
    const char* reason;  // empty: fits
  };
  // Limits are tried from both sides: 16 bytes at 0x7FFF0 end on 0x7FFFF and fit, while 17 reach
  // 0x80000. An offset may bring a high address into range, as 0xFFFFFFF0 - 0xFFF80000 = 0x7FFF0.
  // Where address plus offset exceeds int64_t, as 0x10 + Max does, the message gives the offset
  // instead of a placed range.
  const Case cases[] = {
      {{{0x7FFF0, Bytes(16)}}, 0, ""},
      {{{0x0, Bytes(0x80000)}}, 0, ""},
      {{{0x10, Bytes(16)}}, -0x10, ""},
      {{{0x7FFF0, Bytes(17)}}, 0, "bytes 0x7FFF0..0x80000 lie outside the flash 0x00000..0x7FFFF"},
      {{{0x1000, {1}}, {0x80000, {2}}}, 0, "bytes 0x80000..0x80000 lie outside the flash 0x00000..0x7FFFF"},
      {{{0x0, Bytes(16)}},
       0x7FFF1,
       "bytes 0x00000..0x0000F of the image, placed at 0x7FFF1..0x80000, lie outside the flash 0x00000..0x7FFFF"},
      {{{0x10, Bytes(16)}},
       -0x11,
       "bytes 0x00010..0x0001F of the image, placed at -0x00001..0x0000E, lie outside the flash 0x00000..0x7FFFF"},
      {{{0xFFFFFFF0u, Bytes(16)}}, -int64_t{0xFFF80000}, ""},
      {{{0xFFFFFFF0u, Bytes(16)}},
       -int64_t{0xFFF7FFFF},
       "bytes 0xFFFFFFF0..0xFFFFFFFF of the image, placed at 0x7FFF1..0x80000, lie outside"},
      {{{0x0, Bytes(1)}},
       Max,
       "bytes 0x00000..0x00000 of the image, placed at 0x7FFFFFFFFFFFFFFF..0x7FFFFFFFFFFFFFFF, lie outside"},
      {{{0x10, Bytes(16)}},
       Max,
       "bytes 0x00010..0x0001F of the image, moved by 0x7FFFFFFFFFFFFFFF, lie outside the flash"},
      {{{0x10, Bytes(16)}},
       Min,
       "bytes 0x00010..0x0001F of the image, placed at -0x7FFFFFFFFFFFFFF0..-0x7FFFFFFFFFFFFFE1"},
      {{{0x0, Bytes(16)}},
       Min,
       "bytes 0x00000..0x0000F of the image, placed at -0x8000000000000000..-0x7FFFFFFFFFFFFFF1, lie outside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const auto error = fakes::imageErrorOf([&] { flash::placeImage(imageOf(c.segments), c.offset, board::FlashSize); });
    if (*c.reason == '\0') {
      EXPECT_FALSE(error) << error->reason();
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->reason().substr(0, std::string(c.reason).size()), c.reason) << error->reason();
    }
  }
}

TEST(ImagePlacement, AnImageWithoutBytesIsRefused) {
  // A segment without bytes counts as nothing, so the image with one at 0x100 is refused just like
  // the image with no segments.
  for (const std::vector<Segment>& segments : {std::vector<Segment>{}, std::vector<Segment>{{0x100, {}}}}) {
    const auto error = fakes::imageErrorOf([&] { flash::placeImage(imageOf(segments), 0, board::FlashSize); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message().toStdString(), "fw.hex: the image holds no data");
  }
}

}  // namespace
