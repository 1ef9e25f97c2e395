// A raw file range and an image of one segment, the same bytes at the same
// place, upload alike: the same board calls and sleeps in the same order,
// the same log apart from the lines that name what was loaded, the same
// backup, error box and stop line.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QTemporaryDir>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "board/FlashProtocol.h"
#include "fakes/RecordingBoard.h"
#include "fakes/Scoped.h"
#include "fakes/ScriptedClock.h"
#include "gui/FileDialogs.h"
#include "gui/JobRunner.h"
#include "gui/MainForm.h"
#include "platform/Clock.h"

namespace {

using Bytes = std::vector<uint8_t>;
using fakes::BoardCall;

constexpr uint32_t DeviceId = 0x00C0FFEE;
constexpr uint32_t ProgramBit = 0x80000000u;
// 32 bytes across the border of sectors 1 and 2.
constexpr uint32_t Start = 0x1FFF0;
constexpr std::size_t Count = 0x20;

// One Intel HEX record as text.
std::string hexRecord(uint8_t type, uint16_t address, const Bytes& data) {
  Bytes record{static_cast<uint8_t>(data.size()), static_cast<uint8_t>(address >> 8),
               static_cast<uint8_t>(address & 0xFF), type};
  record.insert(record.end(), data.begin(), data.end());
  uint8_t sum = 0;
  for (const uint8_t b : record) sum = static_cast<uint8_t>(sum + b);
  record.push_back(static_cast<uint8_t>(-sum));
  std::string text = ":";
  static const char* digits = "0123456789ABCDEF";
  for (const uint8_t b : record) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text + "\r\n";
}

// The bytes at Start as Intel HEX: two records, one each side of the 64 KiB
// border, which the reader joins into one segment.
std::string hexAtStart(const Bytes& bytes) {
  const auto half = static_cast<std::ptrdiff_t>(bytes.size() / 2);
  return hexRecord(4, 0, {0x00, 0x01}) + hexRecord(0, 0xFFF0, Bytes(bytes.begin(), bytes.begin() + half)) +
         hexRecord(4, 0, {0x00, 0x02}) + hexRecord(0, 0x0000, Bytes(bytes.begin() + half, bytes.end())) +
         hexRecord(1, 0, {});
}

// A recording board that also notes each sleep in the trace, and clicks
// Stop, from the board thread, at one call.
class StoppingBoard : public fakes::RecordingBoard {
 public:
  std::optional<BoardCall> stopAt;
  gui::TMainForm* form = nullptr;
  uint32_t out32(board::BoardIndex b, uint32_t offset, uint32_t value) override {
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
      done.get_future().wait();
    }
    return result;
  }
};

// Sleeps enter the board's trace as a call of their own (board -1, the
// milliseconds as value), so their place between the commands is compared.
struct SleepingClock : fakes::ScriptedClock {
  fakes::RecordingBoard* board = nullptr;
  void sleepMs(uint32_t milliseconds) override {
    if (board != nullptr) board->calls.push_back({BoardCall::HighestIndex, -1, 0, milliseconds});
    ScriptedClock::sleepMs(milliseconds);
  }
};

struct UploadRun {
  std::vector<BoardCall> calls;
  QStringList log;
  std::vector<QString> errors;
  Bytes backup;
  bool backupSaved = false;
};

class RawAndImageUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    previousDir = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    state.emplace(std::initializer_list<std::pair<const char*, const char*>>{
        {"XDG_STATE_HOME", dir.filePath("state").toUtf8().constData()}});
    gui::FileDialog::setScript([this](const gui::FileDialog&) -> std::optional<QString> { return answer; });
    clock.step = 1000;
    scopedClock.emplace(clock);
  }
  void TearDown() override {
    scopedClock.reset();
    gui::FileDialog::setScript({});
    QDir::setCurrent(previousDir);
  }

  QString write(const QString& name, const Bytes& bytes) {
    QFile file(dir.filePath(name));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
    return file.fileName();
  }

  struct Settings {
    bool preRead;
    bool verify;
    bool chip;
    std::optional<BoardCall> stopAt;
  };

  // Opens `path`, sets the offsets for a raw file, uploads and takes what
  // the upload did; the backup is removed, so the next run's gets the same
  // name.
  UploadRun upload(const QString& path, bool raw, const Settings& settings) {
    StoppingBoard board;
    board.highest = 0;
    board.boards[0] = {0, "Test Board", DeviceId};
    clock.board = &board;
    UploadRun run;
    {
      gui::TMainForm form(board, false);
      board.form = &form;
      form.PreReadCheck->setChecked(settings.preRead);
      form.VerifyCheck->setChecked(settings.verify);
      (settings.chip ? form.EraseTechniqueItem1 : form.EraseTechniqueItem0)->setChecked(true);
      answer = path;
      form.OpenButtonClick();
      if (raw) {
        form.FileStartEdit->setText("0");
        form.FileEndEdit->setText("1F");
        form.FlashStartEdit->setText("1FFF0");
        form.FlashEndEdit->setText("2000F");
      }
      EXPECT_EQ(form.ImageMode(), !raw);
      EXPECT_TRUE(form.UploadButton->isEnabled()) << form.OffsetLengthsLabel->text().toStdString();
      board.calls.clear();
      errors.shown.clear();
      board.stopAt = settings.stopAt;
      form.UploadButton->click();
      run.log = form.LogMemo->toPlainText().split('\n');
    }
    clock.board = nullptr;
    run.calls = board.calls;
    run.errors = errors.shown;
    const QStringList backups = QDir(dir.path()).entryList({"*.bak"}, QDir::Files);
    EXPECT_LE(backups.size(), 1);
    if (!backups.isEmpty()) {
      QFile file(dir.filePath(backups[0]));
      EXPECT_TRUE(file.open(QIODevice::ReadOnly));
      const QByteArray held = file.readAll();
      run.backup = Bytes(held.begin(), held.end());
      run.backupSaved = true;
      file.remove();
    }
    return run;
  }

  QTemporaryDir dir;
  QString previousDir;
  std::optional<QString> answer;
  std::optional<fakes::ScopedEnvironment> state;
  SleepingClock clock;
  std::optional<platform::ScopedClock> scopedClock;
  fakes::RecordedErrors errors;
};

TEST_F(RawAndImageUploadTest, ARawRangeAndAnImageOfOneSegmentSendTheSameCallsAndSayTheSame) {
  // The recording board reads back each address's low byte: these bytes
  // verify, random ones do not.
  Bytes readBack(Count);
  for (std::size_t i = 0; i < Count; ++i) readBack[i] = static_cast<uint8_t>((Start + i) & 0xFF);
  Bytes random(Count);
  std::mt19937 generator(33);
  for (uint8_t& b : random) b = static_cast<uint8_t>(generator() >> 24);

  const auto program = [](uint32_t address) { return fakes::out(0, 0x70, address | ProgramBit); };
  const auto select = [](uint32_t address) { return fakes::out(0, 0x70, address); };
  const struct Case {
    const char* what;
    const Bytes& bytes;
    Settings settings;
    const char* lastLine;  // how the log ends, or its start
  } cases[] = {
      {"sector erase", random, {false, false, false, {}}, "Backup saved to "},
      {"sector erase, pre-read, verify", readBack, {true, true, false, {}}, "Verified "},
      {"chip erase, pre-read", random, {true, false, true, {}}, "Backup saved to "},
      {"chip erase, verify", readBack, {false, true, true, {}}, "Verified "},
      {"a verify that fails", random, {false, true, false, {}}, "Verify failed"},
      {"stopped between the sectors' erases",
       random,
       {true, true, false, fakes::out(0, 0x78, board::commandWord(1))},
       "Stopped: "},
      {"stopped while programming", random, {true, false, false, program(Start + 0x12)}, "Stopped: "},
      {"stopped while programming after the chip erase", random, {false, true, true, program(Start + 3)}, "Stopped: "},
      {"stopped while verifying", readBack, {false, true, true, select(Start + 0x11)}, "Stopped while verifying"},
  };
  const auto hexFile = [&](const QString& name, const Bytes& bytes) {
    const std::string text = hexAtStart(bytes);
    return write(name, Bytes(text.begin(), text.end()));
  };
  const QString rawFiles[] = {write("random.bin", random), write("readback.bin", readBack)};
  const QString imageFiles[] = {hexFile("random.hex", random), hexFile("readback.hex", readBack)};

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool readsBack = &c.bytes == &readBack;
    const UploadRun raw = upload(rawFiles[readsBack], true, c.settings);
    const UploadRun image = upload(imageFiles[readsBack], false, c.settings);

    ASSERT_GT(raw.calls.size(), 3u);
    EXPECT_EQ(raw.calls, image.calls);
    EXPECT_EQ(raw.errors, image.errors);
    EXPECT_EQ(raw.backupSaved, image.backupSaved);
    EXPECT_EQ(raw.backup, image.backup);
    EXPECT_EQ(raw.backupSaved, !c.settings.stopAt || QString(c.lastLine).startsWith("Stopped while verifying"));

    // The lines that name what was loaded are the only ones that differ.
    ASSERT_GE(image.log.size(), 1);
    EXPECT_EQ(image.log.front(),
              QFileInfo(imageFiles[readsBack]).fileName() + ": Intel HEX, 1 segment, 1FFF0..2000F, 32 bytes");
    QStringList expected = raw.log;
    expected.prepend(image.log.front());
    expected.replaceInStrings("Writing bytes from 00000..0001F to 1FFF0..2000F…", "Writing 32 bytes to 1FFF0..2000F…");
    EXPECT_EQ(image.log, expected) << "raw:\n"
                                   << raw.log.join('\n').toStdString() << "\nimage:\n"
                                   << image.log.join('\n').toStdString();
    EXPECT_TRUE(raw.log.back().startsWith(c.lastLine)) << raw.log.join('\n').toStdString();
  }
}

}  // namespace
