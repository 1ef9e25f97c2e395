// The one call from an image file and its placement to the bytes that go to
// the flash, and a range read from the flash written as a file by its name.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "flash/ImageError.h"
#include "flash/ImageFile.h"
#include "platform/UserError.h"

namespace {

using flash::ImageFormat;
using flash::ImagePlacement;
using flash::Segment;
using Bytes = std::vector<uint8_t>;

// The caller's option names, which the refusals quote: a bad end is reported as "--file-end
// 0x00008 lies outside".
const flash::ImageOptionNames Names{"--file-start", "--file-end", "--flash-start", "--flash-offset"};

class ImageFileTest : public ::testing::Test {
 protected:
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. The file is
  // closed when the QFile goes out of scope, so its bytes are on disk before the caller opens the
  // path.
  std::string write(const QString& name, const QByteArray& content) {
    const QString path = dir_.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    return path.toStdString();
  }
  QTemporaryDir dir_;
};

// Copies by length, so zero bytes inside the data are kept and the result does not depend on the
// vector afterwards.
QByteArray bytesOf(const Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size())};
}

// A bitstream with the header fields a..d and the given configuration data.
QByteArray bitstream(const Bytes& data) {
  QByteArray b;
  // Big-endian: 9 is written as 00 09.
  const auto u16 = [&](int v) { b.append(char(v >> 8)).append(char(v & 0xFF)); };
  const auto field = [&](char key, const QByteArray& text) {
    b.append(key);
    // The length includes the closing NUL, so "7a35t" is announced as 6 bytes.
    u16(int(text.size()) + 1);
    b.append(text).append('\0');
  };
  u16(9);
  b.append(QByteArray::fromHex("0FF00FF00FF00FF000"));
  u16(1);
  field('a', "top.ncd");
  field('b', "7a35t");
  field('c', "2026/12/16");
  field('d', "10:00:00");
  // The data field differs from a to d: its length takes four bytes and no NUL follows. Three data
  // bytes give 00 00 00 03.
  b.append('e');
  const auto n = static_cast<uint32_t>(data.size());
  b.append(char(n >> 24)).append(char(n >> 16)).append(char(n >> 8)).append(char(n));
  b.append(bytesOf(data));
  return b;
}

struct PlaceCase {
  const char* what;
  const char* name;
  QByteArray content;
  ImagePlacement placement;
  std::vector<Segment> segments;  // empty: refused
  // Null marks a case that must load; the loop chooses by this field and does not look at whether
  // the segments are empty.
  const char* refusal;            // part of the message
};

TEST_F(ImageFileTest, EachFormatIsPlacedByItsOwnRulesOrRefusedByName) {
  const Bytes raw{1, 2, 3, 4, 5, 6, 7, 8};
  // Two segments, 0x20100..0x20103 and 0x20110..0x20111, a gap between.
  const QByteArray twoSegments = ":020000040002F8\n:0401000001020304F1\n:020110000A0BD8\n:00000001FF\n";
  // Placements list file start, file end, flash start and flash offset. The file end is inclusive:
  // 2 to 4 takes the bytes 3, 4, 5, which from 0x7FFFD just reach the last flash address 0x7FFFF,
  // while one address higher is refused. For the same reason 8 is already outside a file of 8
  // bytes. The HEX offset 0x60000 moves 0x20100 to 0x80100, beyond the flash.
  const std::vector<PlaceCase> cases = {
      {"raw whole at 0", "a.bin", bytesOf(raw), {}, {{0, raw}}, nullptr},
      {"raw range at its flash start", "a.bin", bytesOf(raw), {2, 4, 0x7FFFD, {}}, {{0x7FFFD, {3, 4, 5}}}, nullptr},
      {"raw range past the flash", "a.bin", bytesOf(raw), {2, 4, 0x7FFFE, {}}, {}, "run past the end of the flash"},
      {"raw end outside the file", "a.bin", bytesOf(raw), {{}, 8, {}, {}}, {}, "--file-end 0x00008 lies outside"},
      {"raw end below start", "a.bin", bytesOf(raw), {3, 2, {}, {}}, {}, "--file-end lies below --file-start"},
      {"raw moved by an offset", "a.bin", bytesOf(raw), {{}, {}, {}, 0x10}, {}, "--flash-offset moves HEX"},
      {"empty raw file", "e.bin", {}, {}, {}, "is empty"},
      {"HEX at its own addresses, gap kept",
       "two.hex",
       twoSegments,
       {},
       {{0x20100, {1, 2, 3, 4}}, {0x20110, {0x0A, 0x0B}}},
       nullptr},
      {"HEX moved",
       "two.hex",
       twoSegments,
       {{}, {}, {}, 0x10000},
       {{0x30100, {1, 2, 3, 4}}, {0x30110, {0x0A, 0x0B}}},
       nullptr},
      {"HEX moved past the flash", "two.hex", twoSegments, {{}, {}, {}, 0x60000}, {}, "lie outside the flash"},
      {"HEX with a file range", "two.hex", twoSegments, {1, {}, {}, {}}, {}, "take a range of a raw file"},
      {"HEX with a flash start", "two.hex", twoSegments, {{}, {}, 0x100, {}}, {}, "carries its own addresses"},
      {"HEX recognised by content",
       "two.dat",
       twoSegments,
       {},
       {{0x20100, {1, 2, 3, 4}}, {0x20110, {0x0A, 0x0B}}},
       nullptr},
      {"S-records", "s.srec", "S1070100AABBCCDDE9\nS9030000FC\n", {}, {{0x100, {0xAA, 0xBB, 0xCC, 0xDD}}}, nullptr},
      {"bitstream data at its flash start",
       "top.bit",
       bitstream({9, 8, 7}),
       {{}, {}, 0x40000, {}},
       {{0x40000, {9, 8, 7}}},
       nullptr},
      {"bitstream moved by an offset", "top.bit", bitstream({9}), {{}, {}, {}, 1}, {}, "configuration data goes"},
      {"broken HEX", "bad.hex", ":0400000001020304F3\n:00000001FF\n", {}, {}, "bad.hex line 1: bad checksum"},
  };
  for (const PlaceCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Several cases share a name; opening for writing truncates, so nothing of the previous case
    // is left in the file.
    const std::string path = write(c.name, c.content);
    if (c.refusal == nullptr) {
      const flash::Image image = flash::loadImageFile(path, std::nullopt, c.placement, Names);
      EXPECT_EQ(image.segments, c.segments);
      EXPECT_EQ(image.fileName, path);
      continue;
    }
    try {
      // Must throw; the next line is reached only when the file was accepted. An exception that is
      // no UserError passes the handler and fails the test.
      flash::loadImageFile(path, std::nullopt, c.placement, Names);
      ADD_FAILURE() << "not refused";
    } catch (const platform::UserError& e) {
      EXPECT_TRUE(e.message().contains(c.refusal)) << e.message().toStdString();
      // A refusal is the content's or the placement's, never a failed read.
      EXPECT_TRUE(dynamic_cast<const flash::ImageError*>(&e) || dynamic_cast<const flash::PlacementError*>(&e));
    }
  }
}

TEST_F(ImageFileTest, ReadKeepsTheFileWholeBesideItsImage) {
  const QByteArray content = bitstream({1, 2, 3});
  const flash::ImageFile file = flash::readImageFile(write("top.bit", content));
  EXPECT_EQ(file.image.format, ImageFormat::Bitstream);
  // The content is the file with its header, whereas the image holds only the configuration data.
  EXPECT_EQ(bytesOf(file.content), content);
  EXPECT_TRUE(file.lastWriteUtc.has_value());
  // Ranges show the last address, not the one after it: 3 bytes from 0 read 00000..00002.
  EXPECT_EQ(flash::imageSummary(file.image), "bitstream top.ncd (7a35t), 1 segment, 00000..00002, 3 bytes");

  // The ImageError handler has to come first, because the UserError handler below would take such
  // an error too and hide the difference between bad content and a file that cannot be opened.
  try {
    flash::readImageFile(dir_.filePath("missing.hex").toStdString());
    ADD_FAILURE() << "a missing file was read";
  } catch (const flash::ImageError&) {
    ADD_FAILURE() << "a missing file is no content fault";
  } catch (const platform::UserError& e) {
    EXPECT_TRUE(e.message().startsWith("Cannot open file")) << e.message().toStdString();
  }
}

TEST_F(ImageFileTest, SummaryNamesFormatSegmentsAndBytes) {
  flash::Image image;
  image.format = ImageFormat::IntelHex;
  image.segments = {{0x20100, Bytes(0x100)}};
  EXPECT_EQ(flash::imageSummary(image), "Intel HEX, 1 segment, 20100..201FF, 256 bytes");
  // Three ranges are spelled out and the rest becomes an ellipsis, but the byte total still covers
  // all four: 1 + 2 + 3 + 4 = 10.
  image.segments = {{0, Bytes(1)}, {0x10, Bytes(2)}, {0x20, Bytes(3)}, {0x70000, Bytes(4)}};
  EXPECT_EQ(flash::imageSummary(image), "Intel HEX, 4 segments, 00000..00000 00010..00011 00020..00022 …, 10 bytes");
  // A raw image at 0 is summed up by its size alone, without a segment count or range.
  EXPECT_EQ(flash::imageSummary(flash::rawImage(Bytes(5), 0)), "raw, 5 bytes");
}

TEST_F(ImageFileTest, RangeFileIsWrittenByItsNameAndReadsBackAtItsAddresses) {
  Bytes bytes(0x180);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  // The first 128 of the 0x180 bytes lie below 0x30000 and the other 256 from there on, so a HEX
  // file needs a new upper address in the middle.
  const uint32_t start = 0x2FF80;  // across a 64 KiB boundary
  const struct {
    const char* name;
    ImageFormat format;
  } cases[] = {{"out.hex", ImageFormat::IntelHex},
               {"OUT.S19", ImageFormat::SRecord},
               {"out.bin", ImageFormat::Raw},
               {"out.bit", ImageFormat::Raw},
               {"out", ImageFormat::Raw}};
  EXPECT_EQ(flash::rangeFileFilters(),
            (QStringList{"Intel HEX (*.hex *.mcs *.ihex)", "S-record (*.srec *.s19 *.s28 *.s37 *.mot)"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The extension decides regardless of case, as OUT.S19 shows; .bit and a missing extension
    // both fall back to raw, since a range is not written as a bitstream.
    EXPECT_EQ(flash::rangeFileFormat(c.name), c.format);
    const QString path = dir_.filePath(c.name);
    flash::saveRangeFile(path, c.format, bytes, start);
    const flash::ImageFile file = flash::readImageFile(path.toStdString(), c.format);
    // A raw file has no addresses, so only its content can be compared.
    if (c.format == ImageFormat::Raw) {
      EXPECT_EQ(file.content, bytes);
    } else {
      // The range must come back as one segment even though its records are split at the boundary.
      EXPECT_EQ(file.image.segments, (std::vector<Segment>{{start, bytes}}));
    }
  }
}

}  // namespace
