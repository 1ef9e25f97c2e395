// The windows' board work on the board thread: which thread calls the board,
// Stop at the safe points, a second click during a job, closing during one.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "analysis/DelayAnalysis.h"
#include "analysis/TestFill.h"
#include "board/FlashProtocol.h"
#include "fakes/RecordingBoard.h"
#include "fakes/Scoped.h"
#include "fakes/ScriptedClock.h"
#include "fakes/SimulatedBoard.h"
#include "gui/ErrorBox.h"
#include "gui/FileDialogs.h"
#include "gui/MainForm.h"
#include "gui/TemporalForm.h"
#include "platform/Clock.h"
#include "platform/TextForms.h"

namespace {

using fakes::BoardCall;
using fakes::in;
using fakes::out;
using gui::TMainForm;
using Bytes = std::vector<uint8_t>;

// Set in the word written to offset 0x70 when a byte is programmed; the low bits carry the
// address, so programming 0x21234 shows up as 0x80021234. Tests use it to tell a program cycle
// from other writes to that register.
constexpr uint32_t ProgramBit = 0x80000000u;

// A recording board that notes the thread of every call, and lets a test act
// at a chosen call (on the thread that made it).
class ThreadNotingBoard : public fakes::RecordingBoard {
 public:
  // A plain set without a lock: the tests read and clear it between jobs, when no board call is
  // under way.
  std::set<std::thread::id> threads;
  // Called after a call was recorded; index is its place in `calls`.
  std::function<void(std::size_t index, const BoardCall& call)> onCall;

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
  // The argument is evaluated first, so the base class has made and recorded the call before this
  // body runs. That is why calls.back() is the call in hand. The result goes back to the caller
  // after onCall returns, so a hook that waits holds the board thread at exactly this call.
  template <typename T>
  T noted(T result) {
    threads.insert(std::this_thread::get_id());
    if (onCall) onCall(calls.size() - 1, calls.back());
    return result;
  }
};

// Runs a step on the GUI thread from the board thread and waits until it has
// run: the board goes on only once the step (a click on Stop, say) is done.
void onGuiAndWait(QObject* context, const std::function<void()>& step) {
  // The promise and the step are captured by reference, which works because this frame stays alive
  // until the wait ends. Call it from another thread than the context's: on the GUI thread the
  // wait would block the very event loop that has to run the step. The context must also outlive
  // the call, since Qt drops events queued for a destroyed object and the promise would stay
  // unset.
  std::promise<void> done;
  QMetaObject::invokeMethod(
      context,
      [&] {
        step();
        done.set_value();
      },
      Qt::QueuedConnection);
  done.get_future().wait();
}

// Runs a main window against a recording board, with a scripted clock, scripted file dialogs and
// recorded errors, all inside a temporary folder. A click handler returns when its job has ended,
// yet the GUI thread goes on handling events meanwhile; the hooks depend on this to click and
// close in the middle of a job.
class WindowJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    previousDir = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    // The lambda reads the member at the moment a dialog opens, so a test can change the answer
    // between two steps.
    gui::FileDialog::setScript([this](const gui::FileDialog&) -> std::optional<QString> { return answer; });
    clock.step = 1000;
    // The clock is put in place before the form is built and taken away after the form is gone, so
    // the form's whole life runs on scripted time.
    scopedClock.emplace(clock);
    board.highest = 0;
    board.boards[0] = {0, "Test Board", 0x00C0FFEE};
    form = std::make_unique<TMainForm>(board, false);
    // Building the form may already have called the board. Clearing both records here lets the
    // tests count calls and threads from zero.
    board.calls.clear();
    board.threads.clear();
  }

  // The form goes first, while the board, the clock and the dialog script it uses are still there.
  // The script must be removed because it captures this fixture, and the working folder is put
  // back before the temporary one is deleted.
  void TearDown() override {
    form.reset();
    scopedClock.reset();
    gui::FileDialog::setScript({});
    QDir::setCurrent(previousDir);
  }

  // Writes the bytes to a file, opens it through the form and fills in both ranges. The offsets
  // are hexadecimal text and the ends are inclusive: 0x20 bytes need file 0 to 1F and, for
  // example, flash 1FFF0 to 2000F.
  void load(const Bytes& bytes, const char* fileStart, const char* fileEnd, const char* flashStart,
            const char* flashEnd) {
    QFile file(dir.filePath("image.bit"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
    // Closing flushes the bytes to disk before the form opens the same file by name.
    file.close();
    answer = file.fileName();
    form->OpenButtonClick();
    form->FileStartEdit->setText(fileStart);
    form->FileEndEdit->setText(fileEnd);
    form->FlashStartEdit->setText(flashStart);
    form->FlashEndEdit->setText(flashEnd);
    ASSERT_TRUE(form->UploadButton->isEnabled());
  }

  // An empty log still gives one empty line, because split returns a list of one element when it
  // finds no separator. Calling back() on the result is therefore valid.
  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    for (const QString& line : form->LogMemo->toPlainText().split('\n')) lines.push_back(line.toStdString());
    return lines;
  }

  QStringList backups() const { return QDir(dir.path()).entryList({"*.bak"}, QDir::Files); }

  // Clicks Stop from the board thread at the first call that matches.
  void stopAt(const std::function<bool(const BoardCall&)>& match) {
    board.onCall = [this, match, stopped = false](std::size_t, const BoardCall& call) mutable {
      if (stopped || !match(call)) return;
      stopped = true;
      onGuiAndWait(form.get(), [this] {
        EXPECT_TRUE(form->JobPanel1->StopButton->isEnabled());
        form->JobPanel1->StopButton->click();
      });
    };
  }

  QTemporaryDir dir;
  QString previousDir;
  // What the next file dialog returns; an empty optional stands for a cancelled dialog.
  std::optional<QString> answer;
  fakes::ScriptedClock clock;
  std::optional<platform::ScopedClock> scopedClock;
  ThreadNotingBoard board;
  fakes::RecordedErrors errors;
  // Declared last, so it would be destroyed before the board and the clock even if TearDown had
  // not reset it.
  std::unique_ptr<TMainForm> form;
};

TEST_F(WindowJobsTest, EveryBoardCallOfTheWindowsIsMadeByOneThreadThatIsNotTheGuiThread) {
  // The flash range crosses a sector boundary: 0x10 bytes end sector 1 and 0x10 begin sector 2, so
  // the calls for two sectors are checked.
  load(Bytes(0x20, 0x5A), "0", "1F", "1FFF0", "2000F");
  form->VerifyCheck->setChecked(true);
  // The low byte, 0x5A, is what the image is filled with, so the verify finds no difference. The
  // upper bits are not zero, so comparing the whole word with the byte would fail.
  board.readValue = [](int64_t, uint32_t) { return 0xABCD005Au; };
  gui::guarded([&] { form->UploadButtonClick(); });
  answer = dir.filePath("read.bin");
  gui::guarded([&] { form->DownloadButtonClick(); });
  ASSERT_TRUE(errors.shown.empty()) << errors.shown.front().toStdString();
  EXPECT_EQ(logLines().back(), "Data saved to " + answer->toStdString() + ".") << "the window went on after the job";
  ASSERT_FALSE(board.calls.empty());
  // A copy, because the set is cleared and filled again by the analysis window's job.
  const std::set<std::thread::id> mainWindowThreads = board.threads;

  // The analysis window's jobs run on the same thread.
  board.threads.clear();
  int key = Qt::Key_F9;
  form->FormKeyDown(key, Qt::ControlModifier);
  gui::TTemporalForm& analysisWindow = *form->TemporalForm();
  answer = dir.filePath("fill.bin");
  analysisWindow.DownloadButtonClick();
  ASSERT_TRUE(errors.shown.empty()) << errors.shown.front().toStdString();

  // Fatal on purpose: the next line dereferences begin(), which an empty set does not allow. The
  // last comparison then also proves that the analysis job called the board at all, since an empty
  // set would not equal this one.
  ASSERT_EQ(mainWindowThreads.size(), 1u);
  EXPECT_NE(*mainWindowThreads.begin(), std::this_thread::get_id());
  EXPECT_EQ(board.threads, mainWindowThreads);
}

// Stop is read at the safe points: before each sector's erase, before each
// byte's program cycle, before each byte read back. The call at which Stop
// was clicked is the job's last.
TEST_F(WindowJobsTest, StopEndsAnUploadAtTheNextSafePointAndTheLogSaysWhatTheFlashHolds) {
  // One stop per phase of the same upload. The hook clicks Stop at the given occurrence of a call,
  // and the job must end with that call, log the expected line and leave the expected number of
  // new backup files.
  struct Case {
    const char* name;
    bool verify;
    BoardCall stopAt;
    int occurrence;  // of stopAt
    const char* stopLine;
    int backups;
  };
  // The call at which Stop is clicked still completes. At sector 1's erase that leaves sectors 0
  // and 1 erased and 2 untouched. At the program cycle of 0x21234 the byte is written, so the log
  // names the next address, 21235. The 0x11th read is that of address 0x10, so the verify stops at
  // 00011.
  const Case cases[] = {
      {"while erasing", false, out(0, 0x78, 0xE7A5E001), 1, "Stopped: sectors 0\u20131 erased, sector 2 unchanged", 0},
      {"while programming", false, out(0, 0x70, 0x21234 | ProgramBit), 1,
       "Stopped: sectors 0\u20131 written, sector 2 written up to 21235", 0},
      {"while verifying", true, in(0, 0x74), 0x11, "Stopped while verifying at 00011: sectors 0\u20132 written", 1},
  };
  load(Bytes(0x30000, 0x00), "0", "2FFFF", "0", "2FFFF");
  // Without the pre-read the first reads of offset 0x74 belong to the verify, so the 0x11th of
  // them falls where the third case expects it.
  form->PreReadCheck->setChecked(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    form->VerifyCheck->setChecked(c.verify);
    board.calls.clear();
    // The cases share one folder, so each compares the number of backups with the number it
    // started from.
    const qsizetype backupsBefore = backups().size();
    std::size_t stopIndex = 0;
    int seen = 0;
    board.onCall = [&](std::size_t index, const BoardCall& call) {
      // The count goes up on a matching call alone, because || skips the increment otherwise.
      // Comparing for equality makes the hook act once, even when the same call comes again later.
      if (!(call == c.stopAt) || ++seen != c.occurrence) return;
      stopIndex = index;
      onGuiAndWait(form.get(), [&] {
        EXPECT_TRUE(form->JobPanel1->StopButton->isEnabled());
        EXPECT_FALSE(form->UploadButton->isEnabled());
        form->JobPanel1->StopButton->click();
      });
    };

    gui::guarded([&] { form->UploadButtonClick(); });

    // The hook refers to locals of this loop pass, so it must be gone before they are.
    board.onCall = nullptr;
    EXPECT_TRUE(errors.shown.empty());
    // If the chosen call was not reached, Stop was not clicked and stopIndex still holds its
    // initial 0, which would make the next check meaningless.
    ASSERT_EQ(seen >= c.occurrence, true);
    // The index counts from zero, so a job whose last call is at stopIndex has made stopIndex + 1
    // calls.
    EXPECT_EQ(board.calls.size(), stopIndex + 1) << "calls went on past the safe point";
    EXPECT_EQ(QString::fromStdString(logLines().back()), QString::fromUtf8(c.stopLine));
    EXPECT_EQ(backups().size() - backupsBefore, c.backups);
    EXPECT_FALSE(form->JobPanel1->StopButton->isEnabled());
    EXPECT_TRUE(form->UploadButton->isEnabled());
  }
}

TEST_F(WindowJobsTest, StopEndsADownloadAtOnceAndSavesNothing) {
  // 100 to 1FF inclusive is 256 bytes. The tenth read is that of 0x109, so the job stops before
  // 0x10A with 10 bytes read, and these are dropped rather than saved.
  form->FlashStartEdit->setText("100");
  form->FlashEndEdit->setText("1FF");
  form->PreReadCheck->setChecked(false);
  answer = dir.filePath("read.bin");
  int reads = 0;
  std::size_t stopIndex = 0;
  board.onCall = [&](std::size_t index, const BoardCall& call) {
    if (call == in(0, 0x74) && ++reads == 10) {
      stopIndex = index;
      onGuiAndWait(form.get(), [&] { form->JobPanel1->StopButton->click(); });
    }
  };
  gui::guarded([&] { form->DownloadButtonClick(); });
  EXPECT_TRUE(errors.shown.empty());
  EXPECT_EQ(board.calls.size(), stopIndex + 1);
  EXPECT_EQ(logLines().back(), "Stopped at 0010A after 10 of 256 bytes; nothing saved.");
  EXPECT_FALSE(QFile::exists(*answer));
}

// While a job runs every operation control of both windows is disabled, and
// a handler called all the same (a click queued before the disabling) starts
// nothing: the board sees one upload.
TEST_F(WindowJobsTest, ASecondClickWhileAJobRunsStartsNothing) {
  load(Bytes(0x10, 0x5A), "0", "F", "0", "F");
  form->PreReadCheck->setChecked(false);
  int key = Qt::Key_F9;
  form->FormKeyDown(key, Qt::ControlModifier);
  gui::TTemporalForm& analysisWindow = *form->TemporalForm();
  bool checked = false;
  board.onCall = [&](std::size_t, const BoardCall& call) {
    // The erase of sector 0 is a moment when the upload is surely under way. The flag keeps the
    // clicks to a single round.
    if (checked || !(call == out(0, 0x78, 0xE7A5E000))) return;
    checked = true;
    onGuiAndWait(form.get(), [&] {
      for (QPushButton* button :
           {form->UploadButton, form->DownloadButton, form->OpenButton, analysisWindow.GenerateButton,
            analysisWindow.UploadButton, analysisWindow.DownloadButton, analysisWindow.AnalyzeButton}) {
        EXPECT_FALSE(button->isEnabled()) << button->objectName().toStdString();
        // Qt ignores click() on a disabled button, so this checks the buttons; the direct handler
        // call after the loop checks that the handler itself refuses.
        button->click();
      }
      gui::guarded([&] { form->UploadButtonClick(); });
      // Offsets edited meanwhile do not enable Upload either.
      form->FileEndEdit->setText("E");
      form->FileEndEdit->setText("F");
      EXPECT_FALSE(form->UploadButton->isEnabled());
    });
  };
  gui::guarded([&] { form->UploadButtonClick(); });
  ASSERT_TRUE(checked);
  EXPECT_TRUE(errors.shown.empty());
  // An upload reads the device ID once, so the number of these reads is the number of uploads that
  // ran.
  const auto idReads = std::count(board.calls.begin(), board.calls.end(), fakes::deviceId(0));
  EXPECT_EQ(idReads, 1) << "a second upload ran";
  EXPECT_EQ(backups().size(), 1);
  EXPECT_TRUE(form->UploadButton->isEnabled());
  EXPECT_TRUE(form->DownloadButton->isEnabled());
  EXPECT_TRUE(analysisWindow.GenerateButton->isEnabled());
  EXPECT_FALSE(analysisWindow.AnalyzeButton->isEnabled()) << "no fill yet";
}

// A close asks first; yes stops the job at its safe point, and the window
// closes once the job has ended.
TEST_F(WindowJobsTest, ClosingDuringAnUploadAsksAndClosesAfterTheStop) {
  load(Bytes(0x100, 0x00), "0", "FF", "0", "FF");
  form->PreReadCheck->setChecked(false);
  // The window has to be visible first, or the isVisible checks at the end would prove nothing
  // about closing.
  form->show();
  std::vector<QString> questions;
  // The presenter that was there before is kept and put back ahead of the assertions, because this
  // one captures locals and must not outlive the test.
  const gui::QuestionPresenter previous = gui::setQuestionPresenter([&](const QString&, const QString& text) {
    questions.push_back(text);
    return questions.size() > 1;  // no, then yes
  });
  int programs = 0;
  board.onCall = [&](std::size_t, const BoardCall& call) {
    // Counts program cycles alone: writes to 0x70 without the program bit are passed over.
    if (call.kind != BoardCall::Out || call.offset != 0x70 || (call.value & ProgramBit) == 0) return;
    ++programs;
    // The close at the third byte is answered no and the upload goes on. The one at the fifth is
    // answered yes, so bytes 0 to 4 are written and the log says up to 00005.
    if (programs == 3 || programs == 5) onGuiAndWait(form.get(), [&] { form->close(); });
  };
  gui::guarded([&] { form->UploadButtonClick(); });
  gui::setQuestionPresenter(previous);
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_EQ(questions[0], "An upload is running on board 0. Stop it and close?");
  EXPECT_EQ(programs, 5) << "the first answer was no, the second yes";
  EXPECT_EQ(QString::fromStdString(logLines().back()), "Stopped: sector 0 written up to 00005");
  EXPECT_TRUE(form->isVisible()) << "closed before its handler ended";
  // The close is carried out from the event queue once the click handler has returned, so the
  // window disappears here and not before.
  QApplication::processEvents();
  EXPECT_FALSE(form->isVisible());
}

// The analysis window: Stop ends an analysis before its next probe, and the
// report covers the probes done.
TEST_F(WindowJobsTest, StopEndsAnAnalysisAndItReportsTheProbesDone) {
  int key = Qt::Key_F9;
  form->FormKeyDown(key, Qt::ControlModifier);
  gui::TTemporalForm& analysisWindow = *form->TemporalForm();
  // The fill is set directly instead of being generated. Its zeros agree with the low byte of the
  // value the board returns below.
  analysisWindow.FFill = Bytes(analysis::FillSize, 0x00);
  board.readValue = [](int64_t, uint32_t) { return 0xABCD0000u; };
  analysisWindow.MainDelayEdit->setText("12");
  analysisWindow.OffDelayEdit->setText("2");
  int reads = 0;
  std::size_t stopIndex = 0;
  board.onCall = [&](std::size_t index, const BoardCall& call) {
    // A probe reads offset 0x74 twice, so the 600th read completes probe 300.
    if (call == in(0, 0x74) && ++reads == 2 * 300) {
      stopIndex = index;
      onGuiAndWait(&analysisWindow, [&] { analysisWindow.JobPanel1->StopButton->click(); });
    }
  };
  gui::guarded([&] { analysisWindow.AnalyzeButtonClick(); });
  EXPECT_TRUE(errors.shown.empty());
  EXPECT_EQ(board.calls.size(), stopIndex + 1);
  const QStringList lines = analysisWindow.LogMemo->toPlainText().split('\n');
  const auto at = lines.indexOf("Stopped after 300 probes.");
  ASSERT_GE(at, 0) << analysisWindow.LogMemo->toPlainText().toStdString();
  // The report's cells count the probes done: "Passed" one, "… (f/t)" t.
  int probes = 0;
  // Matches a cell's ending such as (3/10), whose second number, 10, is added to the sum. Passed
  // and Failed cells stand for one probe each, and the sum must come to the 300 the log claims.
  static const QRegularExpression cell(QStringLiteral("\\((\\d+)/(\\d+)\\)$"));
  for (const QString& line : lines.mid(at + 1)) {
    if (line.endsWith(": Passed") || line.endsWith(": Failed")) {
      ++probes;
    } else if (const auto m = cell.match(line); m.hasMatch()) {
      probes += m.captured(2).toInt();
    }
  }
  EXPECT_EQ(probes, 300);
  EXPECT_TRUE(analysisWindow.MapButton->isEnabled()) << "a stopped run's tally is drawn too";
}

}  // namespace

namespace {

// --- keep the rest of each sector --------------------------------------------

class KeepRestTest : public ::testing::Test {
 protected:
  // Unlike the recording board, the simulated one holds flash contents, so these tests compare
  // bytes. The state folder is redirected into the temporary one before the form exists, so that
  // write journals land where the test can look for them.
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    previousDir = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    state.emplace(std::initializer_list<std::pair<const char*, const char*>>{
        {"XDG_STATE_HOME", dir.filePath("state").toUtf8().constData()}});
    clock.step = 1000;
    scopedClock.emplace(clock);
    form = std::make_unique<TMainForm>(board, false);
  }
  void TearDown() override {
    form.reset();
    scopedClock.reset();
    gui::FileDialog::setScript({});
    QDir::setCurrent(previousDir);
  }

  // Returns a copy, which later writes to the simulated flash do not change. The range must lie
  // within the chip, as it is not checked here.
  Bytes flash(uint32_t from, uint32_t count) {
    const std::span<const uint8_t> all = board.sim().flash(0);
    return Bytes(all.begin() + from, all.begin() + from + count);
  }

  QTemporaryDir dir;
  QString previousDir;
  std::optional<fakes::ScopedEnvironment> state;
  fakes::ScriptedClock clock;
  std::optional<platform::ScopedClock> scopedClock;
  fakes::SimulatedBoard board;
  fakes::RecordedErrors errors;
  std::unique_ptr<TMainForm> form;
};

// The standard fixes the output of mt19937 for a given seed, so the same seed gives the same bytes
// on every platform. Different seeds keep image and old contents apart.
Bytes noise(std::size_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  Bytes bytes(count);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(generator() >> 24);
  return bytes;
}

TEST_F(KeepRestTest, A256ByteUploadKeepsTheRestOfItsSectorAndBacksUpWhatTheRangeHeld) {
  const Bytes before = noise(board::SectorSize, 5);
  // Fills sector 2 directly through the protocol, before the window does anything, so that there
  // is something to keep.
  board::programRange({board, 0, platform::clock()}, 0x20000, before, false, 0);
  const Bytes image = noise(0x100, 6);
  QFile file(dir.filePath("image.bin"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(reinterpret_cast<const char*>(image.data()), static_cast<qint64>(image.size()));
  file.close();
  gui::FileDialog::setScript([&](const gui::FileDialog&) { return std::optional<QString>(file.fileName()); });
  form->OpenButtonClick();
  form->FileStartEdit->setText("0");
  form->FileEndEdit->setText("FF");
  form->FlashStartEdit->setText("20100");
  form->FlashEndEdit->setText("201FF");
  ASSERT_TRUE(form->PreReadCheck->isChecked());
  ASSERT_FALSE(form->KeepRestCheck->isChecked()) << "off by default";
  form->KeepRestCheck->setChecked(true);

  form->UploadButton->click();

  ASSERT_TRUE(errors.shown.empty()) << errors.shown.front().toStdString();
  Bytes expected = before;
  // The range begins 0x100 into the sector, so the image replaces bytes 0x100 to 0x1FF of the old
  // contents. The other 65,536 - 256 = 65,280 bytes must survive, the figure the log line gives.
  std::copy(image.begin(), image.end(), expected.begin() + 0x100);
  EXPECT_TRUE(flash(0x20000, board::SectorSize) == expected) << "the rest of sector 2 was not kept";
  EXPECT_TRUE(flash(0, 0x20000) == Bytes(0x20000, 0xFF)) << "another sector changed";
  const QStringList backups = QDir(dir.path()).entryList({"*.bak"}, QDir::Files);
  ASSERT_EQ(backups.size(), 1);
  QFile backup(dir.filePath(backups[0]));
  ASSERT_TRUE(backup.open(QIODevice::ReadOnly));
  const QByteArray held = backup.readAll();
  EXPECT_TRUE(Bytes(held.begin(), held.end()) == Bytes(before.begin() + 0x100, before.begin() + 0x200))
      << "the backup is not what the range held";
  const QString log = form->LogMemo->toPlainText();
  EXPECT_TRUE(log.contains("sector 2: programmed 256 bytes, kept 65,280")) << log.toStdString();
  // The journal serves an interrupted write; a finished one must have removed it.
  EXPECT_TRUE(QDir(dir.filePath("state/vorlin-flash")).entryList({"*.journal"}, QDir::Files).isEmpty())
      << "a journal was left";
}

}  // namespace

namespace {

// --- one progress bar per job ------------------------------------------------

// The simulated board that hands the window a moment at every 1024th read, so
// a test sees the bar all along the job, not only when the window happens to
// look.
class SampledBoard : public fakes::SimulatedBoard {
 public:
  std::function<void()> every1024Reads;
  uint32_t in32(board::BoardIndex b, uint32_t offset) override {
    // The counter is raised before the test, so the first moment comes at read 1024 and not at the
    // very first read. The hook runs before the read itself.
    if (++reads_ % 1024 == 0 && every1024Reads) every1024Reads();
    return SimulatedBoard::in32(b, offset);
  }

 private:
  int64_t reads_ = 0;
};

// A whole upload that keeps the rest, with the backup's two reads first, over
// two sectors that hold data: one bar whose percent never goes back from the
// first read to the last verify, with its figures on every phase.
TEST(WindowProgress, APercentNeverGoesBackOverAWholeUploadKeepingTheRestWithItsBackup) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString previousDir = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(dir.path()));
  fakes::ScriptedClock clock;
  clock.step = 1000;
  platform::ScopedClock useClock(clock);
  fakes::RecordedErrors errors;
  SampledBoard board;
  board::programRange({board, 0, platform::clock()}, 0x10000, noise(2 * board::SectorSize, 8), false, 0);
  TMainForm form(board, false);
  const Bytes image = noise(0x200, 9);
  QFile file(dir.filePath("image.bin"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(reinterpret_cast<const char*>(image.data()), static_cast<qint64>(image.size()));
  file.close();
  gui::FileDialog::setScript([&](const gui::FileDialog&) { return std::optional<QString>(file.fileName()); });
  form.OpenButtonClick();
  form.FileStartEdit->setText("0");
  // 0x200 bytes: the flash range puts 0x100 at the end of sector 1 and 0x100 at the start of
  // sector 2.
  form.FileEndEdit->setText("1FF");
  form.FlashStartEdit->setText("1FF00");  // across sectors 1 and 2
  form.FlashEndEdit->setText("200FF");
  form.KeepRestCheck->setChecked(true);
  ASSERT_TRUE(form.PreReadCheck->isChecked());

  std::vector<std::pair<QString, int>> shown;
  // With the form as context Qt runs the lambda on the form's thread, so the vector needs no lock.
  QObject::connect(form.Jobs, &gui::JobRunner::progressed, &form,
                   [&](const QString& text, int permille) { shown.emplace_back(text, permille); });
  // The empty step returns once the GUI thread has reached it in its queue, which gives reports
  // posted earlier their turn. It is set after the preload above, because that calls the board on
  // the GUI thread, where this wait would block itself.
  board.every1024Reads = [&] { onGuiAndWait(&form, [] {}); };
  form.UploadButton->click();
  gui::FileDialog::setScript({});
  QDir::setCurrent(previousDir);

  ASSERT_TRUE(errors.shown.empty()) << errors.shown.front().toStdString();
  // Enough samples that the loop below, which passes over empty texts, really tests the course of
  // the job.
  ASSERT_GT(shown.size(), 20u);
  int last = 0;
  bool secondRead = false;
  for (const auto& [text, permille] : shown) {
    if (text.isEmpty()) continue;  // before the first report
    SCOPED_TRACE(text.toStdString());
    EXPECT_GE(permille, last) << "the percent went back";
    // Integer division cuts the permille down to the percent shown: 457 must appear as 45 %.
    EXPECT_TRUE(text.contains(platform::decimalText(permille / 10) + " %")) << "no figure for the whole job";
    last = std::max(last, permille);
    secondRead = secondRead || text.contains("(2 of 2)");
  }
  EXPECT_TRUE(secondRead) << "the backup's second read is a step of its own";
  EXPECT_GE(last, 900) << "the job ended far from its end";
  EXPECT_TRUE(form.LogMemo->toPlainText().contains("Writing sector 2…"));
  EXPECT_EQ(form.LogMemo->toPlainText().count("Writing sector 1…"), 1) << "a line told twice";
}

// Each erase choice with and without Keep the rest, over a flash full of
// data: with it nothing outside the range is lost, whatever the erase choice
// (the chip erase gives way to the sector erase it needs, and says so);
// without it the described erase clears what it always did. A sector's line
// says "kept" only of bytes that read back as they were.
TEST_F(KeepRestTest, EveryEraseChoiceKeepsWhatItsLinesSayKept) {
  const Bytes image = noise(0x100, 8);
  QFile file(dir.filePath("image.bin"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(reinterpret_cast<const char*>(image.data()), static_cast<qint64>(image.size()));
  file.close();
  gui::FileDialog::setScript([&](const gui::FileDialog&) { return std::optional<QString>(file.fileName()); });
  form->OpenButtonClick();
  form->FileStartEdit->setText("0");
  form->FileEndEdit->setText("FF");
  form->FlashStartEdit->setText("10100");
  form->FlashEndEdit->setText("101FF");
  const board::FlashLink link{board, 0, platform::clock()};
  constexpr uint32_t Start = 0x10100;
  const struct {
    bool chip;
    bool keepRest;
  } cases[] = {{false, true}, {true, true}, {false, false}, {true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.chip ? "Old E7A5E010" : "New E7A5E0[Sector]") + (c.keepRest ? ", keep the rest" : ""));
    // Every case starts from the same full flash. The erase has to come first, because programming
    // flash cannot bring back bits the previous case left cleared.
    board::eraseChip(link, board::unlockWord(board::readDeviceId(link)));
    const Bytes before = noise(board::FlashSize, 7);
    board::programRange(link, 0, before, false, 0);
    (c.chip ? form->EraseTechniqueItem1 : form->EraseTechniqueItem0)->setChecked(true);
    form->KeepRestCheck->setChecked(c.keepRest);

    form->UploadButton->click();

    ASSERT_TRUE(errors.shown.empty()) << errors.shown.front().toStdString();
    Bytes expected = before;
    if (!c.keepRest) {
      // The described upload: the chip, or the range's sector, erased.
      const auto first = c.chip ? expected.begin() : expected.begin() + 0x10000;
      // The chip erase clears everything from address 0. The sector erase clears sector 1 alone,
      // 0x10000 to 0x1FFFF, which holds the range. The image is copied in afterwards, or this fill
      // would wipe it out.
      std::fill(first, first + (c.chip ? board::FlashSize : board::SectorSize), board::ErasedByte);
    }
    std::copy(image.begin(), image.end(), expected.begin() + Start);
    EXPECT_TRUE(flash(0, board::FlashSize) == expected);

    const QString log = form->LogMemo->toPlainText();
    static const QRegularExpression keptLine(
        QStringLiteral("^sector (\\d+): programmed ([\\d,]+) bytes, kept ([\\d,]+)$"),
        QRegularExpression::MultilineOption);
    int keptLines = 0;
    for (auto m = keptLine.globalMatch(log); m.hasNext();) {
      const QRegularExpressionMatch line = m.next();
      ++keptLines;
      // A line for sector 1 gives base 0x10000; each byte up to 0x1FFFF outside the image's range
      // is then compared with its old value.
      const uint32_t base = line.captured(1).toUInt() * board::SectorSize;
      for (uint32_t a = base; a < base + board::SectorSize; ++a) {
        if (a >= Start && a < Start + image.size()) continue;
        // Fatal, so that a lost sector gives one message with the first wrong address instead of
        // one for each of its bytes.
        ASSERT_EQ(flash(a, 1)[0], before[a]) << line.captured(0).toStdString() << " at " << std::hex << a;
      }
    }
    // The range touches one sector, hence one line when the rest is kept. The count holds only if
    // the log shows this upload alone, without lines from earlier cases.
    EXPECT_EQ(keptLines, c.keepRest ? 1 : 0) << log.toStdString();
    EXPECT_EQ(log.contains("The rest is kept: sector erases in place of the chip erase"), c.chip && c.keepRest)
        << log.toStdString();
    errors.shown.clear();
  }
}

}  // namespace
