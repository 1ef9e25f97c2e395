// Image files in the main window: what Open shows for raw files, Intel HEX
// and S-records made by objcopy, bitstreams and broken images, and what
// Upload then sends to a recording board; a gapped image kept around by the
// write engine; a download written as Intel HEX.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <array>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "board/FlashOperations.h"
#include "board/FlashProtocol.h"
#include "fakes/BitstreamFile.h"
#include "fakes/RecordingBoard.h"
#include "fakes/Scoped.h"
#include "fakes/ScriptedClock.h"
#include "fakes/SimulatedBoard.h"
#include "flash/ImageFile.h"
#include "gui/FileDialogs.h"
#include "gui/JobRunner.h"
#include "gui/MainForm.h"
#include "platform/Clock.h"

namespace {

using Bytes = std::vector<uint8_t>;
using fakes::BoardCall;

// Bit 31 of a word written to offset 0x70 marks it as a program request; the remaining bits are
// the flash address. For example, 0x80020100 programs address 20100.
constexpr uint32_t ProgramBit = 0x80000000u;
constexpr uint32_t DeviceId = 0x00C0FFEE;

// The standard fixes the output of mt19937, so a seed gives the same bytes on each run and
// platform. The tests use different seeds for data that must not be mixed up, so swapped or
// misplaced segments show in a comparison.
Bytes noise(std::size_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  Bytes bytes(count);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(generator() >> 24);
  return bytes;
}

// One Intel HEX record as text.
std::string hexRecord(uint8_t type, uint16_t address, const Bytes& data) {
  // The length field is one byte, so data may hold at most 255 bytes. The 16-bit address is only
  // the low half; a preceding type 4 record supplies the upper half, so {0x00, 0x05} followed by
  // address 0 means 50000.
  Bytes record{static_cast<uint8_t>(data.size()), static_cast<uint8_t>(address >> 8),
               static_cast<uint8_t>(address & 0xFF), type};
  record.insert(record.end(), data.begin(), data.end());
  uint8_t sum = 0;
  for (const uint8_t b : record) sum = static_cast<uint8_t>(sum + b);
  // The checksum is the two's complement of the sum so far, which makes all bytes of the record
  // add up to 0 modulo 256. The end record hexRecord(1, 0, {}) sums to 01, gets FF and becomes
  // ":00000001FF".
  record.push_back(static_cast<uint8_t>(-sum));
  std::string text = ":";
  static const char* digits = "0123456789ABCDEF";
  for (const uint8_t b : record) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text + "\r\n";
}

// What the board was told to do: the byte programmed at each address, and
// the command register's words in order.
struct Traffic {
  // Keyed by address, so the order in which bytes were programmed is lost and a second write to an
  // address replaces the first. The order of the commands is kept.
  std::map<uint32_t, uint8_t> programmed;
  std::vector<uint32_t> commands;
};

// Replays the recorded writes as the board would take them: offset 0x74 holds the data byte, and a
// later write to 0x70 with the program bit stores it at the address in that word. The byte stays
// held between writes, so a run of equal bytes decodes correctly even if 0x74 is written just
// once.
Traffic decode(const std::vector<BoardCall>& calls) {
  Traffic traffic;
  uint32_t data = 0;
  for (const BoardCall& c : calls) {
    if (c.kind != BoardCall::Out) continue;
    if (c.offset == 0x74) data = c.value;
    // A word without the program bit programs nothing here and must not add an entry to the map.
    if (c.offset == 0x70 && (c.value & ProgramBit) != 0) {
      traffic.programmed[c.value & ~ProgramBit] = static_cast<uint8_t>(data);
    }
    if (c.offset == 0x78) traffic.commands.push_back(c.value);
  }
  return traffic;
}

// The command words an upload must send: an unlock word before each sector's own command. {3, 4}
// gives unlock, command 3, unlock, command 4. The result is compared as a sequence, so sectors
// must be listed in the order they are erased, and an extra command fails the test.
std::vector<uint32_t> sectorErases(const std::vector<int32_t>& sectors) {
  std::vector<uint32_t> words;
  for (const int32_t s : sectors) {
    words.push_back(board::unlockWord(DeviceId));
    words.push_back(board::commandWord(static_cast<uint32_t>(s)));
  }
  return words;
}

// Lays bytes out from an address on, in the same form as Traffic::programmed, so that the two maps
// can be compared directly.
std::map<uint32_t, uint8_t> at(uint32_t address, const Bytes& bytes) {
  std::map<uint32_t, uint8_t> placed;
  for (std::size_t i = 0; i < bytes.size(); ++i) placed[address + static_cast<uint32_t>(i)] = bytes[i];
  return placed;
}

// Gives each test an empty current folder, a state folder inside it, a scripted clock and a file
// dialog that returns whatever answer holds at that moment. Tests set answer before each Open.
class WindowImagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    previousDir = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    // Has to happen before a test creates its window, so that whatever is kept under
    // XDG_STATE_HOME goes to the temporary folder and not to the user's own.
    state.emplace(std::initializer_list<std::pair<const char*, const char*>>{
        {"XDG_STATE_HOME", dir.filePath("state").toUtf8().constData()}});
    // The script captures the fixture and reads answer at each call, so a test can change the file
    // between two Opens without installing a new script.
    gui::FileDialog::setScript([this](const gui::FileDialog&) -> std::optional<QString> { return answer; });
    // Nanoseconds: each reading of the clock moves it on by one microsecond, so waits end without
    // real time passing.
    clock.step = 1000;
    scopedClock.emplace(clock);
  }
  void TearDown() override {
    scopedClock.reset();
    // The installed script refers to this fixture, or to a test's local variables, and must not
    // outlive them.
    gui::FileDialog::setScript({});
    // Leave the temporary folder before the dir member is destroyed and removes it.
    QDir::setCurrent(previousDir);
  }

  // Uses EXPECT because gtest's ASSERT macros need a function returning void. The file is closed
  // when the function returns, so the caller gets the path of a completely written file.
  QString write(const QString& name, const Bytes& bytes) {
    QFile file(dir.filePath(name));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
    return file.fileName();
  }
  QString write(const QString& name, const std::string& text) { return write(name, Bytes(text.begin(), text.end())); }

  // objcopy's own rendering of `bytes` at `address`, in `format` (ihex, srec).
  QString objcopy(const QString& name, const char* format, const Bytes& bytes, uint32_t address) {
    const QString tool = QStandardPaths::findExecutable("objcopy");
    EXPECT_FALSE(tool.isEmpty()) << "objcopy (binutils) is needed";
    const QString binary = write(name + ".bin", bytes);
    QProcess process;
    // A binary input has no addresses of its own and starts at 0; --change-addresses moves it to
    // the wanted place. The raw input stays beside the output, as small.hex.bin for small.hex.
    process.start(tool, {"-I", "binary", "-O", format, "--change-addresses", "0x" + QString::number(address, 16),
                         binary, dir.filePath(name)});
    EXPECT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    return dir.filePath(name);
  }

  QTemporaryDir dir;
  QString previousDir;
  std::optional<QString> answer;
  std::optional<fakes::ScopedEnvironment> state;
  fakes::ScriptedClock clock;
  // Declared after clock, so it is destroyed before the clock it refers to even if TearDown did
  // not reset it.
  std::optional<platform::ScopedClock> scopedClock;
  fakes::RecordedErrors errors;
};

// Each case gets a new board and window, opens its file, checks what the window says about it,
// optionally types offsets, then uploads. The recorded writes must match the expected bytes and
// erases exactly, so a stray byte or an erase in the gap fails.
TEST_F(WindowImagesTest, OpenNamesEachFileByItsContentAndUploadSendsItsBytesToTheirAddresses) {
  const Bytes small = noise(0x100, 1);
  // 300 bytes is 0x12C, which is why the bitstream cases expect the range 00000..0012B.
  const Bytes configuration = noise(300, 2);
  const Bytes bitstream = fakes::BitstreamFile().all(configuration).bytes;
  const Bytes low = noise(0x10, 3), high = noise(0x10, 4);
  // 0FFF8..10007 across the sectors 0 and 1, then 50000..5000F: sectors 2-4
  // lie in the gap.
  const std::string gapped = hexRecord(4, 0, {0x00, 0x00}) + hexRecord(0, 0xFFF8, Bytes(low.begin(), low.begin() + 8)) +
                             hexRecord(4, 0, {0x00, 0x01}) + hexRecord(0, 0x0000, Bytes(low.begin() + 8, low.end())) +
                             hexRecord(4, 0, {0x00, 0x05}) + hexRecord(0, 0x0000, high) + hexRecord(1, 0, {});
  // The two ranges share no address, so merge moves all entries over and loses none.
  std::map<uint32_t, uint8_t> gappedBytes = at(0xFFF8, low);
  gappedBytes.merge(at(0x50000, high));

  // The sectors are 64 KB, so a sector is the address above its low 16 bits: 20100 lies in sector
  // 2, while 3FF80..4007F crosses 40000 and needs sectors 3 and 4.
  struct Case {
    const char* what;
    QString path;
    // The offsets typed after Open; nothing: as Open left them.
    std::optional<std::array<QString, 4>> offsets;
    bool dataOnly;
    QString about;  // AboutFileLabel, or its start for a raw file
    QString logged;
    std::map<uint32_t, uint8_t> programmed;
    std::vector<int32_t> sectors;
  };
  const Case cases[] = {
      // An FPGA file named .bit whose content is no bitstream is raw, as always.
      {"raw",
       write("raw.bit", small),
       std::array<QString, 4>{"0", "FF", "20100", "201FF"},
       false,
       "100 B, ",
       "",
       at(0x20100, small),
       {2}},
      {"Intel HEX",
       objcopy("small.hex", "ihex", small, 0x20100),
       std::nullopt,
       false,
       "Intel HEX, 1 segment, 20100..201FF, 256 bytes",
       "small.hex: Intel HEX, 1 segment, 20100..201FF, 256 bytes",
       at(0x20100, small),
       {2}},
      {"Intel HEX moved by Flash Start",
       objcopy("moved.hex", "ihex", small, 0x20100),
       std::array<QString, 4>{"20100", "201FF", "3FF80", "4007F"},
       false,
       "Intel HEX, 1 segment, 20100..201FF, 256 bytes",
       "moved.hex: Intel HEX, 1 segment, 20100..201FF, 256 bytes",
       at(0x3FF80, small),
       {3, 4}},
      {"S-records",
       objcopy("small.srec", "srec", small, 0x20100),
       std::nullopt,
       false,
       "S-record, 1 segment, 20100..201FF, 256 bytes",
       "small.srec: S-record, 1 segment, 20100..201FF, 256 bytes",
       at(0x20100, small),
       {2}},
      {"HEX with a gap",
       write("gap.hex", gapped),
       std::nullopt,
       false,
       "Intel HEX, 2 segments, 0FFF8..10007 50000..5000F, 32 bytes",
       "gap.hex: Intel HEX, 2 segments, 0FFF8..10007 50000..5000F, 32 bytes",
       gappedBytes,
       {0, 1, 5}},
      // A bitstream goes whole, header and all, unless its data only is asked for.
      {"bitstream as a file",
       write("top.bit", bitstream),
       std::array{QString("0"), QString::number(bitstream.size() - 1, 16).toUpper(), QString("20100"),
                  QString::number(0x20100 + bitstream.size() - 1, 16).toUpper()},
       false,
       "bitstream blinky;Version=3 (vx120-q144), 1 segment, 00000..0012B, 300 bytes",
       "top.bit: bitstream blinky;Version=3 (vx120-q144), 1 segment, 00000..0012B, 300 bytes",
       at(0x20100, bitstream),
       {2}},
      {"bitstream's data only",
       write("data.bit", bitstream),
       std::array<QString, 4>{"0", "12B", "30000", "3012B"},
       true,
       "bitstream blinky;Version=3 (vx120-q144), 1 segment, 00000..0012B, 300 bytes",
       "data.bit: bitstream blinky;Version=3 (vx120-q144), 1 segment, 00000..0012B, 300 bytes",
       at(0x30000, configuration),
       {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakes::RecordingBoard board;
    board.highest = 0;
    // The device id must be the one sectorErases uses, because the expected unlock words are made
    // from it.
    board.boards[0] = {0, "Test Board", DeviceId};
    gui::TMainForm form(board, false);
    form.PreReadCheck->setChecked(false);
    answer = c.path;
    form.OpenButtonClick();
    ASSERT_TRUE(errors.shown.empty()) << errors.shown.front().toStdString();
    EXPECT_EQ(form.FileLabel->text(), c.path);
    // A raw file's size is shown in hexadecimal, 100 B for 256 bytes, while an image's byte count
    // is decimal.
    EXPECT_TRUE(form.AboutFileLabel->text().startsWith(c.about)) << form.AboutFileLabel->text().toStdString();
    EXPECT_EQ(form.LogMemo->toPlainText(), c.logged);
    // The case's name decides whether the box is expected: a name must start with "bitstream"
    // exactly when the file's content is one. The raw file named .bit must not show it.
    EXPECT_EQ(form.BitstreamDataCheck->isVisibleTo(&form), QString(c.what).startsWith("bitstream"));
    if (c.dataOnly) form.BitstreamDataCheck->setChecked(true);
    if (c.offsets) {
      // The file edits and Flash End only tell where an image lies: typing
      // there does nothing.
      for (int k = 0; k < 4; ++k) {
        QLineEdit* edit = std::array{form.FileStartEdit, form.FileEndEdit, form.FlashStartEdit, form.FlashEndEdit}[k];
        // setText also changes a read-only edit, so the check is needed to act as a user would.
        // The comparison below then proves that such an edit already shows the right value: after
        // 3FF80 is typed as Flash Start, Flash End must read 4007F by itself.
        if (!edit->isReadOnly()) edit->setText((*c.offsets)[k]);
        EXPECT_EQ(edit->text(), (*c.offsets)[k]) << k;
      }
    }
    ASSERT_TRUE(form.UploadButton->isEnabled()) << form.OffsetLengthsLabel->text().toStdString();
    // Drops the calls made while the window was created and the file opened, so that only the
    // upload is decoded.
    board.calls.clear();
    form.UploadButtonClick();
    ASSERT_TRUE(errors.shown.empty()) << errors.shown.front().toStdString();
    const Traffic traffic = decode(board.calls);
    // Compared inside EXPECT_TRUE so that a failure prints a count and not hundreds of map
    // entries.
    EXPECT_TRUE(traffic.programmed == c.programmed) << "programmed " << traffic.programmed.size() << " bytes";
    EXPECT_EQ(traffic.commands, sectorErases(c.sectors));
  }
}

// The raw file's log and traffic are the described ones, call for call, also
// when the window read an image before.
TEST_F(WindowImagesTest, ARawFileAfterAnImageUploadsAsDescribed) {
  const Bytes small = noise(0x20, 5);
  fakes::RecordingBoard board;
  board.highest = 0;
  board.boards[0] = {0, "Test Board", DeviceId};
  gui::TMainForm form(board, false);
  // Offsets typed before any file is opened: 0x20 bytes to 1FFF0..2000F, across the border of
  // sectors 1 and 2. The image replaces them with its own address, and the raw file opened next
  // must bring them back.
  form.FileEndEdit->setText("1F");
  form.FlashStartEdit->setText("1FFF0");
  form.FlashEndEdit->setText("2000F");
  answer = objcopy("first.hex", "ihex", small, 0x40000);
  form.OpenButtonClick();
  EXPECT_EQ(form.FlashStartEdit->text(), "40000");
  answer = write("raw.bin", small);
  form.OpenButtonClick();
  EXPECT_EQ(form.FlashStartEdit->text(), "1FFF0") << "the typed offsets come back";
  EXPECT_FALSE(form.FileEndEdit->isReadOnly());
  ASSERT_TRUE(form.UploadButton->isEnabled());
  board.calls.clear();
  form.UploadButtonClick();

  // The same upload made directly with the board functions. Whole call lists are compared, so
  // reading the device id, erasing and programming must stay in this order, and the id has to be
  // read even though its value is known.
  fakes::RecordingBoard reference;
  reference.boards[0] = {0, "Test Board", DeviceId};
  const board::FlashLink link{reference, 0, platform::clock()};
  const uint32_t unlock = board::unlockWord(board::readDeviceId(link));
  board::eraseSectors(link, unlock, 1, 2);
  board::programRange(link, 0x1FFF0, small, true, 0);
  EXPECT_EQ(board.calls, reference.calls);
  const QStringList lines = form.LogMemo->toPlainText().split('\n');
  ASSERT_EQ(lines.size(), 5) << form.LogMemo->toPlainText().toStdString();
  EXPECT_EQ(lines[0], "Erasing sector 1…");
  EXPECT_EQ(lines[1], "Erasing sector 2…");
  EXPECT_EQ(lines[2], "Writing bytes from 00000..0001F to 1FFF0..2000F…");
}

TEST_F(WindowImagesTest, ABrokenImageOrOneOutsideTheFlashIsRefusedAtOpenByFileAndLine) {
  const Bytes small = noise(0x40, 6);
  const QString good = objcopy("good.hex", "ihex", small, 0x20100);
  QFile file(good);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  QByteArray text = file.readAll();
  // The second record's last checksum digit, changed.
  const qsizetype lineEnd = text.indexOf('\n', text.indexOf('\n') + 1) - 2;
  // The position is two before the second line feed: objcopy ends lines with CR LF, so the
  // carriage return lies between it and the last digit. The replacement always differs from the
  // digit it replaces, so the checksum is sure to be wrong.
  text[lineEnd] = text[lineEnd] == '0' ? '1' : '0';
  const QString broken = write("broken.hex", Bytes(text.begin(), text.end()));
  // 0x40 bytes from 7FFF0 run to 8002F, across the 64 KB border at 80000.
  const QString outside = objcopy("outside.hex", "ihex", small, 0x7FFF0);

  // The broken file must be reported with its exact line; for the other one only the file name and
  // the presence of a line are checked.
  for (const auto& [path, part] : {std::pair{broken, QString("broken.hex line 2: bad checksum")},
                                   std::pair{outside, QString("outside.hex line ")}}) {
    SCOPED_TRACE(part.toStdString());
    fakes::RecordingBoard board;
    board.highest = 0;
    board.boards[0] = {0, "Test Board", DeviceId};
    gui::TMainForm form(board, false);
    board.calls.clear();
    answer = path;
    // The fixture's error list is shared by both rounds, and each must add exactly one entry.
    errors.shown.clear();
    // The handler is called directly and not through the button, so guarded is put round it here
    // for the failure to end up in errors.shown.
    gui::guarded([&] { form.OpenButtonClick(); });
    ASSERT_EQ(errors.shown.size(), 1u);
    EXPECT_TRUE(errors.shown[0].contains(part)) << errors.shown[0].toStdString();
    EXPECT_TRUE(form.FileLabel->text().isEmpty());
    EXPECT_EQ(form.AboutFileLabel->text(), "(None Loaded)");
    EXPECT_FALSE(form.UploadButton->isEnabled());
    // The file must be refused before the board is touched at all.
    EXPECT_TRUE(board.calls.empty());
  }
}

// With Keep the rest, the write engine programs the segments and puts back
// everything else, the gap and the rest of each sector.
TEST_F(WindowImagesTest, AGappedImageWithKeepTheRestChangesOnlyItsOwnBytes) {
  fakes::SimulatedBoard board;
  // Noise over the whole flash makes a byte that was erased and not put back, or put back in the
  // wrong place, visible in the final comparison.
  const Bytes before = noise(board::FlashSize, 7);
  board::programRange({board, 0, platform::clock()}, 0, before, false, 0);
  const Bytes low = noise(0x20, 8), high = noise(0x10, 9);
  // The first data record starts at 1FFF0 and is 0x20 bytes long, so it crosses into sector 2 in
  // the middle of a record. The bytes past FFFF must go on at 20000 and not wrap round to 10000.
  const std::string gapped = hexRecord(4, 0, {0x00, 0x01}) + hexRecord(0, 0xFFF0, low) + hexRecord(4, 0, {0x00, 0x03}) +
                             hexRecord(0, 0x0000, high) + hexRecord(1, 0, {});
  answer = write("gap.hex", gapped);
  gui::TMainForm form(board, false);
  form.OpenButtonClick();
  form.KeepRestCheck->setChecked(true);
  ASSERT_TRUE(form.UploadButton->isEnabled());
  form.UploadButton->click();
  ASSERT_TRUE(errors.shown.empty()) << errors.shown.front().toStdString();
  Bytes expected = before;
  std::copy(low.begin(), low.end(), expected.begin() + 0x1FFF0);
  std::copy(high.begin(), high.end(), expected.begin() + 0x30000);
  const std::span<const uint8_t> flash = board.sim().flash(0);
  EXPECT_TRUE(Bytes(flash.begin(), flash.end()) == expected);
  // The backup holds what the segments' addresses held, one after the other.
  const QStringList backups = QDir(dir.path()).entryList({"*.bak"}, QDir::Files);
  // The backup is written to the current folder, which is the test's own, so exactly one may be
  // there.
  ASSERT_EQ(backups.size(), 1);
  QFile backup(dir.filePath(backups[0]));
  ASSERT_TRUE(backup.open(QIODevice::ReadOnly));
  const QByteArray held = backup.readAll();
  // 0x20 bytes from 1FFF0 followed by 0x10 from 30000: the backup is 0x30 bytes long and contains
  // neither the gap nor any addresses.
  Bytes wanted(before.begin() + 0x1FFF0, before.begin() + 0x20010);
  wanted.insert(wanted.end(), before.begin() + 0x30000, before.begin() + 0x30010);
  EXPECT_TRUE(Bytes(held.begin(), held.end()) == wanted);
}

TEST_F(WindowImagesTest, ADownloadToAHexFileReadsBackEqualThroughTheCoresReader) {
  fakes::SimulatedBoard board;
  const Bytes bytes = noise(0x100, 10);
  board::programRange({board, 0, platform::clock()}, 0x20100, bytes, false, 0);
  gui::TMainForm form(board, false);
  form.FlashStartEdit->setText("20100");
  form.FlashEndEdit->setText("201FF");
  QStringList offered;
  // Replaces the fixture's script for this test, to record the filters the save dialog offers as
  // well as to name the file.
  gui::FileDialog::setScript([&](const gui::FileDialog& d) -> std::optional<QString> {
    offered = d.typeFilters;
    return dir.filePath("back.hex");
  });
  form.DownloadButtonClick();
  EXPECT_TRUE(offered.contains("Intel HEX (*.hex *.mcs *.ihex)")) << offered.join(';').toStdString();
  EXPECT_TRUE(offered.filter("S-record (").size() == 1) << offered.join(';').toStdString();
  EXPECT_TRUE(form.LogMemo->toPlainText().endsWith("Data saved to " + dir.filePath("back.hex") + " as Intel HEX."));
  const flash::ImageFile read = flash::readImageFile(dir.filePath("back.hex").toStdString());
  EXPECT_EQ(read.image.format, flash::ImageFormat::IntelHex);
  ASSERT_EQ(read.image.segments.size(), 1u);
  // Comparing the segment checks the address as well as the data: the file must carry 20100, where
  // the bytes were read, and not start at 0.
  EXPECT_EQ(read.image.segments[0], flash::Segment(0x20100, bytes));
}

// A recording board that clicks Stop, from the board thread, at one call.
class StoppingBoard : public fakes::RecordingBoard {
 public:
  // Emptied at the first match, so Stop is clicked at most once for each value set.
  std::optional<BoardCall> stopAt;
  // Not owned. It must be set before stopAt can match, since the click is queued to this window's
  // thread.
  gui::TMainForm* form = nullptr;
  uint32_t out32(board::BoardIndex b, uint32_t offset, uint32_t value) override {
    // The base class records the call first; the comparison below looks at the last recorded call,
    // so Stop comes after the chosen write has been made.
    const uint32_t result = RecordingBoard::out32(b, offset, value);
    if (stopAt && calls.back() == *stopAt) {
      stopAt.reset();
      std::promise<void> done;
      QMetaObject::invokeMethod(
          form,
          [&] {
            form->JobPanel1->StopButton->click();
            done.set_value();
          },
          Qt::QueuedConnection);
      // Holds the board thread until the click has been handled, so no further write slips in
      // before the stop request. It also keeps done alive for the queued step. The window's thread
      // must be running its event loop meanwhile, or this wait never ends.
      done.get_future().wait();
    }
    return result;
  }
};

// Stopped, the log says what each sector the image touches holds; the
// sectors in its gap are not named, they were never touched.
TEST_F(WindowImagesTest, AStoppedImageUploadSaysWhatEachOfItsSectorsHolds) {
  const Bytes low = noise(0x10, 11), high = noise(0x10, 12);
  const std::string gapped = hexRecord(4, 0, {0x00, 0x00}) + hexRecord(0, 0xFFF8, Bytes(low.begin(), low.begin() + 8)) +
                             hexRecord(4, 0, {0x00, 0x01}) + hexRecord(0, 0x0000, Bytes(low.begin() + 8, low.end())) +
                             hexRecord(4, 0, {0x00, 0x05}) + hexRecord(0, 0x0000, high) + hexRecord(1, 0, {});
  answer = write("gap.hex", gapped);
  const struct {
    const char* what;
    // The write after which Stop is clicked. The sector 1 erase sent at that moment counts as done
    // in the log. While programming, the logged address is one above that of the chosen write:
    // 10002 gives 10003, and 50003 gives 50004. Sector 5 is already erased in the second case,
    // because all erases come before the programming.
    BoardCall at;
    QString logged;
  } cases[] = {
      {"while erasing", fakes::out(0, 0x78, board::commandWord(1)),
       "Stopped: sectors 0\u20131 erased, sector 5 unchanged"},
      {"in the first segment", fakes::out(0, 0x70, 0x10002 | ProgramBit),
       "Stopped: sector 0 written, sector 1 written up to 10003, sector 5 erased"},
      {"in the second segment", fakes::out(0, 0x70, 0x50003 | ProgramBit),
       "Stopped: sectors 0\u20131 written, sector 5 written up to 50004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StoppingBoard board;
    board.highest = 0;
    board.boards[0] = {0, "Test Board", DeviceId};
    gui::TMainForm form(board, false);
    // The window is declared after the board and so is destroyed first; the board uses this
    // pointer only during calls made while the upload runs.
    board.form = &form;
    form.OpenButtonClick();
    ASSERT_TRUE(form.UploadButton->isEnabled());
    // Set after Open, so that only a call of the upload can match.
    board.stopAt = c.at;
    form.UploadButtonClick();
    ASSERT_TRUE(errors.shown.empty()) << errors.shown.front().toStdString();
    // Only the last line is compared; the lines before it report the progress up to the stop.
    EXPECT_EQ(form.LogMemo->toPlainText().split('\n').back(), c.logged) << form.LogMemo->toPlainText().toStdString();
    EXPECT_TRUE(QDir(dir.path()).entryList({"*.bak"}, QDir::Files).isEmpty()) << "a stopped upload saves no backup";
  }
}

}  // namespace
