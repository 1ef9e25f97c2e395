// The Intel HEX and S-record readers and writers: our own files read back
// equal, files made by objcopy read as objcopy meant them, our files read by
// objcopy as we meant them, and every malformed record refused at its line.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "board/FlashProtocol.h"
#include "fakes/ImageErrorOf.h"
#include "flash/Image.h"
#include "flash/ImageError.h"
#include "flash/IntelHex.h"
#include "flash/Placement.h"
#include "flash/SRecord.h"

namespace {

using flash::Image;
using flash::ImageFormat;
using flash::Segment;
using Bytes = std::vector<uint8_t>;

// Takes the generator by reference, so each call continues the sequence; a copy would give every
// segment the same bytes. The cast keeps the low 8 bits of each draw.
Bytes randomBytes(std::mt19937& random, std::size_t count) {
  Bytes bytes(count);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// Segments with gaps between them, the first crossing the 64 KiB boundary at
// 0x10000, one crossing another further up, and every second image ending at
// the top of the 32-bit address space.
Image randomSparseImage(uint32_t seed) {
  // The seed alone drives every choice below, so the seed named in a failure's trace is enough to
  // build that image again.
  std::mt19937 random(seed);
  Image image;
  const auto length = [&] { return std::uniform_int_distribution<uint32_t>(1, 0x1000)(random); };
  // At least 1, so two neighbouring segments never touch; touching ones would be joined by the
  // readers and the comparison would fail.
  const auto gap = [&] { return std::uniform_int_distribution<uint32_t>(1, 0x100000)(random); };
  // At least 3 bytes, with half of them, rounded down, below 0x10000. The shortest starts at
  // 0xFFFF: one byte below the boundary and two above it.
  uint32_t first = length() + 2;
  image.segments.push_back({0x10000 - first / 2, randomBytes(random, first)});
  const uint32_t count = std::uniform_int_distribution<uint32_t>(3, 8)(random);
  for (uint32_t i = 0; i < count; ++i) {
    // The cast loses nothing: even eight segments of the greatest length and gap stay below
    // 0x820000.
    const uint32_t address = static_cast<uint32_t>(image.segments.back().end()) + gap();
    image.segments.push_back({address, randomBytes(random, length())});
  }
  // Adding 0x20000 before rounding down leaves more than 0x10000 above the last segment, so the
  // start 7 bytes lower is still clear of it. An end at 0x812345 gives a boundary at 0x830000,
  // with 7 bytes below it and 293 from it on.
  const uint32_t crossing = static_cast<uint32_t>(image.segments.back().end() + 0x20000) & ~0xFFFFu;
  image.segments.push_back({crossing - 7, randomBytes(random, 300)});
  // 36 bytes from 0xFFFFFFDC fill the space up to and including 0xFFFFFFFF. The end is then
  // 0x100000000, which no longer fits in 32 bits.
  if (seed % 2 == 0) image.segments.push_back({0xFFFFFFF0u - 20, randomBytes(random, 36)});
  return image;
}

std::vector<Segment> segmentsOf(const Image& image) { return image.segments; }

// A record with its Intel HEX checksum appended.
std::string hexRecord(const std::string& digits) {
  // Adds the bytes after the colon; the checksum brings the whole sum to a multiple of 256.
  // ":00000001" sums to 1 and gets FF. The outer modulo turns 0x100 into 00 when the sum is
  // already such a multiple. The count byte is taken as given, so a test can pass a wrong one and
  // still get a matching checksum.
  uint32_t sum = 0;
  for (std::size_t i = 1; i + 1 < digits.size(); i += 2) sum += std::stoul(digits.substr(i, 2), nullptr, 16);
  char checksum[3];
  std::snprintf(checksum, sizeof checksum, "%02X", (0x100 - sum % 0x100) % 0x100);
  return digits + checksum;
}

// An S-record with its checksum appended.
std::string sRecord(const std::string& digits) {
  // The sum starts after the 'S' and the type digit, so the type is not covered by it, and the
  // checksum is the complement of the low byte: "S9030000" sums to 3 and gets FC. The count byte
  // in the digits must already include the checksum that is appended here.
  uint32_t sum = 0;
  for (std::size_t i = 2; i + 1 < digits.size(); i += 2) sum += std::stoul(digits.substr(i, 2), nullptr, 16);
  char checksum[3];
  std::snprintf(checksum, sizeof checksum, "%02X", ~sum & 0xFF);
  return digits + checksum;
}

// --- our writers, our readers -------------------------------------------------

TEST(ImageFilesRoundTrip, SparseImagesReadBackEqualFromBothFormats) {
  // The even seeds, six of the twelve, also cover an image that ends at the top of the address
  // space.
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Image image = randomSparseImage(seed);

    const Image fromHex = flash::readIntelHex(flash::writeIntelHex(image), "round.hex");
    EXPECT_EQ(fromHex.format, ImageFormat::IntelHex);
    // Compares segments only, since the reader sets the format itself and the source image was
    // never given one.
    EXPECT_EQ(segmentsOf(fromHex), segmentsOf(image));

    // The name travels in the S0 header and is passed separately from the image, so it is checked
    // on its own below.
    const Image fromSRecord = flash::readSRecord(flash::writeSRecord(image, "build 42"), "round.srec");
    EXPECT_EQ(fromSRecord.format, ImageFormat::SRecord);
    EXPECT_EQ(segmentsOf(fromSRecord), segmentsOf(image));
    EXPECT_EQ(fromSRecord.name, "build 42");
  }
}

TEST(ImageFilesWrite, RecordsAreLaidOutByteForByte) {
  Image image;
  image.segments.push_back({0xFFF8, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}});
  // 16 bytes from 0xFFF8 cross into the next 64 KiB: one record each side,
  // the upper address bits between them.
  EXPECT_EQ(flash::writeIntelHex(image),
            ":08FFF8000001020304050607E5\n"
            ":020000040001F9\n"
            ":0800000008090A0B0C0D0E0F9C\n"
            ":00000001FF\n");

  Image small;
  small.segments.push_back({0x1234, {0xAB, 0xCD}});
  // The count byte covers address, data and checksum: 2 + 2 + 1 = 5 in the S1 record. S5 carries
  // the number of data records, here 1, and leaves the header out.
  EXPECT_EQ(flash::writeSRecord(small, "hi"),
            "S0050000686929\n"
            "S1051234ABCD3C\n"
            "S5030001FB\n"
            "S9030000FC\n");
}

TEST(ImageFilesWrite, SRecordTypeIsTheSmallestThatHoldsTheHighestAddress) {
  struct Case {
    uint32_t address;
    std::size_t size;
    const char* data;  // the data records' type
    const char* end;   // the end record's
  };
  // Pairs on either side of each limit. 16 bytes from 0xFFF0 end at 0xFFFF and fit S1; from 0xFFF1
  // they reach 0x10000 and need S2, although the start would still fit in 16 bits. The same step
  // from S2 to S3 lies at 0xFFFFF0 and 0xFFFFF1. The end record's type follows the data type: the
  // two digits add up to 10.
  const Case cases[] = {
      {0x0000, 1, "S1", "S9"},    {0xFFF0, 16, "S1", "S9"},   {0xFFF1, 16, "S2", "S8"},      {0x70000, 4, "S2", "S8"},
      {0xFFFFF0, 16, "S2", "S8"}, {0xFFFFF1, 16, "S3", "S7"}, {0xFFFFFFF0u, 16, "S3", "S7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Image image;
    image.segments.push_back({c.address, Bytes(c.size, 0x5A)});
    const std::string text = flash::writeSRecord(image, "");
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t next = text.find('\n', at);
      lines.push_back(text.substr(at, next - at));
      // Steps over the line end, so after the last one the position equals the text's size and no
      // empty line is added.
      at = next + 1;
    }
    // Fixed positions are used below, so the count is asserted first. An empty name still produces
    // a header, and none of the cases needs more than one data record.
    ASSERT_EQ(lines.size(), 4u) << text;  // S0, one data record, S5, end
    EXPECT_EQ(lines[1].substr(0, 2), c.data);
    EXPECT_EQ(lines[3].substr(0, 2), c.end);
  }
}

TEST(ImageFilesWrite, SRecordHeaderHoldsAtMostOneRecordOfName) {
  const std::string longName(300, 'n');
  const Image read = flash::readSRecord(flash::writeSRecord(Image{}, longName), "long.srec");
  // A count byte holds at most 255; two address bytes and the checksum leave 252 for the name.
  // With no segments, the file must still be one the reader accepts.
  EXPECT_EQ(read.name, longName.substr(0, 252));
  EXPECT_TRUE(read.segments.empty());
}

TEST(ImageFilesWrite, RefusesSegmentsPastThe32BitAddressSpace) {
  Image image;
  // The first byte still fits at the last address, the second would lie at 0x100000000. Ending
  // exactly at the top is allowed, as the round trip with even seeds shows.
  image.segments.push_back({0xFFFFFFFFu, {1, 2}});
  EXPECT_THROW(flash::writeIntelHex(image), std::invalid_argument);
  EXPECT_THROW(flash::writeSRecord(image, ""), std::invalid_argument);
}

// --- an independent tool -------------------------------------------------------

class ObjcopyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    objcopy_ = QStandardPaths::findExecutable("objcopy");
    // A skip in SetUp also keeps the test body from running, so a machine without the tool reports
    // a skip and not a failure.
    if (objcopy_.isEmpty()) GTEST_SKIP() << "objcopy (package binutils) is not installed; scripts/install-deps adds it";
    ASSERT_TRUE(dir_.isValid());
  }

  QString path(const char* name) const { return dir_.filePath(name); }

  // Runs objcopy in the folder, so file names are the folder's own.
  void objcopy(const QStringList& arguments) const {
    // Waits up to 30 seconds and checks how the process ended before its exit code, which means
    // something only after a normal exit. A failed ASSERT leaves just this helper: the test is
    // marked as failed, but its next lines still run.
    QProcess process;
    process.setWorkingDirectory(dir_.path());
    process.start(objcopy_, arguments);
    ASSERT_TRUE(process.waitForFinished(30000));
    ASSERT_EQ(process.exitStatus(), QProcess::NormalExit);
    ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
  }

  static void write(const QString& path, const std::string& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The byte count is compared so that a short write fails here and not later as a puzzling
    // difference in objcopy's output. The file closes on return, before objcopy opens it.
    ASSERT_EQ(file.write(bytes.data(), static_cast<qint64>(bytes.size())), static_cast<qint64>(bytes.size()));
  }

  static std::string read(const QString& path) {
    QFile file(path);
    // An unreadable file gives an empty string. The callers look for a record or compare with
    // non-empty bytes, so a missing output still fails the test.
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll().toStdString();
  }

  QString objcopy_;
  // A new folder for each test, removed together with its files when the fixture is destroyed.
  QTemporaryDir dir_;
};

TEST_F(ObjcopyFiles, ItsFilesReadAsTheBytesAtTheirAddresses) {
  std::mt19937 random(7);
  // 70000 bytes: past at least one 64 KiB boundary wherever they start.
  const Bytes bytes = randomBytes(random, 70000);
  // Written once; every case below converts this same file and differs only in address and format.
  write(path("in.bin"), std::string(bytes.begin(), bytes.end()));

  struct Case {
    const char* address;
    QStringList format;
    ImageFormat expected;
    const char* firstRecord;  // the record type objcopy chose, to know what was covered
  };
  // The addresses are chosen to make objcopy use each record type. From 0x12340 the data stays
  // below 1 MiB, within reach of segment bases; from 0x1FFFF0 it does not, so linear bases are
  // needed. Even from 0 the 70000 bytes go beyond 16 bits, hence S2 and not S1, while 0xFFFE0000
  // needs the four address bytes of S3.
  const Case cases[] = {
      {"0x12340", {"-O", "ihex"}, ImageFormat::IntelHex, ":02000002"},   // segment bases (type 02)
      {"0x1FFFF0", {"-O", "ihex"}, ImageFormat::IntelHex, ":02000004"},  // linear bases (type 04)
      {"0x0", {"-O", "srec"}, ImageFormat::SRecord, "S2"},
      {"0x12340", {"-O", "srec"}, ImageFormat::SRecord, "S2"},
      {"0x12340", {"-O", "srec", "--srec-forceS3"}, ImageFormat::SRecord, "S3"},
      {"0xFFFE0000", {"-O", "srec"}, ImageFormat::SRecord, "S3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format.join(' ').toStdString() + " at " + c.address);
    // Raw input has no addresses and starts at 0, so --change-addresses moves it by exactly the
    // address of the case.
    QStringList arguments{"-I", "binary"};
    arguments << c.format << "--change-addresses" << c.address << "in.bin"
              << "out";
    objcopy(arguments);
    const std::string text = read(path("out"));
    // Asserted before reading: if objcopy chose another record type, the case would pass without
    // covering what it is there for.
    ASSERT_NE(text.find(c.firstRecord), std::string::npos) << text.substr(0, 200);

    const Image image =
        c.expected == ImageFormat::IntelHex ? flash::readIntelHex(text, "out") : flash::readSRecord(text, "out");
    // All records must join into one segment across the changes of base; the size is asserted
    // because the lines below index it.
    ASSERT_EQ(image.segments.size(), 1u);
    EXPECT_EQ(image.segments[0].address, std::stoul(c.address, nullptr, 16));
    EXPECT_EQ(image.segments[0].bytes, bytes);
    if (c.expected == ImageFormat::SRecord) {
      EXPECT_EQ(image.name, "out");  // objcopy's header: the file name
    }
  }
}

TEST_F(ObjcopyFiles, ReadsOurFilesAsTheBytesWeWrote) {
  std::mt19937 random(11);
  Image image;
  // The 0x10020 bytes from 0x2FFF3 end at 0x40012. They cross 0x30000 after only 13 bytes and then
  // 0x40000, so a full 64 KiB block lies in between and the start is not a multiple of 16.
  image.segments.push_back({0x2FFF3, randomBytes(random, 0x10020)});
  const std::string hex = flash::writeIntelHex(image);
  const std::string srec = flash::writeSRecord(image, "ours");
  write(path("ours.hex"), hex);
  write(path("ours.srec"), srec);

  // objcopy's raw output starts at the lowest address it read.
  const std::string expected(image.segments[0].bytes.begin(), image.segments[0].bytes.end());
  // Raw output drops the addresses, so this checks the bytes and their distances from each other:
  // a misplaced record would shift or overwrite others.
  objcopy({"-I", "ihex", "-O", "binary", "ours.hex", "hex.bin"});
  EXPECT_EQ(read(path("hex.bin")), expected);
  objcopy({"-I", "srec", "-O", "binary", "ours.srec", "srec.bin"});
  EXPECT_EQ(read(path("srec.bin")), expected);
}

// --- what the readers accept ---------------------------------------------------

TEST(ImageFilesRead, JoinsRecordsAndFollowsAddressRecords) {
  // A type 02 value counts in units of 16, so 0x1000 gives base 0x10000; a type 04 value is the
  // upper half of the address, so 0x00FF gives 0xFF0000, and offset 0xFFFF then lands on 0xFFFFFF.
  // Each base holds until the next one. The records at 0 and 2 touch and must come back as one
  // segment.
  const std::string hex = "\xEF\xBB\xBF  :020000001234b8\r\n" +    // lower-case digits, BOM, blanks, CRLF
                          hexRecord(":02000200ABCD") + "\r\n" +    // continues the first
                          "\n \t\n" +                              // blank lines
                          hexRecord(":020000021000") + "\n" +      // base 0x10000
                          hexRecord(":01000000EE") + "\n" +        //
                          hexRecord(":0400000300001234") + "\n" +  // start address: passed over
                          hexRecord(":0200000400FF") + "\n" +      // base 0xFF0000
                          hexRecord(":01FFFF0077") + "\n" +        //
                          hexRecord(":0400000500001234") + "\n" +  //
                          ":00000001FF";                           // no line end at the end
  const Image image = flash::readIntelHex(hex, "mixed.hex");
  const std::vector<Segment> expected{
      {0x0000, {0x12, 0x34, 0xAB, 0xCD}},
      {0x10000, {0xEE}},
      {0xFFFFFF, {0x77}},
  };
  EXPECT_EQ(image.segments, expected);
  // 4 + 1 + 1 bytes; the gaps between the segments do not count.
  EXPECT_EQ(image.byteCount(), 6);
  EXPECT_EQ(image.lowestAddress(), 0);
  // The address of the last byte itself, not the one after it.
  EXPECT_EQ(image.highestAddress(), 0xFFFFFF);

  // Data records of different types may be mixed: the S2 record ends at 0x11001, and the S3 record
  // at 0x11002 continues its segment. The count of 3 in S5 covers S1, S2 and S3 records but not
  // the two headers, and the later header must not replace the name "AB".
  const std::string srec = sRecord("S0060000414200") + "\r\n" +  // name "AB", NUL dropped
                           sRecord("S1051000aa55") + "\n\n" +    //
                           sRecord("S206011000AABB") + "\n" +    // elsewhere: a new segment
                           sRecord("S30700011002CCDD") + "\n" +  // continues it
                           sRecord("S0040000ff") + "\n" +        // a later header: passed over
                           sRecord("S5030003") + "\n" +          //
                           sRecord("S70500000000");
  const Image read = flash::readSRecord(srec, "mixed.srec");
  const std::vector<Segment> expectedS{{0x1000, {0xAA, 0x55}}, {0x11000, {0xAA, 0xBB, 0xCC, 0xDD}}};
  EXPECT_EQ(read.segments, expectedS);
  EXPECT_EQ(read.name, "AB");
}

TEST(ImageFilesRead, AnEmptyFileOfRecordsHoldsNoSegment) {
  // An end record alone is a complete file, so neither reader may treat the lack of data as an
  // error.
  EXPECT_TRUE(flash::readIntelHex(":00000001FF\n", "e.hex").segments.empty());
  EXPECT_TRUE(flash::readSRecord("S9030000FC\n", "e.srec").segments.empty());
  // No value instead of 0, because 0 is an address a real image can have.
  EXPECT_FALSE(Image{}.lowestAddress().has_value());
  EXPECT_FALSE(Image{}.highestAddress().has_value());
}

TEST(ImageFilesRead, ErrorNamesFileLineAndReason) {
  const auto error =
      fakes::imageErrorOf([] { flash::readIntelHex(":0100000001FE\n\n:0100000001FF\n:00000001FF\n", "top.hex"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message().toStdString(), "top.hex line 3: bad checksum (record says 0xFF, computed 0xFE)");
}

// Refusals that come only once the records are placed on the flash name the
// line of the record they are about, as a malformed record does.
TEST(ImageFilesRead, PlacementRefusalsNameTheRecordsLine) {
  struct Case {
    const char* name;
    ImageFormat format;
    std::string text;
    // Signed, because an image can be moved down as well as up.
    int64_t offset;
    std::string message;
  };
  const std::string hexEnd = ":00000001FF\n";
  const Case cases[] = {
      {"HEX overlap", ImageFormat::IntelHex,
       hexRecord(":0400100001020304") + "\n" + hexRecord(":0100300011") + "\n" + hexRecord(":02001200AA55") + "\n" +
           hexEnd,
       0,
       "fw line 3: the record on line 1 and this one give flash address 0x00012 two different bytes: 0x03 and "
       "0xAA"},
      {"S-record overlap, moved", ImageFormat::SRecord,
       sRecord("S1050020A1B2") + "\n" + sRecord("S1050100C3D4") + "\n" + sRecord("S1040021FF") + "\nS9030000FC\n",
       0x40000,
       "fw line 3: the record on line 1 and this one give flash address 0x40021 (image address 0x00021) two "
       "different bytes: 0xB2 and 0xFF"},
      {"HEX past the flash: the first record outside it", ImageFormat::IntelHex,
       hexRecord(":020000040007") + "\n" + hexRecord(":10FFE00000000000000000000000000000000000") + "\n" +
           hexRecord(":10FFF00000000000000000000000000000000000") + "\n" + hexRecord(":020000040008") + "\n" +
           hexRecord(":0100000000") + "\n" + hexEnd,
       0, "fw line 5: bytes 0x7FFE0..0x80000 lie outside the flash 0x00000..0x7FFFF"},
      {"S-record moved below the flash", ImageFormat::SRecord,
       sRecord("S1050010A1B2") + "\n" + sRecord("S1050012C3D4") + "\nS9030000FC\n", -0x11,
       "fw line 1: bytes 0x00010..0x00013 of the image, placed at -0x00001..0x00002, lie outside the flash "
       "0x00000..0x7FFFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reading and placing share one lambda because the image has to carry its record lines from
    // the reader to placeImage, which is where the refusal arises.
    const auto error = fakes::imageErrorOf([&] {
      const Image image =
          c.format == ImageFormat::IntelHex ? flash::readIntelHex(c.text, "fw") : flash::readSRecord(c.text, "fw");
      flash::placeImage(image, c.offset, board::FlashSize);
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message().toStdString(), c.message);
  }
}

struct MalformedCase {
  ImageFormat format;
  std::string text;
  // Counted from 1, blank lines included; 0 is expected for a text that has no line at all.
  int64_t line;
  const char* reason;  // the start of the reason
};

TEST(ImageFilesRead, MalformedRecordsAreRefusedAtTheirLine) {
  const std::string good = ":0100000001FE\r\n\r\n";  // two lines; the fault is on line 3
  const std::string end = "\n:00000001FF\n";
  const std::string sGood = "S0030000FC\n" + sRecord("S1030000") + "\n\n";
  const std::string sEnd = "\nS9030000FC\n";
  // 701 characters with the colon, over the limit of 600 that the message quotes.
  const std::string longLine = ":" + std::string(700, '0');
  // Where a case is not about the checksum, hexRecord or sRecord usually supplies a valid one, so
  // that the intended fault is the one found. Columns count from 1 and include leading blanks: the
  // same bad digit position is column 10, or 12 after two spaces. The literal with \x01 is split
  // because the digits after it would otherwise join the escape. A file without an end record is
  // reported at its last line, blank or not.
  const MalformedCase cases[] = {
      {ImageFormat::IntelHex, good + ":0100000001FF" + end, 3, "bad checksum (record says 0xFF, computed 0xFE)"},
      {ImageFormat::IntelHex, good + ":01000000G1FE" + end, 3, "bad hex digit 'G' at column 10"},
      {ImageFormat::IntelHex,
       good +
           "  :01000000\x01"
           "1FE" +
           end,
       3, "bad hex digit byte 0x01 at column 12"},
      {ImageFormat::IntelHex, good + ":0100000001F" + end, 3, "odd number of hex digits (11)"},
      {ImageFormat::IntelHex, good + hexRecord(":0200000001") + end, 3,
       "record length does not match (count byte says 2 data bytes, the record has 1)"},
      {ImageFormat::IntelHex, good + hexRecord(":00000000") + "00" + end, 3,
       "record length does not match (count byte says 0 data bytes, the record has 1)"},
      {ImageFormat::IntelHex, good + ":000000" + end, 3, "record too short (3 bytes"},
      {ImageFormat::IntelHex, good + hexRecord(":00000006") + end, 3, "unknown record type 0x06"},
      {ImageFormat::IntelHex, good + hexRecord(":0100000400") + end, 3,
       "a type 04 record carries 2 data bytes, this one has 1"},
      {ImageFormat::IntelHex, good + hexRecord(":0100000100") + end, 3, "a type 01 record carries 0 data bytes"},
      {ImageFormat::IntelHex, good + hexRecord(":03000005000000") + end, 3, "a type 05 record carries 4 data bytes"},
      {ImageFormat::IntelHex, good + "0100000001FE" + end, 3,
       "a record must start with ':', this line starts with '0'"},
      {ImageFormat::IntelHex, good + longLine + end, 3, "line too long (701 characters, at most 600 allowed)"},
      {ImageFormat::IntelHex, good + hexRecord(":02000004FFFF") + "\n" + hexRecord(":02FFFF000102") + end, 4,
       "address overflow: the record's bytes reach 0x100000000, past 0xFFFFFFFF"},
      {ImageFormat::IntelHex, good + hexRecord(":020000021000") + "\n" + hexRecord(":02FFFF000102") + end, 4,
       "the record runs past the end of its 64 KiB segment (offset 0xFFFF, 2 bytes)"},
      {ImageFormat::IntelHex, good + ":00000001FF\n\n" + hexRecord(":0100000001"), 5,
       "data after the end record on line 3"},
      {ImageFormat::IntelHex, good + hexRecord(":0100000002") + "\n\n", 4,
       "the file ends without an end record (type 01)"},
      {ImageFormat::IntelHex, "", 0, "the file ends without an end record (type 01)"},

      {ImageFormat::SRecord, sGood + "S1040000011A" + sEnd, 4, "bad checksum (record says 0x1A, computed 0xFA)"},
      {ImageFormat::SRecord, sGood + "S10400000x1A" + sEnd, 4, "bad hex digit 'x' at column 10"},
      {ImageFormat::SRecord, sGood + "S10400000" + sEnd, 4, "odd number of hex digits (7)"},
      {ImageFormat::SRecord, sGood + sRecord("S10500000102") + "03" + sEnd, 4,
       "record length does not match (count byte says 5 bytes follow, the record has 6)"},
      {ImageFormat::SRecord, sGood + "S1" + sEnd, 4, "no count byte after S1"},
      {ImageFormat::SRecord, sGood + sRecord("S304000000") + sEnd, 4,
       "record too short: an S3 record has 4 address bytes and a checksum, the count byte says 4 bytes"},
      {ImageFormat::SRecord, sGood + sRecord("S4030000") + sEnd, 4, "unknown record type S4"},
      {ImageFormat::SRecord, sGood + "SX030000FC" + sEnd, 4, "unknown record type SX"},
      {ImageFormat::SRecord, sGood + "S" + sEnd, 4, "no record type after 'S'"},
      {ImageFormat::SRecord, sGood + ":0100000001FE" + sEnd, 4,
       "a record must start with 'S', this line starts with ':'"},
      {ImageFormat::SRecord, sGood + sRecord("S5030002") + sEnd, 4,
       "record count does not match (S5 says 2 data records, 1 came before it)"},
      {ImageFormat::SRecord, sGood + sRecord("S604000000") + sEnd, 4,
       "record count does not match (S6 says 0 data records, 1 came before it)"},
      {ImageFormat::SRecord, sGood + "S" + std::string(640, '0') + sEnd, 4, "line too long (641 characters"},
      {ImageFormat::SRecord, sGood + sRecord("S307FFFFFFFF0102") + sEnd, 4,
       "address overflow: the record's bytes reach 0x100000000, past 0xFFFFFFFF"},
      {ImageFormat::SRecord, sGood + "S9030000FC\n" + sRecord("S1030000"), 5, "data after the end record on line 4"},
      {ImageFormat::SRecord, sGood + sRecord("S1030000") + "\r\n", 4,
       "the file ends without an end record (S7, S8 or S9)"},
  };
  for (const MalformedCase& c : cases) {
    // Cut to 80 characters, since two of the cases hold lines of more than 600.
    SCOPED_TRACE(c.text.substr(0, 80));
    const auto error = fakes::imageErrorOf([&] {
      if (c.format == ImageFormat::IntelHex) {
        flash::readIntelHex(c.text, "bad");
      } else {
        flash::readSRecord(c.text, "bad");
      }
    });
    // Stops before the error is read, as an accepted text leaves nothing to look into.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->fileName(), "bad");
    EXPECT_EQ(error->line(), c.line);
    // Cuts the actual reason to the length of the expected start, so a case may leave out the
    // tail; the full reason is printed on failure.
    EXPECT_EQ(error->reason().substr(0, std::string(c.reason).size()), c.reason) << error->reason();
  }
}

}  // namespace
