// Board tasks under the scheduler: one task must drive its board exactly as
// the blocking byte loops do; several must interleave without shortening any
// board's waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/FlashOperations.h"
#include "board/RangeTasks.h"
#include "board/Scheduler.h"
#include "board/Ticks.h"
#include "fakes/RecordingBoard.h"
#include "fakes/ScriptedClock.h"
#include "fakes/TimedRecordingBoard.h"

namespace {

using fakes::BoardCall;

constexpr int64_t Index = 0;
constexpr uint32_t Unlock = board::unlockWord(0x5A7100);

struct LoopCase {
  std::string name;
  int64_t delayTicks;
  int64_t clockStep;
  std::function<void(const board::FlashLink&, int64_t delay)> blocking;
  std::function<board::BoardTask<void>(board::Pacer&, board::BoardLink, int64_t delay)> task;
};

const std::vector<uint8_t>& sampleBytes() {
  static const std::vector<uint8_t> bytes{0x12, 0xFF, 0x00, 0xA5, 0xFF, 0x7E, 0x01};
  return bytes;
}

std::vector<LoopCase> loopCases() {
  const std::vector<uint8_t>& bytes = sampleBytes();
  return {
      {"read", 7, 1, [](const board::FlashLink& l, int64_t d) { board::readRange(l, 0x1FFFC, 9, false, d); },
       [](board::Pacer& p, board::BoardLink l, int64_t d) -> board::BoardTask<void> {
         co_await board::readRange(p, l, 0x1FFFC, 9, d);
       }},
      // A step that overshoots every deadline, so the lateness is not zero.
      {"read, coarse counter", 7, 3,
       [](const board::FlashLink& l, int64_t d) { board::readRange(l, 0x40, 5, false, d); },
       [](board::Pacer& p, board::BoardLink l, int64_t d) -> board::BoardTask<void> {
         co_await board::readRange(p, l, 0x40, 5, d);
       }},
      {"negative delay", -5, 1, [](const board::FlashLink& l, int64_t d) { board::readRange(l, 0x40, 3, false, d); },
       [](board::Pacer& p, board::BoardLink l, int64_t d) -> board::BoardTask<void> {
         co_await board::readRange(p, l, 0x40, 3, d);
       }},
      {"program", 5, 2, [&](const board::FlashLink& l, int64_t d) { board::programRange(l, 0x300, bytes, false, d); },
       [&](board::Pacer& p, board::BoardLink l, int64_t d) -> board::BoardTask<void> {
         co_await board::programRange(p, l, 0x300, bytes, d);
       }},
      {"program erased", 5, 1,
       [&](const board::FlashLink& l, int64_t d) { board::programErasedRange(l, 0x300, bytes, d); },
       [&](board::Pacer& p, board::BoardLink l, int64_t d) -> board::BoardTask<void> {
         co_await board::programErasedRange(p, l, 0x300, bytes, d);
       }},
      {"verify", 4, 1, [&](const board::FlashLink& l, int64_t d) { board::verifyRange(l, 0x300, bytes, d); },
       [&](board::Pacer& p, board::BoardLink l, int64_t d) -> board::BoardTask<void> {
         co_await board::verifyRange(p, l, 0x300, bytes, d);
       }},
      {"erase", 0, 1, [](const board::FlashLink& l, int64_t) { board::eraseSectors(l, Unlock, 2, 4); },
       [](board::Pacer& p, board::BoardLink l, int64_t) -> board::BoardTask<void> {
         co_await board::eraseSectors(p, l, Unlock, 2, 4);
       }},
  };
}

// busyWait's lateness for the same waits, summed, by replaying them alone.
int64_t blockingLateness(int64_t waits, int64_t delay, int64_t step) {
  fakes::ScriptedClock clock;
  clock.step = step;
  int64_t total = 0;
  for (int64_t i = 0; i < waits; ++i) total += board::busyWait(clock, delay);
  return total;
}

TEST(SchedulerTest, OneTaskMakesTheBlockingLoopsCallsWaitsAndSleeps) {
  for (const LoopCase& c : loopCases()) {
    SCOPED_TRACE(c.name);
    fakes::RecordingBoard blockingBoard;
    fakes::ScriptedClock blockingClock;
    blockingClock.step = c.clockStep;
    c.blocking(board::FlashLink{blockingBoard, Index, blockingClock}, c.delayTicks);

    fakes::RecordingBoard taskBoard;
    fakes::ScriptedClock taskClock;
    taskClock.step = c.clockStep;
    board::Pacer pacer(taskClock);
    board::runAlone(pacer, c.task(pacer, board::BoardLink{taskBoard, Index}, c.delayTicks));

    EXPECT_EQ(taskBoard.calls, blockingBoard.calls);
    EXPECT_EQ(taskClock.sleeps, blockingClock.sleeps);
    if (blockingClock.sleeps.empty()) {
      // Every wait a spin on the counter, read as often as busyWait reads it.
      EXPECT_EQ(taskClock.counterReads, blockingClock.counterReads);
      EXPECT_EQ(pacer.spins().totalTicks, blockingLateness(pacer.spins().count, c.delayTicks, c.clockStep));
    } else {
      EXPECT_EQ(pacer.settles().count, static_cast<int64_t>(blockingClock.sleeps.size()));
    }
  }
}

TEST(SchedulerTest, OneTaskStopsAtTheSameByteAsTheBlockingLoop) {
  board::StopFlag stop{false};
  int64_t progressCalls = 0;
  const board::LoopControl control{[&](int64_t done) {
                                     if (++progressCalls == 1) stop = done > 0;
                                   },
                                   &stop};
  fakes::RecordingBoard blockingBoard;
  fakes::ScriptedClock blockingClock;
  int64_t blockingDone = -1;
  try {
    board::readRange(board::FlashLink{blockingBoard, Index, blockingClock}, 0, 3 * board::ProgressBlock, false, 0,
                     control);
  } catch (const board::Stopped& s) {
    blockingDone = s.done;
  }

  stop = false;
  progressCalls = 0;
  fakes::RecordingBoard taskBoard;
  fakes::ScriptedClock taskClock;
  board::Pacer pacer(taskClock);
  int64_t taskDone = -1;
  try {
    board::runAlone(pacer, board::readRange(pacer, {taskBoard, Index}, 0, 3 * board::ProgressBlock, 0, control));
  } catch (const board::Stopped& s) {
    taskDone = s.done;
  }
  EXPECT_EQ(taskDone, board::ProgressBlock);
  EXPECT_EQ(taskDone, blockingDone);
  EXPECT_EQ(taskBoard.calls, blockingBoard.calls);
}

// Board 0 reads while board 1 waits out a sector erase and then programs.
class SchedulerTwoBoardsTest : public ::testing::Test {
 protected:
  static constexpr int64_t ReadDelay = 1000;
  static constexpr int64_t ProgramDelay = 300;
  const std::vector<uint8_t> program_{0x11, 0x22, 0x33, 0x44};

  static board::BoardTask<void> readWork(board::Pacer& p, board::BoardLink l) {
    co_await board::readRange(p, l, 0x2000, 100, ReadDelay);
  }
  static board::BoardTask<void> eraseThenProgram(board::Pacer& p, board::BoardLink l,
                                                 const std::vector<uint8_t>& bytes) {
    co_await board::eraseSectors(p, l, Unlock, 3, 3);
    co_await board::programRange(p, l, 0x30000, bytes, ProgramDelay);
  }

  std::vector<BoardCall> aloneTrace(int64_t index) {
    fakes::RecordingBoard alone;
    fakes::ScriptedClock clock;
    const board::FlashLink link{alone, index, clock};
    if (index == 0) {
      board::readRange(link, 0x2000, 100, false, ReadDelay);
    } else {
      board::eraseSectors(link, Unlock, 3, 3);
      board::programRange(link, 0x30000, program_, false, ProgramDelay);
    }
    return alone.calls;
  }
};

TEST_F(SchedulerTwoBoardsTest, EachBoardSeesItsOwnTraceAndEveryWaitInFull) {
  fakes::ScriptedClock clock;
  fakes::RecordingBoard library;
  fakes::TimedRecordingBoard timed(library, clock);
  board::Pacer pacerA(clock);
  board::Pacer pacerB(clock);
  board::BoardTask<void> a = readWork(pacerA, {timed, 0});
  board::BoardTask<void> b = eraseThenProgram(pacerB, {timed, 1}, program_);
  board::Scheduler scheduler(clock);
  scheduler.add(pacerA, a);
  scheduler.add(pacerB, b);
  scheduler.run();
  a.result();
  b.result();

  EXPECT_EQ(timed.callsOf(0), aloneTrace(0));
  EXPECT_EQ(timed.callsOf(1), aloneTrace(1));

  // Each board's gap after a call that starts a wait is at least that wait.
  const int64_t settleTicks = int64_t{board::SectorEraseSettleMs} * (clock.frequency / 1000);
  for (int64_t index : {0, 1}) {
    const fakes::TimedRecordingBoard::Timed* previous = nullptr;
    int64_t checked = 0;
    for (const auto& t : timed.calls) {
      if (t.call.board != index) continue;
      if (previous != nullptr) {
        const BoardCall& p = previous->call;
        int64_t asked = 0;
        if (p.kind == BoardCall::Out && p.offset == board::AddressRegister) {
          asked = (p.value & board::WriteFlag) != 0 ? ProgramDelay : ReadDelay;
        } else if (p.kind == BoardCall::Out && p.offset == board::CommandRegister && p.value != Unlock) {
          asked = settleTicks;
        }
        EXPECT_GE(t.at - previous->at, asked) << "board " << index << " after " << p;
        if (asked > 0) ++checked;
      }
      previous = &t;
    }
    EXPECT_GT(checked, 0);
  }

  // Board 0 did all its reads inside board 1's settle, and the thread slept
  // only for what was left of that settle once nothing else could run.
  const std::vector<BoardCall> all = timed.plainCalls();
  size_t lastOfA = 0;
  size_t firstProgramOfB = all.size();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].board == 0) lastOfA = i;
    if (all[i].board == 1 && all[i].offset == board::DataRegister && firstProgramOfB == all.size()) firstProgramOfB = i;
  }
  EXPECT_LT(lastOfA, firstProgramOfB);
  EXPECT_EQ(clock.sleeps, std::vector<uint32_t>{board::SectorEraseSettleMs});
  EXPECT_GE(pacerA.spins().minTicks, 0);
  EXPECT_EQ(pacerA.spins().count, 100);
  EXPECT_EQ(pacerB.settles().count, 1);
}

TEST_F(SchedulerTwoBoardsTest, ATaskThatThrowsEndsAloneAndItsErrorComesOutOfItsResult) {
  fakes::ScriptedClock clock;
  fakes::RecordingBoard library;
  fakes::TimedRecordingBoard timed(library, clock);
  int boardOneCalls = 0;
  timed.beforeCall = [&](const BoardCall& c) {
    if (c.board == 1 && ++boardOneCalls == 5) throw std::runtime_error("board 1 vanished");
  };
  board::Pacer pacerA(clock);
  board::Pacer pacerB(clock);
  board::BoardTask<void> a = readWork(pacerA, {timed, 0});
  board::BoardTask<void> b = eraseThenProgram(pacerB, {timed, 1}, program_);
  board::Scheduler scheduler(clock);
  scheduler.add(pacerA, a);
  scheduler.add(pacerB, b);
  scheduler.run();
  EXPECT_NO_THROW(a.result());
  EXPECT_THROW(b.result(), std::runtime_error);
  EXPECT_EQ(timed.callsOf(0), aloneTrace(0));
}

// A long-lived loop: board 1 starts erasing alone; board 0's read is added by
// the hook between two slices of that erase's settle, once the thread has
// slept. Each board must still get exactly its alone trace and every wait in
// full, and the hook must hear of each task's end once.
TEST_F(SchedulerTwoBoardsTest, ServeTakesATaskAddedDuringAnotherTasksEraseAndToldOfEachEnd) {
  fakes::ScriptedClock clock;
  fakes::RecordingBoard library;
  fakes::TimedRecordingBoard timed(library, clock);
  board::Pacer pacerA(clock);
  board::Pacer pacerB(clock);
  board::BoardTask<void> a = readWork(pacerA, {timed, 0});
  board::BoardTask<void> b = eraseThenProgram(pacerB, {timed, 1}, program_);
  board::Scheduler scheduler(clock);
  constexpr uint32_t SliceMs = 10;
  int calls = 0;
  size_t ended = 0;
  size_t callsOfBWhenAAdded = 0;
  std::vector<size_t> tasksSeen;
  scheduler.serve(
      [&](const board::Scheduler::Between& state) {
        ++calls;
        ended += state.ended;
        tasksSeen.push_back(state.tasks);
        if (calls == 1) scheduler.add(pacerB, b);
        if (!clock.sleeps.empty() && callsOfBWhenAAdded == 0) {
          callsOfBWhenAAdded = timed.callsOf(1).size();
          scheduler.add(pacerA, a);
        }
        return ended < 2;
      },
      SliceMs);
  a.result();
  b.result();
  EXPECT_EQ(ended, 2u);
  EXPECT_EQ(tasksSeen.front(), 0u);
  EXPECT_EQ(tasksSeen.back(), 0u);
  EXPECT_EQ(*std::max_element(tasksSeen.begin(), tasksSeen.end()), 2u);

  EXPECT_EQ(timed.callsOf(0), aloneTrace(0));
  EXPECT_EQ(timed.callsOf(1), aloneTrace(1));
  // Board 0 came in during the settle: after board 1's erase command, with
  // all its reads before board 1's first program cycle.
  EXPECT_GT(callsOfBWhenAAdded, 0u);
  const std::vector<BoardCall> all = timed.plainCalls();
  size_t lastOfA = 0;
  size_t firstProgramOfB = all.size();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].board == 0) lastOfA = i;
    if (all[i].board == 1 && all[i].offset == board::DataRegister && firstProgramOfB == all.size()) firstProgramOfB = i;
  }
  EXPECT_LT(lastOfA, firstProgramOfB);

  // The settle was slept in slices, never past one, and in all at least the
  // settle time: board 1's first call after its erase came no sooner.
  uint64_t slept = 0;
  for (const uint32_t ms : clock.sleeps) {
    EXPECT_LE(ms, SliceMs);
    slept += ms;
  }
  EXPECT_GE(slept, uint64_t{board::SectorEraseSettleMs} - 1);
  EXPECT_EQ(pacerB.settles().count, 1);
  EXPECT_GE(pacerB.settles().minTicks, 0);
  EXPECT_EQ(pacerA.spins().count, 100);
}

// With nothing to run the loop only asks the hook, which decides when it ends.
TEST(SchedulerTest, ServeWithoutTasksOnlyAsksTheHook) {
  fakes::ScriptedClock clock;
  board::Scheduler scheduler(clock);
  int calls = 0;
  scheduler.serve([&](const board::Scheduler::Between& state) {
    EXPECT_EQ(state.tasks, 0u);
    EXPECT_EQ(state.ended, 0u);
    return ++calls < 3;
  });
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(clock.counterReads, 0);
  EXPECT_TRUE(clock.sleeps.empty());
}

}  // namespace
