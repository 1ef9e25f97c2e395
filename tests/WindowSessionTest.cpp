// The windows' jobs through the board session: refused over a pending
// journal with nothing erased or programmed, recovery offered on the spot,
// a board held by another process left alone, and the described traffic
// unchanged with the lock held.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "analysis/TestFill.h"
#include "board/FlashProtocol.h"
#include "fakes/RecordingBoard.h"
#include "fakes/Scoped.h"
#include "fakes/ScriptedClock.h"
#include "fakes/SimulatedBoard.h"
#include "flash/BoardLock.h"
#include "flash/BoardSession.h"
#include "flash/Journal.h"
#include "gui/ErrorBox.h"
#include "gui/FileDialogs.h"
#include "gui/MainForm.h"
#include "gui/TemporalForm.h"
#include "gui/WindowSession.h"
#include "platform/Clock.h"

namespace {

using fakes::BoardCall;
using gui::TMainForm;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t DeviceId = 0x00C0FFEE;
constexpr uint32_t Sector3 = 3 * board::SectorSize;

// A recording board whose library has a file, so the windows lock it.
class RecordingLibrary : public fakes::RecordingBoard {
 public:
  std::string file;
  // Called after each call is recorded, on the thread that made it.
  std::function<void()> onCall;

  std::string libraryFile() const override { return file; }
  int32_t getHighestBoardIndex() override { return noted(RecordingBoard::getHighestBoardIndex()); }
  uint32_t getName(board::BoardIndex b, uint32_t capacity, char* buffer, uint32_t* length) override {
    return noted(RecordingBoard::getName(b, capacity, buffer, length));
  }
  uint32_t getDeviceId(board::BoardIndex b, uint32_t* id) override { return noted(RecordingBoard::getDeviceId(b, id)); }
  uint32_t out32(board::BoardIndex b, uint32_t offset, uint32_t value) override {
    return noted(RecordingBoard::out32(b, offset, value));
  }
  uint32_t in32(board::BoardIndex b, uint32_t offset) override { return noted(RecordingBoard::in32(b, offset)); }

 private:
  template <typename T>
  T noted(T result) {
    if (onCall) onCall();
    return result;
  }
};

// An erase command, or an address written with the program flag.
bool changes(const BoardCall& c) {
  return c.kind == BoardCall::Out &&
         (c.offset == board::CommandRegister || (c.offset == board::AddressRegister && (c.value & board::WriteFlag)));
}

Bytes noise(std::size_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  Bytes bytes(count);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(generator() >> 24);
  return bytes;
}

// Each test in folders of its own: the journals' (XDG_STATE_HOME), the
// locks' and markers' (VORLIN_FLASH_SHARED_DIR), the current one for backups
// and files.
class WindowSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    previousDir = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    folders.emplace(std::initializer_list<std::pair<const char*, const char*>>{
        {"XDG_STATE_HOME", dir.filePath("state").toUtf8().constData()},
        {"VORLIN_FLASH_SHARED_DIR", dir.filePath("shared").toUtf8().constData()}});
    gui::FileDialog::setScript([this](const gui::FileDialog&) -> std::optional<QString> { return answer; });
    clock.step = 1000;
    scopedClock.emplace(clock);
  }

  void TearDown() override {
    scopedClock.reset();
    gui::FileDialog::setScript({});
    QDir::setCurrent(previousDir);
  }

  // Gives the window the test's wait for a held board, before it opens the
  // analysis window, whose jobs wait as its own do.
  void limitWait(TMainForm& form) const { form.Jobs->setBoardWaitLimit(boardWaitLimit); }

  // A held board is refused at once, unless a test waits.
  std::chrono::milliseconds boardWaitLimit{0};

  // Loads `bytes` into the form and sets the file and flash ranges.
  void load(TMainForm& form, const Bytes& bytes, const QString& flashStart) {
    QFile file(dir.filePath("image.bin"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
    file.close();
    answer = file.fileName();
    form.OpenButtonClick();
    form.FileStartEdit->setText("0");
    form.FileEndEdit->setText(QString::number(bytes.size() - 1, 16).toUpper());
    form.FlashStartEdit->setText(flashStart);
    form.FlashEndEdit->setText(QString::number(flashStart.toUInt(nullptr, 16) + bytes.size() - 1, 16).toUpper());
    ASSERT_TRUE(form.UploadButton->isEnabled());
  }

  // The analysis window of `form`, opened as Ctrl+F9 opens it.
  static gui::TTemporalForm& analysisWindow(TMainForm& form) {
    int key = Qt::Key_F9;
    form.FormKeyDown(key, Qt::ControlModifier);
    return *form.TemporalForm();
  }

  // Writes a fill file for the analysis window's Upload and answers with it.
  void fillFile() {
    QFile file(dir.filePath("fill.bin"));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    const Bytes fill = noise(analysis::FillSize, 9);
    file.write(reinterpret_cast<const char*>(fill.data()), static_cast<qint64>(fill.size()));
    file.close();
    answer = file.fileName();
  }

  // A journal as the write engine leaves it before erasing sector 3 for an
  // image at `image`: the sector's old bytes are `old`.
  static QString pendJournal(uint32_t deviceId, const Bytes& old, flash::AddressRange image,
                             std::optional<QString> name = std::nullopt) {
    return flash::writeJournal(flash::journalFolder(), {0, deviceId, 3, {image}, old, std::move(name)},
                               platform::DateTime{2026, 1, 2, 3, 4, 5, 6});
  }

  QTemporaryDir dir;
  QString previousDir;
  std::optional<fakes::ScopedEnvironment> folders;
  std::optional<QString> answer;
  fakes::ScriptedClock clock;
  std::optional<platform::ScopedClock> scopedClock;
  fakes::RecordedErrors errors;
};

// Every way the windows erase or program is refused over a pending journal,
// with the core's text, after no more than the job's own first reads; the
// windows' reads warn in the log and go ahead.
TEST_F(WindowSessionTest, APendingJournalRefusesEveryWindowChangeWithNothingErasedAndReadsWarn) {
  RecordingLibrary board;
  board.highest = 0;
  board.boards[0] = {0, "Test Board", DeviceId};
  board.file = dir.filePath("libzendra-recording.so").toStdString();
  TMainForm form(board, false);
  limitWait(form);
  load(form, Bytes(0x100, 0x5A), "30010");
  gui::TTemporalForm& analysis = analysisWindow(form);
  const QString journal = pendJournal(DeviceId, Bytes(board::SectorSize, 0x11), {Sector3 + 0x10, 0x100});
  const QString refusal =
      gui::errorBoxText(flash::pendingJournalsText(0, {journal}) + "; nothing was erased or programmed");
  ASSERT_TRUE(refusal.contains(journal));

  struct Case {
    const char* name;
    std::function<void()> click;
  };
  const Case cases[] = {
      {"Upload", [&] { form.UploadButtonClick(); }},
      {"Upload keeping the rest",
       [&] {
         form.KeepRestCheck->setChecked(true);
         form.UploadButtonClick();
         form.KeepRestCheck->setChecked(false);
       }},
      {"the analysis window's fill upload",
       [&] {
         fillFile();
         analysis.UploadButtonClick();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    board.calls.clear();
    errors.shown.clear();
    gui::guarded(c.click);
    ASSERT_EQ(errors.shown.size(), 1u);
    EXPECT_EQ(errors.shown[0], refusal);
    EXPECT_TRUE(std::none_of(board.calls.begin(), board.calls.end(), changes)) << "an erase or program was sent";
    EXPECT_TRUE(std::all_of(board.calls.begin(), board.calls.end(), [](const BoardCall& call) {
      return call.kind != BoardCall::Out;
    })) << "more than the job's identity reads";
    EXPECT_TRUE(QFile::exists(journal));
  }
  EXPECT_TRUE(QDir(dir.path()).entryList({"*.bak"}, QDir::Files).isEmpty()) << "a backup of an upload refused";

  // A read is told and goes ahead.
  errors.shown.clear();
  answer = dir.filePath("read.bin");
  form.DownloadButtonClick();
  EXPECT_TRUE(errors.shown.empty());
  EXPECT_TRUE(QFile::exists(*answer));
  EXPECT_TRUE(form.LogMemo->toPlainText().contains("warning: " + flash::pendingJournalsText(0, {journal})))
      << form.LogMemo->toPlainText().toStdString();
  answer = dir.filePath("fill-read.bin");
  analysis.DownloadButtonClick();
  EXPECT_TRUE(QFile::exists(*answer));
  EXPECT_TRUE(analysis.LogMemo->toPlainText().contains("warning: " + flash::pendingJournalsText(0, {journal})));
}

// With the question answered yes, the refused Upload's board is recovered on
// the spot: the sector's bytes outside the image are back, the journal gone,
// and the next Upload goes through. A sector changed since its journal is
// left alone, its journal kept, and the error box says why.
TEST_F(WindowSessionTest, RecoveryOfferedAfterTheRefusalRestoresTheSectorOrRefusesOneChangedSince) {
  fakes::SimulatedBoard board;
  const board::FlashLink link{board, 0, platform::clock()};
  const uint32_t simId = 0x5A7100;
  const Bytes old = noise(board::SectorSize, 3);
  board::programRange(link, Sector3, old, false, 0);
  // A write of 0x100 bytes at 0x30010 killed mid-sector: journal written,
  // sector erased, part of the image programmed.
  const QString journal = pendJournal(simId, old, {Sector3 + 0x10, 0x100}, QString("Simulated Board 0"));
  board::eraseSectors(link, board::unlockWord(simId), 3, 3, {});
  board::programRange(link, Sector3 + 0x10, Bytes(0x40, 0x00), false, 0);

  TMainForm form(board, false);
  limitWait(form);
  const Bytes image = noise(0x100, 4);
  load(form, image, "30010");
  form.DelayEdit->setText("0");
  std::vector<QString> questions;
  const gui::QuestionPresenter previous = gui::setQuestionPresenter([&](const QString&, const QString& text) {
    questions.push_back(text);
    return true;
  });

  form.UploadButton->click();

  ASSERT_EQ(errors.shown.size(), 1u);
  EXPECT_TRUE(errors.shown[0].contains(journal)) << errors.shown[0].toStdString();
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_TRUE(questions[0].startsWith("Recover board 0 now?")) << questions[0].toStdString();
  EXPECT_FALSE(QFile::exists(journal));
  const std::span<const uint8_t> flash = board.sim().flash(0);
  const Bytes sector(flash.begin() + Sector3, flash.begin() + Sector3 + board::SectorSize);
  EXPECT_TRUE(std::equal(sector.begin(), sector.begin() + 0x10, old.begin()));
  EXPECT_TRUE(std::equal(sector.begin() + 0x110, sector.end(), old.begin() + 0x110)) << "the rest was not put back";
  const QString log = form.LogMemo->toPlainText();
  EXPECT_TRUE(log.contains("sector 3 (0x30000..0x3FFFF): every byte outside the image holds its old value again"))
      << log.toStdString();
  EXPECT_TRUE(log.endsWith("Recovered 1 journal of board 0; write the image again.")) << log.toStdString();

  // Now the upload goes through, keeping the rest of the sector.
  errors.shown.clear();
  form.KeepRestCheck->setChecked(true);
  form.UploadButton->click();
  ASSERT_TRUE(errors.shown.empty()) << errors.shown.front().toStdString();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin() + Sector3 + 0x10));
  EXPECT_TRUE(
      std::equal(flash.begin() + Sector3 + 0x110, flash.begin() + Sector3 + board::SectorSize, old.begin() + 0x110));

  // A journal whose sector was written since: nothing changed, kept, said.
  const Bytes older(board::SectorSize, 0xFF);
  const QString stale = pendJournal(simId, older, {Sector3, 0x10}, QString("Simulated Board 0"));
  const Bytes before(flash.begin(), flash.end());
  errors.shown.clear();
  form.UploadButton->click();
  gui::setQuestionPresenter(previous);
  ASSERT_EQ(errors.shown.size(), 2u);
  EXPECT_TRUE(errors.shown[1].startsWith("sector 3 (0x30000..0x3FFFF) was changed since its journal"))
      << errors.shown[1].toStdString();
  EXPECT_TRUE(errors.shown[1].contains(stale + " is kept"));
  EXPECT_TRUE(QFile::exists(stale));
  EXPECT_TRUE(Bytes(flash.begin(), flash.end()) == before) << "the flash changed";
}

// Another process holds the board: every window job says so in the error box
// with the core's text, and the board hears nothing but the device ID read
// a job makes first (the lock's key). Between jobs the window holds no lock.
TEST_F(WindowSessionTest, ABoardHeldByAnotherProcessGetsNoCallFromAnyWindowJob) {
  RecordingLibrary board;
  board.highest = 0;
  board.boards[0] = {0, "Test Board", DeviceId};
  board.file = dir.filePath("libzendra-recording.so").toStdString();
  TMainForm form(board, false);
  limitWait(form);
  load(form, Bytes(0x10, 0x5A), "0");
  gui::TTemporalForm& analysis = analysisWindow(form);
  // The analysis window's jobs wait as the main window's do: not at all here.
  EXPECT_EQ(analysis.Jobs->boardWaitLimit(), std::chrono::milliseconds(0));
  analysis.FFill = Bytes(analysis::FillSize, 0x00);
  analysis.AnalyzeButton->setEnabled(true);
  board.calls.clear();

  const QString lockPath = flash::boardLockPath(0, DeviceId);
  {
    // flock locks belong to an open file, so one taken here holds off the
    // board thread's as another process's would.
    std::optional<flash::BoardLock> held = flash::BoardLock::tryTake(lockPath, "vorlin-flash write", nullptr);
    ASSERT_TRUE(held);
    const QString inUse =
        QString("board 0 is in use by vorlin-flash write (process %1); nothing was sent to it.").arg(::getpid());
    const std::function<void()> jobs[] = {
        [&] { form.UploadButton->click(); },
        [&] {
          answer = dir.filePath("read.bin");
          form.DownloadButton->click();
        },
        [&] {
          fillFile();
          analysis.UploadButton->click();
        },
        [&] {
          answer = dir.filePath("fill-read.bin");
          analysis.DownloadButton->click();
        },
        [&] {
          analysis.AnalyzeButton->setEnabled(true);
          analysis.AnalyzeButton->click();
        },
    };
    for (const auto& job : jobs) {
      errors.shown.clear();
      job();
      ASSERT_EQ(errors.shown.size(), 1u);
      EXPECT_EQ(errors.shown[0], inUse);
    }
    for (const BoardCall& call : board.calls) EXPECT_EQ(call, fakes::deviceId(0));
  }

  errors.shown.clear();
  answer = dir.filePath("read.bin");
  form.DownloadButton->click();
  EXPECT_TRUE(errors.shown.empty() && QFile::exists(*answer)) << "refused once the lock was let go";
  EXPECT_TRUE(flash::BoardLock::tryTake(lockPath, "vorlin-flash read", nullptr).has_value()) << "the job kept the lock";

  // No folder for the lock: the error names it and why.
  QFile blocker(dir.filePath("not-a-folder"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  fakes::ScopedEnvironment shared{{"VORLIN_FLASH_SHARED_DIR", blocker.fileName().toUtf8().constData()}};
  errors.shown.clear();
  board.calls.clear();
  form.DownloadButton->click();
  ASSERT_EQ(errors.shown.size(), 1u);
  EXPECT_EQ(errors.shown[0], "Cannot use folder " + blocker.fileName() +
                                 ": a file of that name is in the way; nothing was sent to board 0.");
  EXPECT_TRUE(board.calls.empty());
}

// A job waits for a board another process lets go of soon, says so in the
// log, and then runs as usual.
TEST_F(WindowSessionTest, AJobWaitsForABoardThatIsLetGoOfAndThenRuns) {
  boardWaitLimit = std::chrono::minutes(1);
  RecordingLibrary board;
  board.highest = 0;
  board.boards[0] = {0, "Test Board", DeviceId};
  board.file = dir.filePath("libzendra-recording.so").toStdString();
  TMainForm form(board, false);
  limitWait(form);
  form.FlashStartEdit->setText("0");
  form.FlashEndEdit->setText("FF");
  board.calls.clear();

  std::optional<flash::BoardLock> held =
      flash::BoardLock::tryTake(flash::boardLockPath(0, DeviceId), "vorlin-flash read", nullptr);
  ASSERT_TRUE(held);
  std::thread other([&held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    held.reset();
  });
  // The bar counts the wait's limit down.
  std::vector<QString> bar;
  QObject::connect(form.Jobs, &gui::JobRunner::progressed, &form,
                   [&](const QString& text, int) { bar.push_back(text); });
  answer = dir.filePath("read.bin");
  form.DownloadButton->click();
  other.join();
  EXPECT_TRUE(std::find(bar.begin(), bar.end(), "Waiting for board 0 · 60 s left") != bar.end())
      << "the wait showed no time";
  EXPECT_TRUE(errors.shown.empty()) << errors.shown.front().toStdString();
  EXPECT_TRUE(QFile::exists(*answer));
  EXPECT_FALSE(board.calls.empty());
  EXPECT_TRUE(form.LogMemo->toPlainText().contains(
      QString("waiting for board 0, in use by vorlin-flash read (process %1)").arg(::getpid())))
      << form.LogMemo->toPlainText().toStdString();
}

// The described operations' calls are the same whether the window's board
// is locked or not, and the lock is held while they run: from a job's
// first call on, or, where that is its device ID read (the lock's key),
// from its second.
TEST_F(WindowSessionTest, TheDescribedTrafficIsTheSameWithTheLockHeld) {
  // The same board twice: with a library file (locked) and without.
  RecordingLibrary locked, plain;
  for (RecordingLibrary* board : {&locked, &plain}) {
    board->highest = 0;
    board->boards[0] = {0, "Test Board", DeviceId};
    board->readValue = [](int64_t, uint32_t) { return 0xABCD005Au; };
  }
  locked.file = dir.filePath("libzendra-recording.so").toStdString();
  const QString lockPath = flash::boardLockPath(0, DeviceId);
  std::vector<bool> held;
  locked.onCall = [&] { held.push_back(!flash::BoardLock::tryTake(lockPath, "test", nullptr)); };
  // A journal of another board in the slot: looked at, not matching.
  pendJournal(0x5A7100, Bytes(board::SectorSize, 0x11), {Sector3, 0x10});

  std::vector<BoardCall> traffic[2];
  for (RecordingLibrary* board : {&locked, &plain}) {
    TMainForm form(*board, false);
    limitWait(form);
    load(form, Bytes(0x20, 0x5A), "1FFF0");
    form.VerifyCheck->setChecked(true);
    gui::TTemporalForm& analysis = analysisWindow(form);
    board->calls.clear();
    if (board == &locked) held.clear();
    form.UploadButtonClick();
    answer = dir.filePath("read.bin");
    form.DownloadButtonClick();
    fillFile();
    analysis.UploadButtonClick();
    answer = dir.filePath("fill-read.bin");
    analysis.DownloadButtonClick();
    traffic[board == &plain] = board->calls;
  }
  EXPECT_TRUE(errors.shown.empty()) << errors.shown.front().toStdString();
  ASSERT_FALSE(traffic[0].empty());
  EXPECT_EQ(traffic[0], traffic[1]);
  ASSERT_EQ(held.size(), traffic[0].size());
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (!held[i]) {
      EXPECT_EQ(traffic[0][i], fakes::deviceId(0)) << "call " << i << " made without the lock";
    }
  }
  // The two uploads' device ID reads, and nothing else, before their locks.
  EXPECT_EQ(std::count(held.begin(), held.end(), false), 2);
  // The described upload starts with its device ID read, before any register.
  EXPECT_EQ(traffic[0].front(), fakes::deviceId(0));
}

}  // namespace
