// The main window's upload and download, entered through the error guard as
// the buttons do, against a recording board, the in-process simulator and the
// simulated board library.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "board/BoardLibrary.h"
#include "board/FlashOperations.h"
#include "board/FlashProtocol.h"
#include "board/Ticks.h"
#include "fakes/RecordingBoard.h"
#include "fakes/Scoped.h"
#include "fakes/ScriptedClock.h"
#include "fakes/SimulatedBoard.h"
#include "flash/ImageFile.h"
#include "gui/ErrorBox.h"
#include "gui/FileDialogs.h"
#include "gui/MainForm.h"
#include "platform/Clock.h"
#include "platform/TextForms.h"

namespace {

using fakes::BoardCall;
using fakes::deviceId;
using fakes::in;
using fakes::out;
using gui::TMainForm;
using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

constexpr uint32_t TestDeviceId = 0x00C0FFEE;
constexpr uint32_t TestUnlock = 0x4B1DFFEE;  // only the ID's low half reaches the unlock word

// The scripted clock's local time as a backup name.
const std::string BackupName = "20261216 111530.bak";

Bytes randomBytes(size_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  Bytes bytes(count);
  // Takes the top byte of each 32-bit draw. The same seed gives the same bytes everywhere, as the
  // standard fixes this generator's output.
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(generator() >> 24);
  return bytes;
}

Bytes readFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    // A function that returns a value can't use the ASSERT macros, so the failure is recorded and
    // an empty result handed back.
    ADD_FAILURE() << "cannot read " << path.toStdString();
    return {};
  }
  const QByteArray data = file.readAll();
  return Bytes(data.begin(), data.end());
}

// The register calls of one byte of an upload: the optional read, then the
// program cycle.
void appendUploadByte(std::vector<BoardCall>& trace, uint32_t address, uint8_t value, bool preRead) {
  if (preRead) {
    // An address word without the top bit selects the byte for the read that follows it.
    trace.push_back(out(0, 0x70, address));
    trace.push_back(in(0, 0x74));
  }
  trace.push_back(out(0, 0x74, value));
  // The value has to be in the data register before this word, whose top bit marks a program
  // cycle: address 0x20000 goes out as 0x80020000.
  trace.push_back(out(0, 0x70, address | 0x80000000u));
}

// Long traces compare without printing all of them.
void expectSameCalls(const std::vector<BoardCall>& actual, const std::vector<BoardCall>& expected) {
  // Only the shared length is compared element by element. A trace that stops early or runs on is
  // caught by the size check at the end.
  const size_t common = std::min(actual.size(), expected.size());
  for (size_t i = 0; i < common; ++i) {
    if (!(actual[i] == expected[i])) {
      ADD_FAILURE() << "call " << i << " is " << actual[i] << ", expected " << expected[i];
      // One report is enough, as a single missing call shifts all the calls after it.
      return;
    }
  }
  EXPECT_EQ(actual.size(), expected.size());
}

// Where bytes first differ, for a readable failure on 64 KiB.
std::string firstDifference(const Bytes& actual, const Bytes& expected) {
  // The sizes come first because std::mismatch is given no end for the expected bytes and would
  // read past a shorter vector.
  if (actual.size() != expected.size()) {
    return "sizes " + std::to_string(actual.size()) + " and " + std::to_string(expected.size());
  }
  const auto [a, e] = std::mismatch(actual.begin(), actual.end(), expected.begin());
  if (a == actual.end()) return "none";
  return "at " + std::to_string(a - actual.begin()) + ": " + std::to_string(*a) + " instead of " + std::to_string(*e);
}

// Notes how many board calls came before each sleep, so a trace shows where
// the erase waits fall.
struct TracingClock : fakes::ScriptedClock {
  // While this is null, sleeps are passed on without being noted.
  const fakes::RecordingBoard* board = nullptr;
  std::vector<size_t> callsBeforeSleep;
  void sleepMs(uint32_t milliseconds) override {
    if (board != nullptr) callsBeforeSleep.push_back(board->calls.size());
    // The base class still has to see the sleep, since the tests also read its list of sleeps.
    ScriptedClock::sleepMs(milliseconds);
  }
};

// Surrounds a window with replacements for what it reaches outside itself: current folder, error
// box, file dialogs and clock. A test queues dialog answers, works the form through the helpers,
// then inspects errors_, dialogs_, the log, board_.calls and the files in dir_. What SetUp puts in
// place process-wide is put back in TearDown, so the next test starts from the same state.
class UploadDownloadTest : public ::testing::Test {
 protected:
  // A snapshot of what a dialog proposed when it opened, taken before the scripted answer is
  // given.
  struct Dialog {
    gui::FileDialog::Kind kind;
    QString fileName;
    QString initialDir;
    QStringList typeFilters;
  };

  void SetUp() override {
    // A fatal failure here skips the test body, which would otherwise write its backups into the
    // real current folder.
    ASSERT_TRUE(dir_.isValid());
    previousDir_ = QDir::currentPath();
    // Backups are written to the current folder.
    ASSERT_TRUE(QDir::setCurrent(dir_.path()));
    // Errors raised inside gui::guarded end up here as text and not in a box that would wait for a
    // click. The lambda holds this fixture's pointer, so it must be taken out before the fixture
    // is destroyed.
    previousPresenter_ =
        gui::setErrorPresenter([this](const QString&, const QString& text) { errors_.push_back(text.toStdString()); });
    gui::FileDialog::setScript([this](const gui::FileDialog& d) -> std::optional<QString> {
      dialogs_.push_back({d.kind(), d.fileName, d.initialDir, d.typeFilters});
      // A dialog that no test step planned is a failure. It is then answered as cancelled, so the
      // code under test can still return.
      if (answers_.empty()) {
        ADD_FAILURE() << "unexpected dialog " << d.title().toStdString();
        return std::nullopt;
      }
      // Copied before the erase, which destroys the element. nullopt stands for the cancel button.
      const std::optional<QString> answer = answers_.front();
      answers_.erase(answers_.begin());
      return answer;
    });
    // One microsecond per counter read at 1 GHz: a 16 µs wait takes 17 reads.
    clock_.step = 1000;
    // Lets the clock note how far the call trace had come at each sleep.
    clock_.board = &board_;
    // From here until the reset, platform::clock() is the scripted clock, so the form must be
    // built after this point to run without real waits.
    scopedClock_.emplace(clock_);
    // The highest valid index, so one board, at index 0. A value of -1 means there is none.
    board_.highest = 0;
    board_.boards[0] = {0, "Test Board", TestDeviceId};
  }

  void TearDown() override {
    // Undoes the clock while clock_ still exists.
    scopedClock_.reset();
    // The script captures this fixture, and a later dialog would otherwise call into a destroyed
    // object.
    gui::FileDialog::setScript({});
    gui::setErrorPresenter(previousPresenter_);
    // Leaves the temporary folder before dir_ deletes it, and also brings tests that removed their
    // current folder back to one that exists.
    QDir::setCurrent(previousDir_);
  }

  QString path(const QString& name) const { return dir_.filePath(name); }

  QString writeFile(const QString& name, const Bytes& bytes) const {
    QFile file(path(name));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
    // The name includes the folder. The file is closed, and so flushed, when it goes out of scope
    // on return.
    return file.fileName();
  }

  // Loads the bytes as the open button does.
  void load(TMainForm& form, const Bytes& bytes) {
    // The answer must be queued before the click, as the dialog asks for it while OpenButtonClick
    // runs.
    answers_.push_back(writeFile("image.bit", bytes));
    gui::guarded([&] { form.OpenButtonClick(); });
    // Catches a failed load here; otherwise it would show up later as a puzzling upload failure.
    EXPECT_EQ(form.FData.size(), bytes.size());
  }

  // The texts are hex without a prefix, and both ends are inclusive: 0 to 1FFFF is 0x20000 bytes.
  static void setRanges(TMainForm& form, const char* fileStart, const char* fileEnd, const char* flashStart,
                        const char* flashEnd) {
    form.FileStartEdit->setText(fileStart);
    form.FileEndEdit->setText(fileEnd);
    form.FlashStartEdit->setText(flashStart);
    form.FlashEndEdit->setText(flashEnd);
  }

  static Lines logLines(const TMainForm& form) {
    const QString text = form.LogMemo->toPlainText();
    Lines lines;
    // Splitting an empty text would give one empty line, which would make an empty log look
    // written.
    if (text.isEmpty()) return lines;
    for (const QString& line : text.split('\n')) lines.push_back(line.toStdString());
    return lines;
  }

  static void upload(TMainForm& form) {
    // The guard turns a thrown error into an entry in errors_, the same way a click does.
    gui::guarded([&] { form.UploadButtonClick(); });
  }
  static void download(TMainForm& form) {
    gui::guarded([&] { form.DownloadButtonClick(); });
  }

  std::string completeLine(const char* what) const {
    // Built from the scripted local time and the current default locale, as the window's own line
    // is, so the whole text can be compared.
    return std::string(what) + " complete at " + platform::dateTimeText(clock_.local).toStdString() + ".";
  }

  QTemporaryDir dir_;
  QString previousDir_;
  gui::ErrorPresenter previousPresenter_;
  Lines errors_;
  std::vector<Dialog> dialogs_;
  // Answers are taken from the front, one per dialog, in the order the test expects them.
  std::vector<std::optional<QString>> answers_;
  fakes::RecordingBoard board_;
  TracingClock clock_;
  // Declared after clock_ so that it is destroyed first and never outlives the clock it installed.
  std::optional<platform::ScopedClock> scopedClock_;
};

// --- upload ----------------------------------------------------------------------

TEST_F(UploadDownloadTest, SectorEraseUploadTrace) {
  // 0x20000 bytes fill two sectors of 64 KiB, so the range 20000 to 3FFFF is exactly sectors 2 and
  // 3.
  const Bytes data = randomBytes(0x20000, 1);
  TMainForm form(board_, false);
  load(form, data);
  setRanges(form, "0", "1FFFF", "20000", "3FFFF");
  ASSERT_TRUE(form.UploadButton->isEnabled());
  ASSERT_TRUE(form.PreReadCheck->isChecked());
  // Must be gone from the log afterwards: an upload that passes its checks starts a fresh log.
  form.Log("left from before");
  // Drops the calls the window made while it was built, so the trace holds only the upload.
  board_.calls.clear();

  upload(form);

  EXPECT_EQ(errors_, Lines{});
  EXPECT_EQ(logLines(form),
            (Lines{"Erasing sector 2…", "Erasing sector 3…", "Writing bytes from 00000..1FFFF to 20000..3FFFF…",
                   completeLine("Write"), "Backup saved to " + BackupName + "."}));
  // The device ID is read once, but the unlock word is sent again before each command. The
  // command's last digit is the sector, here 2 and then 3.
  std::vector<BoardCall> expected{deviceId(0), out(0, 0x78, TestUnlock), out(0, 0x78, 0xE7A5E002),
                                  out(0, 0x78, TestUnlock), out(0, 0x78, 0xE7A5E003)};
  for (uint32_t i = 0; i < data.size(); ++i) appendUploadByte(expected, 0x20000 + i, data[i], true);
  expectSameCalls(board_.calls, expected);
  EXPECT_EQ(clock_.sleeps, (std::vector<uint32_t>{2000, 2000}));
  // The ID, unlock and command make three calls before the first sleep, and the next unlock and
  // command bring it to five.
  EXPECT_EQ(clock_.callsBeforeSleep, (std::vector<size_t>{3, 5})) << "each sleep follows its command word";

  // The recording board answers each read with the address's low byte.
  Bytes backup(data.size());
  for (size_t i = 0; i < backup.size(); ++i) backup[i] = static_cast<uint8_t>((0x20000 + i) & 0xFF);
  EXPECT_EQ(readFile(path(QString::fromStdString(BackupName))), backup);
}

struct EraseCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  std::string name;
  // 0 picks the erase by sector, 1 the erase of the whole chip.
  int technique;
  const char* fileEnd;
  const char* flashStart;
  const char* flashEnd;
  // The erase lines alone; the three lines that follow them are checked apart.
  Lines logBeforeWriting;
  // Without the unlock words, which the test puts before each one itself.
  std::vector<uint32_t> commandWords;
  std::vector<uint32_t> sleeps;
  std::string writingLine;
};

// GoogleTest finds this overload and prints the name where it would otherwise dump the struct's
// bytes.
void PrintTo(const EraseCase& c, std::ostream* os) { *os << c.name; }

class UploadEraseTest : public UploadDownloadTest, public ::testing::WithParamInterface<EraseCase> {};

TEST_P(UploadEraseTest, UnlocksOnceAndCommandsEachEraseBeforeWriting) {
  const EraseCase& c = GetParam();
  TMainForm form(board_, false);
  load(form, randomBytes(0x10, 2));
  (c.technique == 0 ? form.EraseTechniqueItem0 : form.EraseTechniqueItem1)->setChecked(true);
  // Without the pre-read the first call after the erases is a data word, which the check on offset
  // 0x74 below relies on.
  form.PreReadCheck->setChecked(false);
  setRanges(form, "0", c.fileEnd, c.flashStart, c.flashEnd);
  ASSERT_TRUE(form.UploadButton->isEnabled());
  board_.calls.clear();

  upload(form);

  EXPECT_EQ(errors_, Lines{});
  Lines lines = logLines(form);
  // Three more lines follow the erases: writing, write complete and backup saved.
  ASSERT_EQ(lines.size(), c.logBeforeWriting.size() + 3);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(c.logBeforeWriting.size())),
            c.logBeforeWriting);
  EXPECT_EQ(lines[c.logBeforeWriting.size()], c.writingLine);

  std::vector<BoardCall> commands{deviceId(0)};
  std::vector<size_t> sleepPositions;
  for (const uint32_t word : c.commandWords) {
    commands.push_back(out(0, 0x78, TestUnlock));
    commands.push_back(out(0, 0x78, word));
    // Each wait must come right after its command: after calls 3 and 5 for two sectors, after 3
    // for one command.
    sleepPositions.push_back(commands.size());
  }
  // Fatal, as the slice and the index below would run past the end of a shorter trace.
  ASSERT_GT(board_.calls.size(), commands.size());
  EXPECT_EQ(
      std::vector<BoardCall>(board_.calls.begin(), board_.calls.begin() + static_cast<std::ptrdiff_t>(commands.size())),
      commands);
  // Erasing several sectors must not read the ID again for each one.
  EXPECT_EQ(std::count(board_.calls.begin(), board_.calls.end(), deviceId(0)), 1);
  EXPECT_EQ(board_.calls[commands.size()].offset, 0x74u) << "writing starts after the last erase";
  EXPECT_EQ(clock_.sleeps, c.sleeps);
  EXPECT_EQ(clock_.callsBeforeSleep, sleepPositions);
}

// Two bytes at FFFF and 10000 touch two sectors and so cost two erases. The chip erase needs a
// single command and one wait, whatever the range is.
INSTANTIATE_TEST_SUITE_P(Techniques, UploadEraseTest,
                         ::testing::Values(EraseCase{"acrossASectorBoundary",
                                                     0,
                                                     "1",
                                                     "FFFF",
                                                     "10000",
                                                     {"Erasing sector 0…", "Erasing sector 1…"},
                                                     {0xE7A5E000, 0xE7A5E001},
                                                     {2000, 2000},
                                                     "Writing bytes from 00000..00001 to 0FFFF..10000…"},
                                           EraseCase{"lastByteOfTheFlash",
                                                     0,
                                                     "0",
                                                     "7FFFF",
                                                     "7FFFF",
                                                     {"Erasing sector 7…"},
                                                     {0xE7A5E007},
                                                     {2000},
                                                     "Writing bytes from 00000..00000 to 7FFFF..7FFFF…"},
                                           EraseCase{"wholeChip",
                                                     1,
                                                     "F",
                                                     "12345",
                                                     "12354",
                                                     {"Erasing…"},
                                                     {0xE7A5E010},
                                                     {600},
                                                     "Writing bytes from 00000..0000F to 12345..12354…"}),
                         [](const auto& info) { return info.param.name; });

class PreReadUploadTest : public UploadDownloadTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PreReadUploadTest, BackupHoldsTheBytesReadOrZeros) {
  const bool preRead = GetParam();
  // The upper bytes are noise that must not reach the backup, which keeps the low byte only. The
  // factor 37 makes the byte differ from the address: 7FFFD reads as 0x91.
  board_.readValue = [](int64_t, uint32_t address) { return 0x5A5A5A00u | ((address * 37) & 0xFF); };
  const Bytes data = randomBytes(8, 3);
  TMainForm form(board_, false);
  load(form, data);
  form.PreReadCheck->setChecked(preRead);
  // File and flash start at different offsets, so a mix-up of the two would show, and the range
  // ends on the flash's last byte.
  setRanges(form, "1", "3", "7FFFD", "7FFFF");
  board_.calls.clear();

  upload(form);

  EXPECT_EQ(errors_, Lines{});
  std::vector<BoardCall> expected{deviceId(0), out(0, 0x78, TestUnlock), out(0, 0x78, 0xE7A5E007)};
  Bytes backup;
  for (uint32_t i = 0; i < 3; ++i) {
    // The file range starts at 1, so data[0] must never be sent.
    appendUploadByte(expected, 0x7FFFD + i, data[1 + i], preRead);
    // Without a pre-read nothing is known of the old content, yet the backup still has the range's
    // full length, filled with zeros.
    backup.push_back(preRead ? static_cast<uint8_t>(((0x7FFFD + i) * 37) & 0xFF) : 0);
  }
  expectSameCalls(board_.calls, expected);
  ASSERT_FALSE(logLines(form).empty());
  EXPECT_EQ(logLines(form).back(), "Backup saved to " + BackupName + ".");
  EXPECT_EQ(readFile(path(QString::fromStdString(BackupName))), backup);
}

INSTANTIATE_TEST_SUITE_P(PreRead, PreReadUploadTest, ::testing::Bool());

// Verify ticked: after the write, the range is read back once with the read
// cycle at the upload's delay; the backup is saved whatever it finds, and
// only then is the outcome shown.
TEST_F(UploadDownloadTest, VerifyReadsTheRangeBackAfterTheWriteThenSavesTheBackup) {
  struct Case {
    const char* name;
    bool preRead;
    // The first byte, 0x11, lies before the range and must neither be written nor compared.
    Bytes data;  // file bytes 1..3 go to 7FFFD..7FFFF
    Lines errors;
  };
  // The recording board reads each address as its low byte: FD, FE, FF.
  const Case cases[] = {
      {"allMatch", true, {0x11, 0xFD, 0xFE, 0xFF}, {}},
      {"twoDiffer",
       false,
       {0x11, 0xFD, 0x00, 0x7F},
       {"Verify failed: 2 bytes differ, the first at flash address 7FFFE: wrote 00, read FE."}},
  };
  {
    // Later starts tick it as the last window left it.
    const TMainForm first(board_, false);
    EXPECT_FALSE(first.VerifyCheck->isChecked()) << "unticked when the window first opens";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripted time gives each row the same backup name, and a file left by the row before
    // would push this one to a numbered name.
    QDir(dir_.path()).remove(QString::fromStdString(BackupName));
    errors_.clear();
    TMainForm form(board_, false);
    load(form, c.data);
    form.PreReadCheck->setChecked(c.preRead);
    // Set in each row, whatever the window restored from the settings of the one before.
    form.VerifyCheck->setChecked(true);
    setRanges(form, "1", "3", "7FFFD", "7FFFF");
    board_.calls.clear();
    // The count below must cover the upload alone.
    clock_.counterReads = 0;

    upload(form);

    EXPECT_EQ(errors_, c.errors);
    // The log ends with the outcome either way, in the error box's words.
    Lines log{"Erasing sector 7…", "Writing bytes from 00001..00003 to 7FFFD..7FFFF…", completeLine("Write"),
              "Backup saved to " + BackupName + "."};
    // A failed verify puts the same sentence in the log and in the box: with FE read for 00 and FF
    // for 7F, two bytes differ and the first one is named.
    log.push_back(c.errors.empty() ? "Verified 3 bytes." : c.errors.front());
    EXPECT_EQ(logLines(form), log);

    std::vector<BoardCall> expected{deviceId(0), out(0, 0x78, TestUnlock), out(0, 0x78, 0xE7A5E007)};
    for (uint32_t i = 0; i < 3; ++i) appendUploadByte(expected, 0x7FFFD + i, c.data[1 + i], c.preRead);
    // The read-back is a pass of its own after the last byte is written, and does not alternate
    // with the writes.
    for (uint32_t i = 0; i < 3; ++i) {
      expected.push_back(out(0, 0x70, 0x7FFFD + i));
      expected.push_back(in(0, 0x74));
    }
    expectSameCalls(board_.calls, expected);
    // 16 µs at one microsecond per counter read: 17 reads per wait, one wait
    // per cycle, the read-back's included.
    const int64_t cycles = (c.preRead ? 6 : 3) + 3;
    // With the pre-read there are three reads, three writes and three read-backs, so 9 cycles and
    // 153 counter reads. Without it there are 6 cycles and 102.
    EXPECT_EQ(clock_.counterReads, 17 * cycles);
    EXPECT_EQ(readFile(path(QString::fromStdString(BackupName))),
              c.preRead ? (Bytes{0xFD, 0xFE, 0xFF}) : (Bytes{0, 0, 0}));
  }
}

// A backup that cannot be saved does not hide what the verify found.
TEST_F(UploadDownloadTest, VerifyOutcomeStillShownWhenTheBackupCannotBeSaved) {
  struct Case {
    const char* name;
    Bytes data;
    Lines log;
    std::string error;
  };
  const Case cases[] = {
      {"matched", {0x41, 0x42}, {"Verified 2 bytes."}, "Cannot create file " + BackupName + "."},
      {"differed",
       {0x41, 0x00},
       {"Verify failed: 1 byte differs, the first at flash address 00042: wrote 00, read 42."},
       "Cannot create file " + BackupName +
           ".\nVerify failed: 1 byte differs, the first at flash address 00042: "
           "wrote 00, read 42."},
  };
  // Creates a folder, enters it and removes it, so the backup's relative name has nowhere to go.
  ASSERT_TRUE(QDir(dir_.path()).mkdir("gone"));
  ASSERT_TRUE(QDir::setCurrent(path("gone")));
  ASSERT_TRUE(QDir(dir_.path()).rmdir("gone"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors_.clear();
    TMainForm form(board_, false);
    load(form, c.data);
    form.VerifyCheck->setChecked(true);
    // The recording board reads these addresses as 41 and 42, so only the second row's 00 differs.
    setRanges(form, "0", "1", "41", "42");

    upload(form);

    // Both problems share one box, the backup's first, joined by a line break. A single entry in
    // errors_ means the user sees one box and not two.
    EXPECT_EQ(errors_, Lines{c.error});
    const Lines lines = logLines(form);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2], completeLine("Write"));
    // The verify outcome comes right after the write's completion, with no line claiming a saved
    // backup in between.
    EXPECT_EQ(Lines(lines.begin() + 3, lines.end()), c.log);
  }
}

TEST_F(UploadDownloadTest, FileOffsetsPastFiveHexDigitsShowInFull) {
  // Two bytes past 0x100000, so that offsets of six digits exist in the file.
  const Bytes data = randomBytes(0x100002, 4);
  TMainForm form(board_, false);
  load(form, data);
  form.PreReadCheck->setChecked(false);
  setRanges(form, "100000", "100001", "7FFFE", "7FFFF");
  ASSERT_TRUE(form.UploadButton->isEnabled());
  board_.calls.clear();

  upload(form);

  EXPECT_EQ(errors_, Lines{});
  const Lines lines = logLines(form);
  ASSERT_EQ(lines.size(), 4u);
  // Five digits are the minimum width: the file offsets grow to six, while the flash addresses
  // keep five.
  EXPECT_EQ(lines[1], "Writing bytes from 100000..100001 to 7FFFE..7FFFF…");
  const std::vector<BoardCall> registers = board_.registerCalls();
  // The device ID is not among the register calls: two for the erase and two per byte make six,
  // which puts the data words at 2 and 4.
  ASSERT_EQ(registers.size(), 6u);
  EXPECT_EQ(registers[2], out(0, 0x74, data[0x100000]));
  EXPECT_EQ(registers[4], out(0, 0x74, data[0x100001]));
}

TEST_F(UploadDownloadTest, ZeroNegativeAndFractionalDelaysAreAccepted) {
  const struct {
    const char* text;
    // At 1 GHz a microsecond is 1000 ticks. A negative delay is stored as it is, and the busy wait
    // treats it as zero.
    int64_t ticks;
  } cases[] = {{"0", 0}, {"-5", -5000}, {"2.5", 2500}, {"16", 16000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    QDir(dir_.path()).remove(QString::fromStdString(BackupName));
    errors_.clear();
    TMainForm form(board_, false);
    load(form, randomBytes(4, 5));
    form.DelayEdit->setText(c.text);
    setRanges(form, "0", "3", "100", "103");
    board_.calls.clear();

    upload(form);

    EXPECT_EQ(errors_, Lines{});
    EXPECT_EQ(form.FDelayTicks, c.ticks);
    // Two calls for the erase, then four per byte with the pre-read on, so 18. The delay has no
    // influence on the calls.
    EXPECT_EQ(board_.registerCalls().size(), 2u + 4 * 4);
    ASSERT_FALSE(logLines(form).empty());
    EXPECT_EQ(logLines(form).back(), "Backup saved to " + BackupName + ".");
  }
}

// The rows fix the order of the checks. The first two also hold a bad delay, yet "abc" is never
// reported, so the button and the device come first. An empty range is found only after the delay
// has been converted, hence 16000 there.
TEST_F(UploadDownloadTest, RefusedUploadsSendNothingAndKeepTheLog) {
  struct Case {
    const char* name;
    std::function<void(TMainForm&)> arrange;
    std::string error;
    int64_t ticksAfter;  // -1: the delay was not converted
  };
  const Case cases[] = {
      {"disabledButton",
       [](TMainForm& f) {
         f.UploadButton->setEnabled(false);
         f.DelayEdit->setText("abc");
       },
       "", -1},
      {"noDevice",
       [](TMainForm& f) {
         f.DeviceCombo->setCurrentIndex(-1);
         f.DelayEdit->setText("abc");
       },
       "No device selected.", -1},
      {"delayNotANumber", [](TMainForm& f) { f.DelayEdit->setText("abc"); },
       "'abc' is not a valid floating point value.", -1},
      {"delayTooLong", [](TMainForm& f) { f.DelayEdit->setText("1e300"); }, "Invalid floating point operation.", -1},
      {"emptyRange",
       [](TMainForm& f) {
         // Both ranges end one below their start, so both lengths are 0 and agree.
         setRanges(f, "10", "F", "5", "4");
         EXPECT_TRUE(f.UploadButton->isEnabled()) << "the offset check passes an empty range";
       },
       "Nothing to upload: the range is empty.", 16000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors_.clear();
    TMainForm form(board_, false);
    load(form, randomBytes(0x20, 6));
    setRanges(form, "0", "1F", "100", "11F");
    ASSERT_TRUE(form.UploadButton->isEnabled());
    c.arrange(form);
    // No row's text converts to -1, so finding it again proves that no delay was stored.
    form.FDelayTicks = -1;
    form.Log("earlier line");
    board_.calls.clear();

    upload(form);

    EXPECT_EQ(errors_, c.error.empty() ? Lines{} : Lines{c.error});
    // The log is cleared only once the checks have passed, so a refusal leaves the previous run's
    // lines readable.
    EXPECT_EQ(logLines(form), Lines{"earlier line"});
    EXPECT_EQ(form.FDelayTicks, c.ticksAfter);
    // Not even the device ID is read before a refusal.
    EXPECT_EQ(board_.calls, std::vector<BoardCall>{});
    EXPECT_EQ(clock_.sleeps, std::vector<uint32_t>{});
    EXPECT_TRUE(QDir(dir_.path()).entryList({"*.bak"}).isEmpty());
  }
}

TEST_F(UploadDownloadTest, BackupNeverReplacesAnOlderOne) {
  // The plain name and the first numbered one are both taken, so the search must go on past -2.
  const QString first = writeFile(QString::fromStdString(BackupName), {'o', 'n', 'e'});
  const QString second = writeFile("20261216 111530-2.bak", {'t', 'w', 'o'});
  TMainForm form(board_, false);
  load(form, randomBytes(2, 7));
  setRanges(form, "0", "1", "41", "42");

  upload(form);
  ASSERT_FALSE(logLines(form).empty());
  EXPECT_EQ(logLines(form).back(), "Backup saved to 20261216 111530-3.bak.");
  // The scripted time gives the same base name again, so the backup just made has to be stepped
  // over too.
  upload(form);
  ASSERT_FALSE(logLines(form).empty());
  EXPECT_EQ(logLines(form).back(), "Backup saved to 20261216 111530-4.bak.");

  EXPECT_EQ(errors_, Lines{});
  EXPECT_EQ(readFile(first), (Bytes{'o', 'n', 'e'}));
  EXPECT_EQ(readFile(second), (Bytes{'t', 'w', 'o'}));
  // The bytes the recording board gives for addresses 41 and 42, so the new backup has its own
  // content and not a copy of an old one.
  EXPECT_EQ(readFile(path("20261216 111530-3.bak")), (Bytes{0x41, 0x42}));
}

// A folder removed while it is the current one refuses new files even to
// root, which no permission bit does.
TEST_F(UploadDownloadTest, BackupThatCannotBeCreatedIsReportedAndNotLoggedAsSaved) {
  ASSERT_TRUE(QDir(dir_.path()).mkdir("gone"));
  ASSERT_TRUE(QDir::setCurrent(path("gone")));
  ASSERT_TRUE(QDir(dir_.path()).rmdir("gone"));
  TMainForm form(board_, false);
  load(form, randomBytes(2, 8));
  setRanges(form, "0", "1", "0", "1");
  board_.calls.clear();

  upload(form);

  EXPECT_EQ(errors_, Lines{"Cannot create file " + BackupName + "."});
  const Lines lines = logLines(form);
  // Erasing, writing and write complete; a "Backup saved" line would make a fourth.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines.back(), completeLine("Write"));
  // Two erase calls plus four per byte, so 10: the upload is finished on the board although its
  // backup failed.
  EXPECT_EQ(board_.registerCalls().size(), 2u + 2 * 4) << "the flash was written before the backup";
}

// ulimit -f 1 during an upload: the flash is written, but a backup that could
// not be written whole is not left behind to pass for one.
TEST_F(UploadDownloadTest, BackupThatCannotBeWrittenWholeIsRemovedAndReported) {
  TMainForm form(board_, false);
  load(form, randomBytes(0x1000, 12));
  setRanges(form, "0", "FFF", "0", "FFF");
  {
    // Limits files to 1024 bytes while the backup needs 4096. The block ends the limit before the
    // checks, and the image was written before it began.
    const fakes::ScopedFileSizeLimit limit(1024);
    upload(form);
  }

  EXPECT_EQ(errors_, Lines{"Cannot write file " + BackupName + ": File too large."});
  const Lines lines = logLines(form);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), completeLine("Write"));
  // A cut-off backup would look like a whole one in the folder, so no file at all must remain.
  EXPECT_TRUE(QDir(dir_.path()).entryList({"*.bak"}).isEmpty());
}

// The simulator with its real timings, paced by the scripted clock: erases
// and waits cost no real time, yet every delay is honoured in simulated time.
TEST_F(UploadDownloadTest, TimedSimulatorOnTheScriptedClockRoundTrips) {
  fakes::SimulatedBoard sim{sim::SimConfig{}};
  const board::FlashLink link{sim, 0, clock_};
  const int64_t ticks = board::delayTicks("16", clock_.frequency);
  // Marks one byte in sector 1, which will be erased, and one each in sectors 0 and 5, which must
  // survive. 0x3C differs from the erased value, FF.
  for (const uint32_t address : {0x10000u, 0x0FFFFu, 0x50000u}) board::programCycle(link, address, 0x3C, ticks);

  const Bytes data = randomBytes(0x1000, 9);
  TMainForm form(sim, false);
  load(form, data);
  // The range straddles sectors 1 and 2 with 0x800 bytes in each, so two erases are needed.
  setRanges(form, "0", "FFF", "1F800", "207FF");
  upload(form);
  answers_.push_back(path("back.bin"));
  download(form);

  EXPECT_EQ(errors_, Lines{});
  EXPECT_EQ(clock_.sleeps, (std::vector<uint32_t>{2000, 2000}));
  // A readable text is compared here: "none" means equal, anything else names the first byte that
  // differs.
  EXPECT_EQ(firstDifference(readFile(path("back.bin")), data), "none");
  const auto flash = sim.sim().flash(0);
  EXPECT_EQ(flash[0x10000], 0xFF) << "sector 1 was erased";
  EXPECT_EQ(flash[0x0FFFF], 0x3C) << "sector 0 was not";
  EXPECT_EQ(flash[0x50000], 0x3C) << "sector 5 was not";
}

// The board library with nothing behind the "?" entry: every write goes
// nowhere and every read answers all ones, and both operations still finish.
TEST_F(UploadDownloadTest, BoardThatDoesNotAnswerStillCompletesUploadAndDownload) {
  // Set before the library is loaded, so that it starts with no boards.
  const fakes::ScopedEnvironment environment{{"ZENDRA_SIM_BOARDS", "0"}, {"ZENDRA_SIM_STATE_DIR", nullptr}};
  const auto library = board::BoardLibrary::load(VORLIN_SIM_LIBRARY);
  // Fatal, as with a board present the rest would test something else.
  ASSERT_EQ(library->getHighestBoardIndex(), -1) << "the library kept settings from an earlier test";
  TMainForm form(*library, true);
  ASSERT_EQ(form.DeviceCombo->count(), 1);
  EXPECT_EQ(form.DeviceCombo->itemText(0).toStdString(), "?");
  ASSERT_EQ(form.DeviceCombo->currentIndex(), 0);

  load(form, randomBytes(0x100, 10));
  // 0x40 bytes fall in sector 0 and 0xC0 in sector 1, so two erases are logged for only 0x100
  // bytes.
  setRanges(form, "0", "FF", "FFC0", "100BF");
  upload(form);
  EXPECT_EQ(errors_, Lines{});
  EXPECT_EQ(logLines(form),
            (Lines{"Erasing sector 0…", "Erasing sector 1…", "Writing bytes from 00000..000FF to 0FFC0..100BF…",
                   completeLine("Write"), "Backup saved to " + BackupName + "."}));
  EXPECT_EQ(clock_.sleeps, (std::vector<uint32_t>{2000, 2000}));
  // All ones in the low byte is FF, which can't be told from erased flash, so the backup looks
  // like that of an empty chip.
  EXPECT_EQ(readFile(path(QString::fromStdString(BackupName))), Bytes(0x100, 0xFF));

  answers_.push_back(path("nothing.bin"));
  download(form);
  EXPECT_EQ(errors_, Lines{});
  // Reading, read complete and data saved: the download has replaced the upload's five lines.
  EXPECT_EQ(logLines(form).size(), 3u);
  EXPECT_EQ(readFile(path("nothing.bin")), Bytes(0x100, 0xFF));
}

// --- round trips in real time ------------------------------------------------------

struct RoundTrip {
  std::string name;
  bool library;  // the simulated board library rather than the in-process model
  int technique;
};

void PrintTo(const RoundTrip& r, std::ostream* os) { *os << r.name; }

class FlashRoundTripTest : public UploadDownloadTest, public ::testing::WithParamInterface<RoundTrip> {};

// The simulator's default access, program and erase times on the real clock
// with the window's default 16 µs delay: every byte must come back.
TEST_P(FlashRoundTripTest, UploadedRangeDownloadsUnchangedAndOnlyErasedBytesOutsideChange) {
  const RoundTrip& r = GetParam();
  // Takes the scripted clock out again, so the form and the link below wait in real time.
  // TearDown's second reset then does nothing.
  scopedClock_.reset();
  // Holds either kind of board behind one interface and is declared before the form, so it
  // outlives it.
  std::unique_ptr<board::Board> owned;
  // The library's defaults: one board, the default timings, flash in memory.
  const fakes::ScopedEnvironment environment{
      {"ZENDRA_SIM_BOARDS", nullptr},        {"ZENDRA_SIM_ACCESS_US", nullptr},
      {"ZENDRA_SIM_RECOVERY_US", nullptr},   {"ZENDRA_SIM_JITTER_US", nullptr},
      {"ZENDRA_SIM_PROGRAM_US", nullptr},    {"ZENDRA_SIM_SECTOR_ERASE_MS", nullptr},
      {"ZENDRA_SIM_CHIP_ERASE_MS", nullptr}, {"ZENDRA_SIM_SEED", nullptr},
      {"ZENDRA_SIM_STATE_DIR", nullptr}};
  if (r.library) {
    owned = board::BoardLibrary::load(VORLIN_SIM_LIBRARY);
  } else {
    owned = std::make_unique<fakes::SimulatedBoard>(sim::SimConfig{});
  }
  board::Board& board = *owned;
  ASSERT_EQ(board.getHighestBoardIndex(), 0);

  const board::FlashLink link{board, 0, platform::clock()};
  // Converted with the real counter's frequency, which differs between machines.
  const int64_t ticks = board::delayTicks("16", platform::clock().counterFrequency());
  // Bytes just outside the range, in the sectors the range touches and in
  // others.
  const uint32_t markers[] = {0x0FFFF, 0x10000, 0x12344, 0x22345, 0x2FFFF, 0x30000, 0x50000, 0x7FFFF};
  for (const uint32_t address : markers) board::programCycle(link, address, 0x3C, ticks);
  // Confirms the marks before the upload; otherwise a failed write could be mistaken for an erase
  // later.
  for (const uint32_t address : markers) ASSERT_EQ(board::readRange(link, address, 1, true, ticks)[0], 0x3C);

  const Bytes data = randomBytes(0x10000, 11);
  TMainForm form(board, false);
  load(form, data);
  (r.technique == 0 ? form.EraseTechniqueItem0 : form.EraseTechniqueItem1)->setChecked(true);
  // 0x10000 bytes from an uneven start, touching sectors 1 and 2 without filling either. Marks lie
  // directly on both sides, at 12344 and 22345.
  setRanges(form, "0", "FFFF", "12345", "22344");
  ASSERT_TRUE(form.UploadButton->isEnabled());
  // The test is about the default delay, so it is checked and not set.
  ASSERT_EQ(form.DelayEdit->text(), "16");
  ASSERT_TRUE(form.PreReadCheck->isChecked());

  upload(form);
  ASSERT_EQ(errors_, Lines{});
  const Lines lines = logLines(form);
  ASSERT_FALSE(lines.empty());
  const std::string prefix = "Backup saved to ";
  ASSERT_EQ(lines.back().rfind(prefix, 0), 0u) << lines.back();
  // The real clock makes the backup's name unknown in advance, so it is cut from the log line: the
  // prefix goes, and so does the full stop at the end.
  const std::string backupName = lines.back().substr(prefix.size(), lines.back().size() - prefix.size() - 1);
  // The name is relative and resolves in the test's folder. Reading comes after erasing, so the
  // backup holds FF throughout.
  EXPECT_EQ(firstDifference(readFile(QString::fromStdString(backupName)), Bytes(data.size(), 0xFF)), "none")
      << "the pre-read sees the erased range";

  answers_.push_back(path("readback.bin"));
  download(form);
  ASSERT_EQ(errors_, Lines{});
  EXPECT_EQ(firstDifference(readFile(path("readback.bin")), data), "none");

  for (const uint32_t address : markers) {
    const int32_t sector = board::sectorOf(static_cast<int32_t>(address));
    // A chip erase clears all marks. A sector erase clears those in sectors 1 and 2, even outside
    // the uploaded range, and leaves the others at 3C.
    const bool erased = r.technique == 1 || sector == 1 || sector == 2;
    EXPECT_EQ(board::readRange(link, address, 1, true, ticks)[0], erased ? 0xFF : 0x3C) << std::hex << address;
  }
}

// Two rows cover both boards and both techniques without the time of all four combinations.
INSTANTIATE_TEST_SUITE_P(Boards, FlashRoundTripTest,
                         ::testing::Values(RoundTrip{"inProcessSectorErase", false, 0},
                                           RoundTrip{"libraryWholeChip", true, 1}),
                         [](const auto& info) { return info.param.name; });

// --- download --------------------------------------------------------------------

TEST_F(UploadDownloadTest, DownloadOfTheWholeFlashSavesEveryByte) {
  fakes::SimulatedBoard sim;
  const board::FlashLink link{sim, 0, clock_};
  // Data at the start, across the first sector boundary and at the very end, so a shifted or
  // shortened read would show. The rest is as the simulator starts.
  board::programRange(link, 0, randomBytes(0x100, 12), false, 0);
  board::programRange(link, 0xFFF0, randomBytes(0x20, 13), false, 0);
  board::programRange(link, 0x7FF00, randomBytes(0x100, 14), false, 0);
  TMainForm form(sim, false);
  form.FlashStartEdit->setText("0");
  form.FlashEndEdit->setText("7FFFF");
  const QString target = path("flash.bin");
  answers_.push_back(target);

  download(form);

  EXPECT_EQ(errors_, Lines{});
  const Bytes saved = readFile(target);
  // 0x80000 bytes, the whole 512 KiB, from an inclusive end of 7FFFF.
  ASSERT_EQ(saved.size(), 524288u);
  const auto flash = sim.sim().flash(0);
  EXPECT_EQ(firstDifference(saved, Bytes(flash.begin(), flash.end())), "none");
  EXPECT_EQ(logLines(form), (Lines{"Reading bytes from 00000..7FFFF…", completeLine("Read"),
                                   "Data saved to " + target.toStdString() + "."}));
}

// A name that says Intel HEX or S-records gets its records at the flash
// addresses read, which the core's reader reads back equal; the dialog
// offers both types.
TEST_F(UploadDownloadTest, DownloadToARecordFileReadsBackEqualAtItsAddresses) {
  fakes::SimulatedBoard sim;
  const board::FlashLink link{sim, 0, clock_};
  board::programRange(link, 0xFFE0, randomBytes(0x40, 15), false, 0);
  const auto flash = sim.sim().flash(0);
  // The second iterator is one past the last byte, whereas the form's end field is inclusive,
  // hence 10020 here and 1001F there.
  const Bytes expected(flash.begin() + 0xFFE0, flash.begin() + 0x10020);  // across a 64 KiB boundary
  TMainForm form(sim, false);
  form.FlashStartEdit->setText("FFE0");
  form.FlashEndEdit->setText("1001F");
  for (const char* name : {"board.hex", "board.s28"}) {
    // Both files come from the same window, so the format follows the name given at each save.
    SCOPED_TRACE(name);
    const QString target = path(name);
    answers_.push_back(target);

    download(form);

    EXPECT_EQ(errors_, Lines{});
    const flash::ImageFile file = flash::readImageFile(target.toStdString());
    EXPECT_EQ(file.image.format, flash::rangeFileFormat(name));
    // A single segment at FFE0: the addresses must run on across the 64 KiB boundary without a gap
    // or a return to zero.
    EXPECT_EQ(file.image.segments, (std::vector<flash::Segment>{{0xFFE0, expected}}));
    EXPECT_EQ(logLines(form).back(), "Data saved to " + target.toStdString() + " as " +
                                         std::string(flash::formatName(file.image.format)) + ".");
  }
  ASSERT_FALSE(dialogs_.empty());
  EXPECT_EQ(dialogs_[0].typeFilters, flash::rangeFileFilters());
}

// An address outside the flash, or an end more than one below the start, stops without a message,
// whereas a text that is no number gets one. The start is judged first: "ZZ" as the end goes
// unreported when the start is 80000.
TEST_F(UploadDownloadTest, RefusedDownloadsReadNothingAndKeepTheLog) {
  struct Case {
    const char* name;
    const char* start;
    const char* end;
    std::string error;  // empty: the download stops without a word
    // The defaults let the rows about addresses leave these two out.
    std::function<void(TMainForm&)> arrange = {};
    bool noBoards = false;
  };
  const Case cases[] = {
      // The end is not even looked at once the start is out of the flash.
      {"startPastTheFlash", "80000", "ZZ", ""},
      {"startNegative", "FFFFFFFF", "10", ""},
      {"endPastTheFlash", "10000", "80000", ""},
      {"endTwoBelowStart", "10000", "FFFE", ""},
      {"startNotHex", "XYZ", "10", "'$XYZ' is not a valid integer value."},
      {"endNotHex", "10000", "ZZ", "'$ZZ' is not a valid integer value."},
      {"delayNotANumber", "0", "F", "'abc' is not a valid floating point value.",
       [](TMainForm& f) { f.DelayEdit->setText("abc"); }},
      {"noBoards", "0", "F", "No device selected.", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors_.clear();
    // Set before the window is built, and set back for the rows that need a board.
    board_.highest = c.noBoards ? -1 : 0;
    TMainForm form(board_, false);
    form.FlashStartEdit->setText(c.start);
    form.FlashEndEdit->setText(c.end);
    // Calling an empty std::function would throw.
    if (c.arrange) c.arrange(form);
    form.Log("earlier line");
    board_.calls.clear();

    download(form);

    EXPECT_EQ(errors_, c.error.empty() ? Lines{} : Lines{c.error});
    EXPECT_EQ(logLines(form), Lines{"earlier line"});
    EXPECT_EQ(board_.calls, std::vector<BoardCall>{});
    // A refusal must come before the save dialog, so the user is never asked for a name in vain.
    EXPECT_TRUE(dialogs_.empty());
  }
}

TEST_F(UploadDownloadTest, DownloadOfAnEmptyRangeSavesAnEmptyFile) {
  // Old content that must disappear, which shows that an empty result is really saved and not
  // skipped.
  const QString target = writeFile("empty.bin", {'o', 'l', 'd'});
  TMainForm form(board_, false);
  form.FlashStartEdit->setText("10000");
  // One below the start is a valid range of no bytes, while two below is refused.
  form.FlashEndEdit->setText("FFFF");
  form.Log("earlier line");
  board_.calls.clear();
  answers_.push_back(target);

  download(form);

  EXPECT_EQ(errors_, Lines{});
  EXPECT_EQ(logLines(form), (Lines{"Reading bytes from 10000..0FFFF…", completeLine("Read"),
                                   "Data saved to " + target.toStdString() + "."}));
  EXPECT_EQ(dialogs_.size(), 1u);
  EXPECT_EQ(board_.registerCalls(), std::vector<BoardCall>{});
  EXPECT_EQ(readFile(target), Bytes{});
}

class PreReadDownloadTest : public UploadDownloadTest, public ::testing::WithParamInterface<bool> {};

// With the pre-read on, each address is read twice and the second value counts. The board numbers
// its answers, so the file holds 02 and 04; with it off there is one read each and the file holds
// 01 and 02.
TEST_P(PreReadDownloadTest, KeepsTheLastReadOfEachAddress) {
  const bool preRead = GetParam();
  uint32_t reads = 0;
  // The counter sits in the low byte, the only part that reaches the file, so the saved bytes tell
  // which read was kept.
  board_.readValue = [&](int64_t, uint32_t) { return 0xABCDEF00u | ++reads; };
  TMainForm form(board_, false);
  ASSERT_TRUE(form.FData.empty()) << "no file is needed to download";
  form.PreReadCheck->setChecked(preRead);
  form.FlashStartEdit->setText("7FFFE");
  form.FlashEndEdit->setText("7FFFF");
  board_.calls.clear();
  answers_.push_back(path("two.bin"));

  download(form);

  EXPECT_EQ(errors_, Lines{});
  std::vector<BoardCall> expected;
  for (const uint32_t address : {0x7FFFEu, 0x7FFFFu}) {
    // A full select and read per pass: the address is sent again for the second read.
    for (int k = preRead ? 2 : 1; k > 0; --k) {
      expected.push_back(out(0, 0x70, address));
      expected.push_back(in(0, 0x74));
    }
  }
  EXPECT_EQ(board_.calls, expected) << "no device ID, no command";
  EXPECT_EQ(readFile(path("two.bin")), preRead ? (Bytes{0x02, 0x04}) : (Bytes{0x01, 0x02}));
}

INSTANTIATE_TEST_SUITE_P(PreRead, PreReadDownloadTest, ::testing::Bool());

TEST_F(UploadDownloadTest, SaveDialogOpensWhereTheLastSaveWentAndCancelStops) {
  // The dialog's folder ends in a slash, so the expected text needs one too.
  const QString startDir = QDir::currentPath() + "/";
  ASSERT_TRUE(QDir(dir_.path()).mkdir("out"));
  const QString first = path("out/first.bin");
  TMainForm form(board_, false);
  form.FlashStartEdit->setText("0");
  form.FlashEndEdit->setText("3");
  answers_.push_back(first);
  // The second dialog is cancelled, which tests the remembered name and the cancel in one step.
  answers_.push_back(std::nullopt);

  download(form);
  download(form);

  EXPECT_EQ(errors_, Lines{});
  ASSERT_EQ(dialogs_.size(), 2u);
  EXPECT_EQ(dialogs_[0].kind, gui::FileDialog::Kind::Save);
  EXPECT_EQ(dialogs_[0].fileName.toStdString(), "");
  EXPECT_EQ(dialogs_[0].initialDir.toStdString(), startDir.toStdString());
  EXPECT_EQ(dialogs_[1].fileName.toStdString(), first.toStdString()) << "the last name is proposed again";
  EXPECT_EQ(dialogs_[1].initialDir.toStdString(), path("out/").toStdString());
  // The log of the second run: the range is read before the dialog opens, so a cancel leaves the
  // read logged and no line about saving.
  EXPECT_EQ(logLines(form), (Lines{"Reading bytes from 00000..00003…", completeLine("Read")}));
  EXPECT_EQ(readFile(first).size(), 4u);
}

TEST_F(UploadDownloadTest, SaveThatFailsIsReportedAndNotLoggedAsSaved) {
  const struct {
    QString target;
    // Only the start is fixed for /dev/full, as the reason after the colon is the system's own
    // text.
    std::string errorStart;
  } cases[] = {
      {path("missing/data.bin"), "Cannot create file " + path("missing/data.bin").toStdString() + "."},
      {"/proc/vorlin-download.bin", "Cannot create file /proc/vorlin-download.bin."},
      {"/dev/full", "Cannot write file /dev/full: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.toStdString());
    errors_.clear();
    TMainForm form(board_, false);
    form.FlashStartEdit->setText("0");
    form.FlashEndEdit->setText("FF");
    answers_.push_back(c.target);

    download(form);

    ASSERT_EQ(errors_.size(), 1u);
    // rfind with position 0 can only match at the beginning, so this tests for a prefix.
    EXPECT_EQ(errors_[0].rfind(c.errorStart, 0), 0u) << errors_[0];
    EXPECT_EQ(logLines(form), (Lines{"Reading bytes from 00000..000FF…", completeLine("Read")}));
  }
  // A failed save must not create the missing folder or file.
  EXPECT_FALSE(QFile::exists(path("missing/data.bin")));
}

// ulimit -f 1, then a download of 0x1000 bytes over a file the user had:
// the save fails and says so, and the older file is still there, whole.
TEST_F(UploadDownloadTest, DownloadThatCannotBeSavedKeepsTheOlderFileWhole) {
  // Three times as long as the download and with other content, so both a cut and a partial
  // overwrite would show.
  const Bytes older = randomBytes(0x3000, 11);
  const QString target = writeFile("flash.bin", older);
  TMainForm form(board_, false);
  form.FlashStartEdit->setText("0");
  form.FlashEndEdit->setText("FFF");
  answers_.push_back(target);
  {
    // The new data, 0x1000 bytes, passes the limit of 1024. The older file was written before the
    // limit and is not touched by it.
    const fakes::ScopedFileSizeLimit limit(1024);
    download(form);
  }

  EXPECT_EQ(errors_, Lines{"Cannot write file " + target.toStdString() + ": File too large."});
  EXPECT_EQ(logLines(form), (Lines{"Reading bytes from 00000..00FFF…", completeLine("Read")}));
  EXPECT_EQ(readFile(target), older);
  // Hidden files are listed as well, so a temporary file left by the failed save would be found.
  EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"flash.bin"}));

  // Without the limit the same save replaces it.
  answers_.push_back(target);
  download(form);
  // The new length replaces 0x3000, so nothing of the older file remains at the end.
  EXPECT_EQ(readFile(target).size(), 0x1000u);
  EXPECT_EQ(logLines(form).back(), "Data saved to " + target.toStdString() + ".");
}

}  // namespace
