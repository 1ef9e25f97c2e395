// The station window on simulated boards: a cycle on every ready board, one
// board failing and retried, Stop, a board another process holds, closing
// during a cycle, the job dialog, reservations a crash left, and which
// thread calls the boards.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "board/FlashProtocol.h"
#include "fakes/Scoped.h"
#include "fakes/ScriptedClock.h"
#include "fakes/SimulatedBoard.h"
#include "flash/BoardLock.h"
#include "flash/BoardSession.h"
#include "flash/JobFile.h"
#include "flash/SerialLedger.h"
#include "gui/BoardThread.h"
#include "gui/ErrorBox.h"
#include "gui/FileDialogs.h"
#include "gui/StationForm.h"
#include "gui/StationJobDialog.h"

namespace {

using gui::StationForm;
using gui::StationRow;
using State = StationRow::State;

constexpr uint32_t ImageStart = 0x20000;
constexpr int ImageBytes = 256;
constexpr uint32_t SerialAddress = 0x7FFF0;
constexpr uint32_t FaultAddress = 0x20010;
constexpr int FailingBoard = 2;
// Calls naming the board after which it stops answering: past the two reads
// of a sector, its journal and its erase, before its bytes are put back.
constexpr uint64_t DeadAfterCalls = 300'000;

// The simulated boards twice over, on the same flash files: one with a
// fault on one board, one without. Clearing the fault hands every later call
// to the healthy one, as replacing a bad part of the fixture would. Notes
// the thread of every call and lets a test act at a chosen call.
class StationBoards : public board::Board {
 public:
  // failing: the board whose one image byte reads wrong; or faults of its own.
  StationBoards(const QString& stateDir, int boards, std::optional<int> failing,
                std::map<int, sim::SimFaults> faults = {})
      : faulty_(config(stateDir, boards, failing, std::move(faults))), healthy_(config(stateDir, boards, {}, {})) {}

  static sim::SimConfig config(const QString& stateDir, int boards, std::optional<int> failing,
                               std::map<int, sim::SimFaults> faults) {
    sim::SimConfig c = fakes::SimulatedBoard::zeroTiming();
    c.boards = boards;
    c.stateDir = stateDir.toStdString();
    c.boardFaults = std::move(faults);
    // Bit 7 reads 1 at one address of the image, whatever was programmed.
    if (failing) c.boardFaults[*failing].stuckBits = {{FaultAddress, FaultAddress, 0, 0x80}};
    return c;
  }

  void clearFault() { cleared_ = true; }
  sim::SimBoard& sim() { return healthy_.sim(); }

  std::set<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  int64_t registerCalls(board::BoardIndex b) {
    std::lock_guard lock(mutex_);
    return b < static_cast<board::BoardIndex>(registerCalls_.size()) ? registerCalls_[b] : 0;
  }
  // Called on the board thread at each register write.
  std::function<void(board::BoardIndex b, uint32_t offset, uint32_t value)> onOut;

  int32_t getHighestBoardIndex() override { return noted(-1, now().getHighestBoardIndex()); }
  uint32_t getName(board::BoardIndex b, uint32_t capacity, char* buffer, uint32_t* length) override {
    return noted(-1, now().getName(b, capacity, buffer, length));
  }
  uint32_t getDeviceId(board::BoardIndex b, uint32_t* id) override { return noted(-1, now().getDeviceId(b, id)); }
  uint32_t out32(board::BoardIndex b, uint32_t offset, uint32_t value) override {
    const uint32_t r = noted(b, now().out32(b, offset, value));
    if (onOut) onOut(b, offset, value);
    return r;
  }
  uint32_t in32(board::BoardIndex b, uint32_t offset) override { return noted(b, now().in32(b, offset)); }

 private:
  fakes::SimulatedBoard& now() { return cleared_ ? healthy_ : faulty_; }
  template <typename T>
  T noted(board::BoardIndex b, T result) {
    std::lock_guard lock(mutex_);
    threads_.insert(std::this_thread::get_id());
    if (b >= 0) {
      if (registerCalls_.size() <= static_cast<std::size_t>(b)) registerCalls_.resize(b + 1);
      ++registerCalls_[b];
    }
    return result;
  }

  fakes::SimulatedBoard faulty_;
  fakes::SimulatedBoard healthy_;
  std::atomic<bool> cleared_{false};
  std::mutex mutex_;
  std::set<std::thread::id> threads_;
  std::vector<int64_t> registerCalls_;
};

// A register write that programs a byte.
bool programs(uint32_t offset, uint32_t value) {
  return offset == board::AddressRegister && (value & board::WriteFlag) != 0;
}

// Runs a step on the GUI thread from the board thread and waits for it.
void onGuiAndWait(QObject* context, const std::function<void()>& step) {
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

class StationFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    clock.step = 1000;
    scopedClock.emplace(clock);
    previousQuestion = gui::setQuestionPresenter([this](const QString&, const QString& text) {
      questions.push_back(text);
      return answer;
    });
  }
  void TearDown() override {
    form.reset();
    boards.reset();
    scopedClock.reset();
    gui::setQuestionPresenter(previousQuestion);
  }

  void makeBoards(int count, std::optional<int> failing, std::map<int, sim::SimFaults> faults = {}) {
    ASSERT_TRUE(QDir(dir.path()).mkpath("sim"));
    boards = std::make_unique<StationBoards>(dir.filePath("sim"), count, failing, std::move(faults));
  }

  // An image of 256 bytes of 0x5A at 0x20000 and serial numbers 1000…1999,
  // four bytes little endian at 0x7FFF0.
  QString writeJob(uint64_t first = 1000, uint64_t last = 1999) {
    QFile image(dir.filePath("image.bin"));
    EXPECT_TRUE(image.open(QIODevice::WriteOnly));
    image.write(QByteArray(ImageBytes, '\x5A'));
    image.close();
    flash::JobFile job;
    job.name = "line 3";
    job.request.op = flash::JobOp::Write;
    job.request.file = image.fileName().toStdString();
    job.request.flashStart = ImageStart;
    flash::SerialRule serial;
    serial.address = SerialAddress;
    serial.bytes = 4;
    serial.first = first;
    serial.last = last;
    serial.ledger = dir.filePath("line3.ledger");
    job.serial = serial;
    const QString path = dir.filePath("line3.vfjob");
    flash::saveJobFile(job, path);
    return path;
  }

  void openStation(const QString& job, bool operatorMode = false) {
    form = std::make_unique<StationForm>(*boards, "sim", operatorMode);
    // The keys reach the window the operator sees.
    form->show();
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    QSignalSpy listed(form.get(), &StationForm::boardsListed);
    ASSERT_TRUE(form->openJob(job));
    ASSERT_TRUE(listed.wait(10'000));
  }

  void press(Qt::Key key) {
    QSignalSpy ended(form.get(), &StationForm::cycleEnded);
    QTest::keyClick(form.get(), key);
    ASSERT_TRUE(ended.wait(30'000));
  }

  const StationRow& row(board::BoardIndex b) {
    for (const StationRow& r : form->rows()) {
      if (r.info.index == b) return r;
    }
    ADD_FAILURE() << "no row for board " << b;
    static const StationRow none;
    return none;
  }
  QString cell(int r, int column) const { return form->BoardTable->item(r, column)->text(); }
  bool cellRed(int r) const { return form->BoardTable->item(r, 0)->background().color() == QColor(255, 205, 205); }

  // The serial the board's flash holds.
  uint64_t flashSerial(board::BoardIndex b) {
    const auto flash = boards->sim().flash(b);
    uint64_t n = 0;
    for (int k = 3; k >= 0; --k) n = (n << 8) | flash[SerialAddress + k];
    return n;
  }

  QTemporaryDir dir;
  fakes::ScriptedClock clock;
  std::optional<platform::ScopedClock> scopedClock;
  std::unique_ptr<StationBoards> boards;
  std::unique_ptr<StationForm> form;
  fakes::RecordedErrors errors;
  bool answer = false;
  std::vector<QString> questions;
  gui::QuestionPresenter previousQuestion;
};

TEST_F(StationFormTest, ACycleWithOneFailingBoardThenItsRetryAfterTheFaultIsCleared) {
  makeBoards(4, FailingBoard);
  const QString job = writeJob();
  openStation(job);

  // Opened, listed, nothing chosen and nothing sent until the operator's key.
  ASSERT_EQ(form->rows().size(), 4u);
  for (board::BoardIndex b = 0; b < 4; ++b) {
    EXPECT_EQ(row(b).state, State::Ready);
    EXPECT_EQ(cell(b, 4), "ready");
    EXPECT_EQ(boards->registerCalls(b), 0) << b;
  }
  EXPECT_TRUE(form->BoardTable->selectedItems().isEmpty());
  EXPECT_TRUE(form->StartButton->isEnabled());
  EXPECT_FALSE(form->RetryButton->isEnabled());
  EXPECT_EQ(form->TotalValue->text(), "0");

  press(Qt::Key_F5);

  std::set<uint64_t> given;
  for (board::BoardIndex b : {0, 1, 3}) {
    EXPECT_EQ(row(b).state, State::Passed) << b;
    EXPECT_EQ(cell(b, 4), "PASS");
    EXPECT_FALSE(cellRed(b));
    ASSERT_TRUE(row(b).serial) << b;
    EXPECT_FALSE(row(b).serialVoid);
    EXPECT_EQ(flashSerial(b), *row(b).serial) << b;
    EXPECT_FALSE(cell(b, 5).isEmpty());
    given.insert(*row(b).serial);
  }
  const StationRow& failed = row(FailingBoard);
  EXPECT_EQ(failed.state, State::Failed);
  EXPECT_TRUE(failed.red);
  EXPECT_TRUE(cellRed(FailingBoard));
  EXPECT_TRUE(cell(FailingBoard, 4).startsWith("FAIL: ")) << cell(FailingBoard, 4).toStdString();
  ASSERT_TRUE(failed.serial);
  EXPECT_TRUE(failed.serialVoid);
  EXPECT_TRUE(cell(FailingBoard, 3).endsWith("(void)"));
  const uint64_t voided = *failed.serial;
  given.insert(voided);
  // Four boards, four numbers: consecutive from the first, none twice.
  EXPECT_EQ(given, (std::set<uint64_t>{1000, 1001, 1002, 1003}));
  // The failing board is named with its slot, its void serial and where its
  // flash first differs.
  const QString log = form->LogMemo->toPlainText();
  const QString failLine = "slot 2: FAIL, serial " + QString::number(voided) + " (void): ";
  const qsizetype at = log.indexOf(failLine);
  ASSERT_GE(at, 0) << log.toStdString();
  EXPECT_TRUE(log.mid(at, log.indexOf('\n', at) - at).contains("20010")) << log.toStdString();
  EXPECT_EQ(form->PassedValue->text(), "3");
  EXPECT_EQ(form->FailedValue->text(), "1");
  EXPECT_EQ(form->TotalValue->text(), "4");
  EXPECT_EQ(form->YieldValue->text(), "75.0 %");
  EXPECT_NE(form->LastCycleValue->text(), "–");
  EXPECT_TRUE(form->RetryButton->isEnabled());

  // Retry takes only the failed board.
  boards->clearFault();
  std::vector<int64_t> before;
  for (board::BoardIndex b = 0; b < 4; ++b) before.push_back(boards->registerCalls(b));
  press(Qt::Key_F6);
  for (board::BoardIndex b : {0, 1, 3}) {
    EXPECT_EQ(boards->registerCalls(b), before[b]) << "board " << b << " was not failed";
    EXPECT_EQ(row(b).state, State::Passed);
  }
  EXPECT_EQ(row(FailingBoard).state, State::Passed);
  EXPECT_FALSE(row(FailingBoard).red);
  EXPECT_FALSE(cellRed(FailingBoard));
  ASSERT_TRUE(row(FailingBoard).serial);
  EXPECT_EQ(*row(FailingBoard).serial, 1004u) << "a void number is never given again";
  EXPECT_EQ(flashSerial(FailingBoard), 1004u);
  EXPECT_EQ(form->PassedValue->text(), "4");
  EXPECT_EQ(form->FailedValue->text(), "1");
  EXPECT_EQ(form->TotalValue->text(), "5");
  EXPECT_EQ(form->YieldValue->text(), "80.0 %");
  // Every cycle's lines stay in the log.
  EXPECT_TRUE(form->LogMemo->toPlainText().contains(log));

  // Every board call came from the one board thread, none from the window's.
  const std::set<std::thread::id> threads = boards->threads();
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
  EXPECT_EQ(*threads.begin(), gui::BoardThread::instance().id());

  // The counters are the ledger's: a new window on the job shows them.
  form.reset();
  openStation(job);
  EXPECT_EQ(form->PassedValue->text(), "4");
  EXPECT_EQ(form->TotalValue->text(), "5");
}

TEST_F(StationFormTest, StopSaysPerBoardWhatItsFlashHoldsVoidsTheNumbersAndTheNextStartRuns) {
  makeBoards(2, std::nullopt);
  openStation(writeJob());
  boards->onOut = [this, stopped = false](board::BoardIndex b, uint32_t offset, uint32_t value) mutable {
    // At the first program command of board 1.
    if (stopped || b != 1 || !programs(offset, value)) return;
    stopped = true;
    onGuiAndWait(form.get(), [this] {
      EXPECT_TRUE(form->StopButton->isEnabled());
      QTest::keyClick(form.get(), Qt::Key_Escape);
    });
  };
  press(Qt::Key_F5);
  boards->onOut = nullptr;
  for (board::BoardIndex b : {0, 1}) {
    const StationRow& r = row(b);
    EXPECT_TRUE(r.state == State::Stopped || r.state == State::Passed) << b;
    if (r.state == State::Stopped) {
      EXPECT_TRUE(r.status.startsWith("stopped: ")) << r.status.toStdString();
      EXPECT_GT(r.status.size(), QString("stopped: ").size());
      ASSERT_TRUE(r.serial);
      EXPECT_TRUE(r.serialVoid);
    }
  }
  ASSERT_EQ(row(1).state, State::Stopped);
  const uint64_t voided = *row(1).serial;

  // The window is not left dead: the next Start runs and passes.
  ASSERT_TRUE(form->StartButton->isEnabled());
  press(Qt::Key_F5);
  EXPECT_EQ(row(0).state, State::Passed);
  EXPECT_EQ(row(1).state, State::Passed);
  EXPECT_GT(*row(1).serial, voided) << "a void number is never given again";
  EXPECT_EQ(flashSerial(1), *row(1).serial);
}

TEST_F(StationFormTest, ABoardAnotherProcessHoldsIsShownAsSuchAndSkipped) {
  makeBoards(3, std::nullopt);
  const QString job = writeJob();
  uint32_t id = 0;
  ASSERT_EQ(boards->sim().getDeviceId(1, &id), 0u);
  flash::BoardLock::Holder holder;
  std::optional<flash::BoardLock> lock =
      flash::BoardLock::tryTake(flash::boardLockPath(1, id), "vorlin-flash write", &holder);
  ASSERT_TRUE(lock);
  openStation(job);
  EXPECT_EQ(row(1).state, State::InUse);
  EXPECT_TRUE(cell(1, 4).startsWith("in use by vorlin-flash write (process ")) << cell(1, 4).toStdString();

  press(Qt::Key_F5);
  EXPECT_EQ(boards->registerCalls(1), 0);
  EXPECT_EQ(row(0).state, State::Passed);
  EXPECT_EQ(row(2).state, State::Passed);
  EXPECT_EQ(row(1).state, State::InUse);
  EXPECT_FALSE(row(1).serial);
  EXPECT_TRUE(form->LogMemo->toPlainText().contains("slot 1 skipped: in use by vorlin-flash write"));

  // Let go, listed again: ready for the next Start.
  lock.reset();
  QSignalSpy listed(form.get(), &StationForm::boardsListed);
  form->refreshBoards();
  ASSERT_TRUE(listed.wait(10'000));
  EXPECT_EQ(row(1).state, State::Ready);
}

TEST_F(StationFormTest, ClosingDuringACycleAsksAndClosesOnlyOnceTheBoardsStopped) {
  makeBoards(2, std::nullopt);
  openStation(writeJob());
  form->show();
  struct Case {
    bool yes;
    bool closed;
  };
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    answer = c.yes;
    questions.clear();
    bool asked = false;
    // At the cycle's first register write (a board that comes back keeps
    // its number and may be sent no program command at all).
    boards->onOut = [this, &asked](board::BoardIndex, uint32_t, uint32_t) {
      if (asked) return;
      asked = true;
      onGuiAndWait(form.get(), [this] { form->close(); });
    };
    press(Qt::Key_F5);
    boards->onOut = nullptr;
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_TRUE(questions[0].contains("A cycle is running"));
    QApplication::processEvents();
    EXPECT_EQ(form->isVisible(), !c.closed);
    if (!c.closed) {
      EXPECT_EQ(row(0).state, State::Passed) << "no is no stop";
    }
  }
}

TEST_F(StationFormTest, RetryRecoversAFailedBoardsPendingJournalFirst) {
  // Board 1's sector 2 holds other bytes: the write erases it and puts the
  // rest back, its old bytes in a journal until then. The board stops
  // answering in between.
  ASSERT_TRUE(QDir(dir.path()).mkpath("sim"));
  {
    QFile flash(dir.filePath("sim/board-1.flash"));
    ASSERT_TRUE(flash.open(QIODevice::WriteOnly));
    QByteArray bytes(board::FlashSize, '\xFF');
    bytes.replace(board::SectorSize * 2, board::SectorSize, QByteArray(board::SectorSize, '\x11'));
    flash.write(bytes);
  }
  sim::SimFaults dies;
  dies.deadAfter = DeadAfterCalls;
  makeBoards(2, std::nullopt, {{1, dies}});
  openStation(writeJob());
  press(Qt::Key_F5);
  ASSERT_EQ(row(1).state, State::Failed) << row(1).status.toStdString();
  uint32_t id = 0;
  ASSERT_EQ(boards->sim().getDeviceId(1, &id), 0u);
  ASSERT_FALSE(flash::findBoardJournals(1, id, false).named().empty()) << "no journal left: move DeadAfterCalls";

  boards->clearFault();
  answer = true;
  press(Qt::Key_F6);
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_TRUE(questions[0].startsWith("Recover board 1 now?")) << questions[0].toStdString();
  EXPECT_TRUE(flash::findBoardJournals(1, id, false).named().empty());
  EXPECT_EQ(row(1).state, State::Passed) << row(1).status.toStdString();
  // What the journal kept is back around the image.
  const auto flash = boards->sim().flash(1);
  EXPECT_EQ(flash[board::SectorSize * 2 + ImageBytes], 0x11);
  EXPECT_EQ(flash[board::SectorSize * 3 - 1], 0x11);
  EXPECT_EQ(flash[ImageStart], 0x5A);
  EXPECT_EQ(flashSerial(1), *row(1).serial);
}

TEST_F(StationFormTest, ReservationsACrashLeftAreOfferedForResolvingWhenTheJobOpens) {
  makeBoards(2, std::nullopt);
  const QString job = writeJob();
  {
    // A cycle that died after reserving board 1's number.
    flash::SerialLedger ledger(dir.filePath("line3.ledger"));
    const int64_t cycle = ledger.beginCycle();
    flash::SerialRule rule = *flash::loadJobFile(job).serial;
    uint32_t id = 0;
    ASSERT_EQ(boards->sim().getDeviceId(1, &id), 0u);
    ledger.reserve(rule, cycle, {1, "sim", id});
  }
  answer = true;
  form = std::make_unique<StationForm>(*boards, "sim", false);
  form->show();
  form->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  QSignalSpy resolved(form.get(), &StationForm::cycleEnded);
  ASSERT_TRUE(form->openJob(job));
  ASSERT_TRUE(resolved.wait(10'000));
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_TRUE(questions[0].contains("serial 1000 on slot 1")) << questions[0].toStdString();
  // The board never got the number: void, and counted as a failure.
  const QString log = form->LogMemo->toPlainText();
  EXPECT_TRUE(log.contains("slot 1: serial 1000 of board 1 void: ")) << log.toStdString();
  EXPECT_TRUE(log.contains("Reservations resolved: 0 committed, 1 void.")) << log.toStdString();
  EXPECT_TRUE(flash::SerialLedger(dir.filePath("line3.ledger")).unresolved().empty());
  EXPECT_EQ(form->FailedValue->text(), "1");
  QApplication::processEvents();
  press(Qt::Key_F5);
  EXPECT_EQ(*row(0).serial, 1001u);
}

TEST_F(StationFormTest, EachCycleIsAddedToTheLinesFiguresWhenAMetricsFileIsSet) {
  makeBoards(3, FailingBoard);
  const QString job = writeJob();
  const QString metrics = dir.filePath("vorlin.prom");
  openStation(job);
  form->setMetricsFile(std::make_unique<flash::MetricsFile>(metrics));
  press(Qt::Key_F5);
  boards->clearFault();
  press(Qt::Key_F6);

  QFile file(metrics);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const flash::MetricsTotals totals = flash::MetricsTotals::parse(file.readAll());
  EXPECT_EQ(totals.value(R"(vorlin_flash_cycles_total{job="line 3"})"), 2);
  EXPECT_EQ(totals.value(R"(vorlin_flash_boards_total{job="line 3",result="done"})"), 3);
  EXPECT_EQ(totals.value(R"(vorlin_flash_boards_total{job="line 3",result="failed"})"), 1);
  // The retry's one board passed.
  EXPECT_EQ(totals.value(R"(vorlin_flash_last_cycle_yield_ratio{job="line 3"})"), 1);
  EXPECT_TRUE(errors.shown.empty());
}

TEST_F(StationFormTest, OperatorModeHasNoJobButton) {
  makeBoards(1, std::nullopt);
  openStation(writeJob(), true);
  form->show();
  EXPECT_FALSE(form->JobButton->isVisible());
  form->JobClick();  // does nothing, not even a dialog
  EXPECT_EQ(form->job()->name, "line 3");
}

TEST_F(StationFormTest, TheJobDialogSavesOnlyWhatTheCoreTakes) {
  const QString path = writeJob();
  const flash::JobFile job = flash::loadJobFile(path);
  gui::StationJobDialog dialog(job);
  EXPECT_EQ(dialog.FlashStartEdit->text(), "0x20000");
  EXPECT_TRUE(dialog.SerialGroup->isChecked());

  struct Case {
    const char* field;
    QLineEdit* edit;
    const char* text;
    const char* reason;  // in the problem label
  };
  const Case cases[] = {
      {"delay", dialog.DelayEdit, "fast", "Delay: "},
      {"serial first", dialog.SerialFirstEdit, "ten", "Serial first: 'ten' is not a number"},
      {"flash start", dialog.FlashStartEdit, "0x80000", "Flash start: '0x80000' is outside 0x0..0x7FFFF"},
      // The serial inside the image is the core's refusal.
      {"serial address", dialog.SerialAddressEdit, "0x20004", "0x20004"},
  };
  const QByteArray saved = [&] {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll();
  }();
  for (const Case& c : cases) {
    const QString good = c.edit->text();
    c.edit->setText(c.text);
    EXPECT_FALSE(dialog.save(false)) << c.field;
    EXPECT_TRUE(dialog.ProblemLabel->text().contains(c.reason))
        << c.field << ": " << dialog.ProblemLabel->text().toStdString();
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), saved) << c.field << ": the file is as it was";
    c.edit->setText(good);
  }

  dialog.KeepRestCheck->setChecked(false);
  dialog.SerialLastEdit->setText("1099");
  ASSERT_TRUE(dialog.save(false)) << dialog.ProblemLabel->text().toStdString();
  EXPECT_EQ(dialog.savedPath(), path);
  const flash::JobFile again = flash::loadJobFile(path);
  EXPECT_TRUE(again.request.discardRest);
  ASSERT_TRUE(again.serial);
  EXPECT_EQ(again.serial->last, 1099u);
  EXPECT_EQ(again.serial->first, 1000u);
  EXPECT_EQ(again.request.flashStart, std::optional<int64_t>(ImageStart));
}

// The station after a cycle on eight boards with one failure, for the README.
TEST(Screenshots, StationWindowAfterACycleWithOneFailure) {
  const char* shots = std::getenv("VORLIN_SCREENSHOT_DIR");
  if (shots == nullptr) GTEST_SKIP() << "VORLIN_SCREENSHOT_DIR not set";
  QTemporaryDir dir;
  ASSERT_TRUE(QDir(dir.path()).mkpath("home/operator/line3/sim"));
  const QString folder = dir.filePath("home/operator/line3");
  fakes::ScriptedClock clock;
  clock.step = 1000;
  platform::ScopedClock scoped(clock);
  StationBoards boards(folder + "/sim", 8, 5);
  QFile image(folder + "/blinky.bin");
  ASSERT_TRUE(image.open(QIODevice::WriteOnly));
  image.write(QByteArray(ImageBytes, '\x5A'));
  image.close();
  flash::JobFile job;
  job.name = "blinky rev B";
  job.request.op = flash::JobOp::Write;
  job.request.file = image.fileName().toStdString();
  job.request.flashStart = ImageStart;
  flash::SerialRule serial;
  serial.address = SerialAddress;
  serial.first = 240100;
  serial.last = 240999;
  serial.ledger = folder + "/blinky.ledger";
  job.serial = serial;
  flash::saveJobFile(job, folder + "/blinky.vfjob");

  StationForm form(boards, "libzendra.so", false);
  form.resize(900, 600);
  form.show();
  QSignalSpy listed(&form, &StationForm::boardsListed);
  ASSERT_TRUE(form.openJob(folder + "/blinky.vfjob"));
  ASSERT_TRUE(listed.wait(10'000));
  QSignalSpy ended(&form, &StationForm::cycleEnded);
  form.StartClick();
  ASSERT_TRUE(ended.wait(30'000));
  QApplication::processEvents();
  const QString path = QDir(QString::fromLocal8Bit(shots)).filePath("station-window.png");
  ASSERT_TRUE(form.grab().save(path)) << path.toStdString();
}

}  // namespace
