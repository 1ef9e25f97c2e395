// Several boards on one thread (flash::runBoards): each board must get the
// calls and the waits it gets alone, the library must never be entered twice
// at once, and a board that fails must end alone.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "board/FlashProtocol.h"
#include "board/RangeTasks.h"
#include "fakes/RecordingBoard.h"
#include "fakes/ScriptedClock.h"
#include "fakes/TimedRecordingBoard.h"
#include "flash/EraseCheck.h"
#include "flash/Gang.h"
#include "flash/WriteEngine.h"

namespace {

using fakes::BoardCall;

// Every job gets this as its delay, and askedAfter expects the same number of ticks after an
// address write, so both must use the one constant.
constexpr int64_t Delay = 400;
constexpr uint32_t DeviceIdBase = 0x5A7100;
const std::vector<board::BoardIndex> Boards{0, 1, 2};

// Flags a call that begins while another is still inside: the board sleeps
// the scripted clock inside each call, so a second caller would find the
// first still there.
class ReentryFlaggingBoard : public fakes::RecordingBoard {
 public:
  // Nothing sets this back to false, so a single overlap anywhere in a run still shows when the
  // test looks at the end.
  bool overlapped = false;
  int32_t getHighestBoardIndex() override {
    return guarded([&] { return RecordingBoard::getHighestBoardIndex(); });
  }
  uint32_t getName(board::BoardIndex b, uint32_t c, char* buf, uint32_t* len) override {
    return guarded([&] { return RecordingBoard::getName(b, c, buf, len); });
  }
  uint32_t getDeviceId(board::BoardIndex b, uint32_t* id) override {
    return guarded([&] { return RecordingBoard::getDeviceId(b, id); });
  }
  // Each board selects its own address, as separate boards do: a read
  // returns what the board's own last address word selected.
  uint32_t out32(board::BoardIndex b, uint32_t o, uint32_t v) override {
    // Kept per board, because another board's address write may come between this board's own
    // write and its read.
    if (o == board::AddressRegister) selected_[b] = v;
    return guarded([&] { return RecordingBoard::out32(b, o, v); });
  }
  uint32_t in32(board::BoardIndex b, uint32_t o) override {
    return guarded([&] {
      // Called for its effect in the base class; its result is dropped, since the value must
      // follow from the address this board selected.
      RecordingBoard::in32(b, o);
      return readValue(b, selected_[b]);
    });
  }

 private:
  std::map<board::BoardIndex, uint32_t> selected_;
  // Marks the time spent inside one library call. All boards share a thread, so a plain bool is
  // enough: a second entry can only come from code that runs within the first call, such as a
  // sleep that hands control to another board. The result waits in a local so that the flag is
  // cleared before returning, which is why the wrapped call must return a value.
  template <typename F>
  std::invoke_result_t<F> guarded(F call) {
    if (inside_) overlapped = true;
    inside_ = true;
    auto result = call();
    inside_ = false;
    return result;
  }
  bool inside_ = false;
};

using Make = std::function<board::BoardTask<void>(board::Pacer&, board::Board&, board::BoardIndex)>;

// Holds a factory instead of a task, because a coroutine runs once and each board, as well as each
// run alone, needs a fresh one.
struct WorkCase {
  std::string name;
  Make make;
};

const std::vector<uint8_t>& image() {
  // Static, so the bytes outlive any task that is suspended while it still refers to them. The
  // pattern wraps at 256: index 36 gives 253, index 37 gives 260, stored as 4.
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(300);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
    return b;
  }();
  return bytes;
}

// The lambdas capture nothing, because captures would live in the closure and not in the
// coroutine's frame. The pacer and the board are held by reference and must outlive the task.
// Order matters here: later tests pick entry 2 and the last entry by position.
std::vector<WorkCase> workCases() {
  return {
      {"read twice",
       [](board::Pacer& p, board::Board& b, board::BoardIndex i) -> board::BoardTask<void> {
         std::vector<uint8_t> out(200);
         // 200 bytes from 0x3FF80 end at 0x40047, so the read crosses the 64 KiB boundary at
         // 0x40000 after 128 bytes.
         co_await board::readInto(p, {b, i}, 0x3FF80, out, Delay, {}, true);
       }},
      {"verify",
       [](board::Pacer& p, board::Board& b, board::BoardIndex i) -> board::BoardTask<void> {
         co_await board::verifyRange(p, {b, i}, 0x100, image(), Delay);
       }},
      {"erase and check",
       [](board::Pacer& p, board::Board& b, board::BoardIndex i) -> board::BoardTask<void> {
         flash::EraseJob job{b, i, DeviceIdBase + static_cast<uint32_t>(i), flash::EraseMode::Sector, 0, 0, true,
                             0, {}};
         job.firstSector = 2;
         job.lastSector = 3;
         job.delayTicks = Delay;
         co_await flash::eraseAndCheck(p, std::move(job));
       }},
      {"write, chip erase",
       [](board::Pacer& p, board::Board& b, board::BoardIndex i) -> board::BoardTask<void> {
         flash::WriteJob job{b, i, DeviceIdBase + static_cast<uint32_t>(i), {{0x10000, image()}}, Delay, {}, {}, {}};
         job.options.erase = flash::EraseMode::Chip;
         job.options.discardRest = true;
         job.options.full = true;
         co_await flash::writeImage(p, std::move(job));
       }},
  };
}

// What a board asks to wait after a call: the delay after an address write,
// the settle after a command word; nothing otherwise.
int64_t askedAfter(const BoardCall& c, int64_t frequency) {
  if (c.kind == BoardCall::Out && c.offset == board::AddressRegister) return Delay;
  // A word whose upper half is the unlock prefix only leads up to a command and asks for no
  // settle; otherwise the low byte is the opcode.
  if (c.kind == BoardCall::Out && c.offset == board::CommandRegister && (c.value >> 16) != board::UnlockPrefix) {
    const uint32_t opcode = c.value & 0xFF;
    const uint32_t ms = opcode == board::ChipEraseOpcode ? board::ChipEraseSettleMs : board::SectorEraseSettleMs;
    // Whole ticks per millisecond come first, then the product in 64 bits: at 1,000,000 ticks a
    // second, 5 ms would be 5000 ticks.
    return int64_t{ms} * (frequency / 1000);
  }
  return 0;
}

// The reference for the gang runs: the same factory on a library and a clock of its own, so no
// other board can influence the list.
std::vector<BoardCall> aloneCalls(const Make& make, board::BoardIndex index) {
  fakes::RecordingBoard library;
  fakes::ScriptedClock clock;
  board::Pacer pacer(clock);
  board::runAlone(pacer, make(pacer, library, index));
  return library.calls;
}

TEST(GangTest, EachOfThreeBoardsGetsItsAloneCallsAndEveryWaitInFullWithOneCallAtATime) {
  for (const WorkCase& c : workCases()) {
    SCOPED_TRACE(c.name);
    fakes::ScriptedClock clock;
    clock.step = 37;  // coarse: deadlines are overshot, never cut short
    ReentryFlaggingBoard library;
    fakes::TimedRecordingBoard timed(library, clock);
    const auto runs = flash::runBoards<void>(clock, Boards,
                                             [&](board::Pacer& p, board::BoardIndex i) { return c.make(p, timed, i); });
    ASSERT_EQ(runs.size(), Boards.size());
    EXPECT_FALSE(library.overlapped);
    for (const auto& run : runs) {
      SCOPED_TRACE(run.index);
      EXPECT_FALSE(run.error);
      EXPECT_TRUE(run.value);
      EXPECT_EQ(timed.callsOf(run.index), aloneCalls(c.make, run.index));
      EXPECT_GE(run.spins.minTicks, 0);

      // Starts afresh for each board, and other boards' calls are skipped, so a wait is measured
      // between two neighbouring calls of the same board.
      const fakes::TimedRecordingBoard::Timed* previous = nullptr;
      for (const auto& t : timed.calls) {
        if (t.call.board != run.index) continue;
        if (previous != nullptr) {
          // An address write at tick 1000 allows this board's next call at tick 1400 or later,
          // whatever the others did in between.
          EXPECT_GE(t.at - previous->at, askedAfter(previous->call, clock.frequency)) << "after " << previous->call;
        }
        previous = &t;
      }
    }
    // The boards ran at once: board 1 began before board 0 was done.
    size_t lastOfZero = 0;
    // The list size stands for "not seen yet". If board 1 made no call, it stays above lastOfZero
    // and the check below fails.
    size_t firstOfOne = timed.calls.size();
    for (size_t k = 0; k < timed.calls.size(); ++k) {
      if (timed.calls[k].call.board == 0) lastOfZero = k;
      if (timed.calls[k].call.board == 1 && firstOfOne == timed.calls.size()) firstOfOne = k;
    }
    const bool interleaved = firstOfOne < lastOfZero;
    EXPECT_TRUE(interleaved);
  }
}

TEST(GangTest, OneBoardAloneIsTheSingleBoardRunExactly) {
  const WorkCase c = workCases().back();
  fakes::RecordingBoard library;
  fakes::ScriptedClock clock;
  const board::BoardIndex one[] = {1};
  const auto runs =
      flash::runBoards<void>(clock, one, [&](board::Pacer& p, board::BoardIndex i) { return c.make(p, library, i); });
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(library.calls, aloneCalls(c.make, 1));

  // aloneCalls returns only the calls, so a second run alone is needed to compare the clock's
  // sleeps and counter reads too.
  fakes::ScriptedClock aloneClock;
  fakes::RecordingBoard aloneLibrary;
  board::Pacer pacer(aloneClock);
  board::runAlone(pacer, c.make(pacer, aloneLibrary, 1));
  EXPECT_EQ(clock.sleeps, aloneClock.sleeps);
  EXPECT_EQ(clock.counterReads, aloneClock.counterReads);
}

TEST(GangTest, ABoardThatFailsEndsAloneAndTheOthersFinishWithTheirOwnCalls) {
  const WorkCase c = workCases()[2];  // erase and check: settles and reads
  fakes::ScriptedClock clock;
  fakes::RecordingBoard library;
  fakes::TimedRecordingBoard timed(library, clock);
  int callsOfOne = 0;
  timed.beforeCall = [&](const BoardCall& call) {
    // Thrown before the 40th call gets through, which is why 39 calls are expected for board 1
    // below.
    if (call.board == 1 && ++callsOfOne == 40) throw std::runtime_error("board 1 vanished");
  };
  const auto runs = flash::runBoards<void>(clock, Boards, [&](board::Pacer& p, board::BoardIndex i) {
    // Board 2's job is refused before it starts: it must send nothing.
    if (i == 2) throw std::invalid_argument("refused");
    return c.make(p, timed, i);
  });
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_TRUE(runs[0].value);
  EXPECT_EQ(timed.callsOf(0), aloneCalls(c.make, 0));
  ASSERT_TRUE(runs[1].error);
  EXPECT_THROW(std::rethrow_exception(runs[1].error), std::runtime_error);
  EXPECT_FALSE(runs[1].value);
  EXPECT_EQ(timed.callsOf(1).size(), 39u);
  ASSERT_TRUE(runs[2].error);
  EXPECT_THROW(std::rethrow_exception(runs[2].error), std::invalid_argument);
  EXPECT_TRUE(timed.callsOf(2).empty());
}

}  // namespace
