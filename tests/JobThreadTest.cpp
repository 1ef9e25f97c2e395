// Jobs as they come on one board thread (flash::JobThread), on the simulated
// board library loaded as a program loads it: a board one job holds is
// refused to the next or waited for, a stop ends a wait, closing the thread
// ends every job, and work handed to the thread runs there.
#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "board/BoardLibrary.h"
#include "fakes/Scoped.h"
#include "flash/BoardSession.h"
#include "flash/JobThread.h"
#include "platform/Clock.h"

namespace {

// What a job told, kept for the test's thread.
class Told : public flash::JobEvents {
 public:
  void progress(const flash::ProgressEvent& event) override {
    const std::lock_guard lock(mutex_);
    ++progressEvents;
    if (onProgress) onProgress(event);
    changed_.notify_all();
  }
  void log(board::BoardIndex board, const QString& text) override {
    const std::lock_guard lock(mutex_);
    logs << QString("%1: %2").arg(board).arg(text);
    changed_.notify_all();
  }
  void waitForLog(const QString& part) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !logs.filter(part).isEmpty(); });
  }
  void waitForProgress() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return progressEvents > 0; });
  }
  QStringList logged() {
    const std::lock_guard lock(mutex_);
    return logs;
  }

  std::function<void(const flash::ProgressEvent&)> onProgress;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int progressEvents = 0;
  QStringList logs;
};

class JobThreadTest : public ::testing::Test {
 protected:
  // Two boards with no timing of their own: a job's delay is all it waits.
  fakes::ScopedEnvironment environment_{{"ZENDRA_SIM_BOARDS", "2"},          {"ZENDRA_SIM_STATE_DIR", nullptr},
                                        {"ZENDRA_SIM_ACCESS_US", "0"},       {"ZENDRA_SIM_RECOVERY_US", "0"},
                                        {"ZENDRA_SIM_JITTER_US", "0"},       {"ZENDRA_SIM_PROGRAM_US", "0"},
                                        {"ZENDRA_SIM_SECTOR_ERASE_MS", "0"}, {"ZENDRA_SIM_CHIP_ERASE_MS", "0"}};
  std::unique_ptr<board::BoardLibrary> library_ = board::BoardLibrary::load(VORLIN_SIM_LIBRARY);

  // A blank-check of the board's whole flash: at 16 µs it runs for seconds,
  // until stopped.
  static flash::JobRequest blankCheck(int64_t board, const char* delay, bool wait = false) {
    flash::JobRequest request;
    request.op = flash::JobOp::BlankCheck;
    request.boards = flash::BoardChoice{flash::BoardChoice::Kind::List, {board}};
    request.delay = delay;
    request.wait = wait;
    return request;
  }
};

TEST_F(JobThreadTest, AJobOnAHeldBoardIsRefusedOrWaitsAndAStopEndsItsWait) {
  flash::JobThread thread(*library_, platform::realClock(), "test");
  auto holderStop = std::make_shared<board::StopFlag>(false);
  auto holderTold = std::make_shared<Told>();
  const auto holder = thread.start(blankCheck(0, "16"), holderTold, holderStop);
  flash::JobRequest everyBoard = blankCheck(0, "0");
  everyBoard.boards = flash::BoardChoice{flash::BoardChoice::Kind::All, {}};
  const auto refused = thread.start(blankCheck(0, "0"));
  const auto refusedAll = thread.start(everyBoard);
  auto waitingTold = std::make_shared<Told>();
  const auto waiting = thread.start(blankCheck(0, "0", true), waitingTold);
  const auto givenUp = thread.start(blankCheck(0, "0", true));
  const auto otherBoard = thread.start(blankCheck(1, "0"));
  EXPECT_EQ(holder->id(), 1);

  for (const auto& job : {refused, refusedAll}) {
    const flash::JobResult& result = job->wait();
    EXPECT_EQ(result.error, flash::ErrorKind::Busy);
    EXPECT_EQ(result.message.toStdString(), "board 0 is in use by job 1");
    EXPECT_TRUE(result.boards.empty());
  }
  // Another board runs beside it meanwhile.
  const flash::JobResult& other = otherBoard->wait();
  EXPECT_EQ(other.error, flash::ErrorKind::None) << other.message.toStdString();
  ASSERT_EQ(other.boards.size(), 1u);
  EXPECT_EQ(other.boards[0].kind, flash::ResultKind::Done);

  givenUp->stop();
  const flash::JobResult& stopped = givenUp->wait();
  EXPECT_EQ(stopped.error, flash::ErrorKind::Stopped);
  EXPECT_EQ(stopped.message.toStdString(), "stopped while waiting for board 0, in use by job 1");
  EXPECT_TRUE(stopped.boards.empty());
  EXPECT_FALSE(holder->ended());
  EXPECT_FALSE(waiting->ended());

  holderTold->waitForProgress();
  holderStop->store(true);
  const flash::JobResult& held = holder->wait();
  EXPECT_EQ(held.error, flash::ErrorKind::Stopped);
  ASSERT_EQ(held.boards.size(), 1u);
  EXPECT_EQ(held.boards[0].kind, flash::ResultKind::Stopped);

  const flash::JobResult& waited = waiting->wait();
  EXPECT_EQ(waited.error, flash::ErrorKind::None) << waited.message.toStdString();
  ASSERT_EQ(waited.boards.size(), 1u);
  EXPECT_EQ(waited.boards[0].kind, flash::ResultKind::Done);
  EXPECT_TRUE(waitingTold->logged().contains("0: waiting for board 0, in use by job 1"))
      << waitingTold->logged().join(" | ").toStdString();
}

TEST_F(JobThreadTest, ClosingTheThreadStopsARunningJobAndOneWaitingForIt) {
  flash::JobThread::Handle running, waiting;
  {
    flash::JobThread thread(*library_, platform::realClock(), "test");
    auto told = std::make_shared<Told>();
    running = thread.start(blankCheck(0, "16"), told);
    waiting = thread.start(blankCheck(0, "0", true));
    told->waitForProgress();
  }
  ASSERT_TRUE(running->ended());
  ASSERT_TRUE(waiting->ended());
  const flash::JobResult& r = running->wait();
  EXPECT_EQ(r.error, flash::ErrorKind::Stopped);
  ASSERT_EQ(r.boards.size(), 1u);
  EXPECT_EQ(r.boards[0].kind, flash::ResultKind::Stopped);
  EXPECT_EQ(waiting->wait().error, flash::ErrorKind::Stopped);
  EXPECT_TRUE(waiting->wait().boards.empty());
}

// A job waiting for a board another holder has locked waits inside its
// opening, where the thread takes no step: closing must still reach it.
TEST_F(JobThreadTest, ClosingTheThreadStopsAJobWaitingForAnotherHoldersLock) {
  // Held as another process would hold it, before the board thread makes a
  // call, so the library is never entered from two threads.
  const auto other = flash::BoardSession::open({.board = *library_,
                                                .libraryFile = library_->loadedFile(),
                                                .index = 0,
                                                .purpose = flash::BoardPurpose::Inspect,
                                                .holder = "another program",
                                                .note = {}});
  flash::JobThread::Handle waiting;
  auto told = std::make_shared<Told>();
  {
    flash::JobThread thread(*library_, platform::realClock(), "test");
    waiting = thread.start(blankCheck(0, "0", true), told);
    told->waitForLog("in use by another program");
  }
  ASSERT_TRUE(waiting->ended());
  EXPECT_EQ(waiting->wait().error, flash::ErrorKind::Stopped) << waiting->wait().message.toStdString();
}

TEST_F(JobThreadTest, WorkHandedToTheThreadRunsThereAtOnceFromAnEventHandler) {
  flash::JobThread thread(*library_, platform::realClock(), "test");
  const std::thread::id boardThread = thread.call([](board::BoardLibrary&) { return std::this_thread::get_id(); });
  EXPECT_NE(boardThread, std::this_thread::get_id());
  EXPECT_THROW(thread.call([](board::BoardLibrary&) -> int { throw std::runtime_error("refused"); }),
               std::runtime_error);

  // A handler on the board thread that hands work to it would wait for
  // itself if the work were queued.
  auto told = std::make_shared<Told>();
  std::thread::id handlerThread;
  int32_t highest = -1;
  told->onProgress = [&](const flash::ProgressEvent&) {
    if (highest >= 0) return;
    handlerThread = std::this_thread::get_id();
    highest = thread.call([](board::BoardLibrary& library) { return library.getHighestBoardIndex(); });
  };
  const auto job = thread.start(blankCheck(1, "0"), told);
  EXPECT_EQ(job->wait().error, flash::ErrorKind::None);
  EXPECT_EQ(handlerThread, boardThread);
  EXPECT_EQ(highest, 1);
  // Nor may it wait for its own job: that is refused, not a hang.
  auto again = std::make_shared<Told>();
  std::mutex mutex;
  flash::JobThread::Handle self;
  bool tried = false;
  bool refused = false;
  again->onProgress = [&](const flash::ProgressEvent&) {
    const std::lock_guard lock(mutex);
    if (!self || tried) return;
    tried = true;
    try {
      (void)self->wait();
    } catch (const std::logic_error&) {
      refused = true;
    }
  };
  const auto second = thread.start(blankCheck(1, "2"), again);
  {
    const std::lock_guard lock(mutex);
    self = second;
  }
  EXPECT_EQ(second->wait().error, flash::ErrorKind::None);
  const std::lock_guard lock(mutex);
  EXPECT_TRUE(tried);
  EXPECT_TRUE(refused);
}

}  // namespace
