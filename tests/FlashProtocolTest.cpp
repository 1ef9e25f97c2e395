// Register traces of the flash protocol: what each cycle and command puts on
// the board, in which order, and where it waits.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "board/FlashOperations.h"
#include "board/FlashProtocol.h"
#include "fakes/RecordingBoard.h"
#include "fakes/ScriptedClock.h"

namespace {

using fakes::BoardCall;
using fakes::deviceId;
using fakes::in;
using fakes::out;

// Pins the exact register calls of the read, program, test-area and erase functions, and where
// their waits fall. The board double notes the clock's counter reads before each call, and the
// clock double notes the board's calls before each sleep, so the two traces together give one
// order of events. The counter advances one tick per read, which turns a delay in ticks into a
// predictable number of reads. Parameterised suites feed addresses, bytes and opcodes through the
// same fixture.
constexpr int64_t Index = 3;

// A busy-wait reads the counter once for its start and then until `ticks`
// have passed; at one tick per read that is ticks + 1 reads, two at least.
constexpr int64_t waitReads(int64_t ticks) { return ticks < 1 ? 2 : ticks + 1; }

// Tells the main and the off delay apart by their length in counter reads.
constexpr int64_t MainTicks = 7;
constexpr int64_t OffTicks = 3;
// 7 ticks take 8 reads and 3 ticks take 4, so exchanged delays change the traces. Lengths such as
// 0 and 1 would both take 2 reads and hide an exchange; this stops the build instead.
static_assert(waitReads(MainTicks) != waitReads(OffTicks));

class FlashProtocolTest : public ::testing::Test {
 protected:
  // Notes how many counter reads came before each board call.
  struct TimedBoard : fakes::RecordingBoard {
    // Borrowed from the fixture and set in its constructor; a call made before that would
    // dereference null.
    const fakes::ScriptedClock* clock = nullptr;
    std::vector<int64_t> readsBefore;
    uint32_t getDeviceId(board::BoardIndex b, uint32_t* id) override {
      // Noted before the call is passed on. With one entry from each of the three overrides,
      // readsBefore lines up with the recorded calls by position.
      readsBefore.push_back(clock->counterReads);
      return RecordingBoard::getDeviceId(b, id);
    }
    uint32_t out32(board::BoardIndex b, uint32_t offset, uint32_t value) override {
      readsBefore.push_back(clock->counterReads);
      return RecordingBoard::out32(b, offset, value);
    }
    uint32_t in32(board::BoardIndex b, uint32_t offset) override {
      readsBefore.push_back(clock->counterReads);
      return RecordingBoard::in32(b, offset);
    }
  };

  // Notes how many board calls came before each sleep.
  struct TracingClock : fakes::ScriptedClock {
    const fakes::RecordingBoard* board = nullptr;
    std::vector<size_t> callsBeforeSleep;
    void sleepMs(uint32_t milliseconds) override {
      // Counted before the sleep is passed on, so a value of 3 means three board calls were
      // already made when the sleep began.
      callsBeforeSleep.push_back(board->calls.size());
      ScriptedClock::sleepMs(milliseconds);
    }
  };

  // The two doubles point at each other, which is possible once both exist, so the pointers are
  // set here and not as the members are built. A step of 1 is what waitReads assumes. The low half
  // of the device ID, 0x5678, comes back in the unlock word that the command tests expect.
  FlashProtocolTest() {
    board_.clock = &clock_;
    clock_.board = &board_;
    clock_.step = 1;
    board_.boards[Index].deviceId = 0x12345678;
  }

  TimedBoard board_;
  TracingClock clock_;
  // Takes both doubles, so it must be declared after them.
  board::FlashLink link_{board_, Index, clock_};
};

// --- the main window's cycles ------------------------------------------------

struct ReadCase {
  // Expected unchanged in the address register: a read carries no flag in bit 31.
  uint32_t address;
  uint32_t word;  // what the data register answers
  uint8_t byte;
};

class ReadCycleTest : public FlashProtocolTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadCycleTest, SelectsTheAddressWaitsAndKeepsTheLowByte) {
  const ReadCase c = GetParam();
  board_.readValue = [&](int64_t, uint32_t) { return c.word; };
  EXPECT_EQ(board::readCycle(link_, c.address, 40), c.byte);
  EXPECT_EQ(board_.calls, (std::vector<BoardCall>{out(Index, 0x70, c.address), in(Index, 0x74)}));
  // With 40 ticks the address goes out at 0 counter reads and the data read follows after 41. A
  // wait placed elsewhere would shift the second number.
  EXPECT_EQ(board_.readsBefore, (std::vector<int64_t>{0, waitReads(40)}));
  EXPECT_EQ(clock_.counterReads, waitReads(40)) << "no wait after the data read";
}

INSTANTIATE_TEST_SUITE_P(Addresses, ReadCycleTest,
                         ::testing::Values(ReadCase{0x7FFFF, 0xABCDEF12, 0x12}, ReadCase{0, 0xFFFFFF80, 0x80},
                                           ReadCase{0x10000, 0x000000FF, 0xFF}, ReadCase{0x12345, 0x5A5A5A00, 0x00}));

struct ProgramCase {
  uint32_t address;
  uint8_t value;
  // The address with bit 31 set, for example 0x12345 becoming 0x80012345.
  uint32_t addressWord;
};

class ProgramCycleTest : public FlashProtocolTest, public ::testing::WithParamInterface<ProgramCase> {};

TEST_P(ProgramCycleTest, LatchesTheByteThenWritesTheAddressWithTheWriteFlag) {
  const ProgramCase c = GetParam();
  board::programCycle(link_, c.address, c.value, 40);
  EXPECT_EQ(board_.calls, (std::vector<BoardCall>{out(Index, 0x74, c.value), out(Index, 0x70, c.addressWord)}));
  // Both entries are 0 because the data byte and the address go out back to back; the 41 reads of
  // the 40-tick wait come afterwards.
  EXPECT_EQ(board_.readsBefore, (std::vector<int64_t>{0, 0})) << "no wait between the two writes";
  EXPECT_EQ(clock_.counterReads, waitReads(40)) << "the wait follows the address write";
}

INSTANTIATE_TEST_SUITE_P(Addresses, ProgramCycleTest,
                         ::testing::Values(ProgramCase{0x7FFFF, 0x5A, 0x8007FFFF}, ProgramCase{0, 0x80, 0x80000000},
                                           ProgramCase{0x12345, 0xFF, 0x80012345},
                                           ProgramCase{0x10000, 0x00, 0x80010000}));

// The two reads are the start of the wait and one comparison, so even a delay of zero or less
// looks at the counter again before going on.
TEST_F(FlashProtocolTest, ZeroAndNegativeDelaysStillReadTheCounterTwice) {
  for (const int64_t ticks : {int64_t{0}, int64_t{-5}, int64_t{-1} << 40}) {
    SCOPED_TRACE(ticks);
    // The clock keeps counting across the loop, so each pass is measured from its own start.
    const int64_t before = clock_.counterReads;
    board::programCycle(link_, 0, 0, ticks);
    EXPECT_EQ(clock_.counterReads - before, 2);
  }
}

// --- the analysis window's cycles on the test area ------------------------------

struct TestAreaCase {
  uint16_t offset;
  // The offset added to 0x70000: 0xFFFF lands on 0x7FFFF, the last flash byte.
  uint32_t address;  // where it lands in the flash
};

class TestAreaTest : public FlashProtocolTest, public ::testing::WithParamInterface<TestAreaCase> {};

// The main wait of 8 counter reads lies between the address write and the data read, and the off
// wait of 4 follows the data read, 12 in all. The second total is what proves the off wait, since
// no board call comes after it.
TEST_P(TestAreaTest, ReadSelectsInSectorSevenAndWaitsMainThenOff) {
  const TestAreaCase c = GetParam();
  board_.readValue = [](int64_t, uint32_t) { return 0xABCDEF12u; };
  EXPECT_EQ(board::readTestByte(link_, c.offset, MainTicks, OffTicks), 0x12);
  EXPECT_EQ(board_.calls, (std::vector<BoardCall>{out(Index, 0x70, c.address), in(Index, 0x74)}));
  EXPECT_EQ(board_.readsBefore, (std::vector<int64_t>{0, waitReads(MainTicks)}));
  EXPECT_EQ(clock_.counterReads, waitReads(MainTicks) + waitReads(OffTicks));
}

// Measuring must not change the cycle, so the expected trace is the same as for the untimed read.
// With one tick per read both waits end exactly on their tick, hence a lateness of 0.
TEST_P(TestAreaTest, TheTimedReadMakesTheSameCallsAndReadingsOnTime) {
  const TestAreaCase c = GetParam();
  board_.readValue = [](int64_t, uint32_t) { return 0xABCDEF12u; };
  const board::TestRead read = board::readTestByteTimed(link_, c.offset, MainTicks, OffTicks);
  EXPECT_EQ(read.value, 0x12);
  EXPECT_EQ(read.lateTicks, 0);
  EXPECT_EQ(board_.calls, (std::vector<BoardCall>{out(Index, 0x70, c.address), in(Index, 0x74)}));
  EXPECT_EQ(board_.readsBefore, (std::vector<int64_t>{0, waitReads(MainTicks)}));
  EXPECT_EQ(clock_.counterReads, waitReads(MainTicks) + waitReads(OffTicks));
}

// The order of the waits is the reverse of a read: off first, between data and address, then main.
TEST_P(TestAreaTest, WriteWaitsOffBetweenTheWritesAndMainAfter) {
  const TestAreaCase c = GetParam();
  for (const uint8_t value : {uint8_t{0x80}, uint8_t{0xFF}}) {
    SCOPED_TRACE(int{value});
    board_.calls.clear();
    board_.readsBefore.clear();
    // The traces are cleared for each value but the counter is not. The first pass uses 12 reads,
    // so the second starts at 12 and expects its address write at 16.
    const int64_t start = clock_.counterReads;
    board::writeTestByte(link_, c.offset, value, MainTicks, OffTicks);
    EXPECT_EQ(board_.calls,
              (std::vector<BoardCall>{out(Index, 0x74, value), out(Index, 0x70, c.address | 0x80000000u)}));
    EXPECT_EQ(board_.readsBefore, (std::vector<int64_t>{start, start + waitReads(OffTicks)}));
    EXPECT_EQ(clock_.counterReads, start + waitReads(OffTicks) + waitReads(MainTicks));
  }
}

INSTANTIATE_TEST_SUITE_P(Offsets, TestAreaTest,
                         ::testing::Values(TestAreaCase{0, 0x70000}, TestAreaCase{0xFFFF, 0x7FFFF},
                                           // An index past 16 bits reaches the call already cut to them.
                                           TestAreaCase{static_cast<uint16_t>(0x10005), 0x70005}));

// The main wait takes counter reads 1 to 8 (7 ticks), the off wait reads 9
// to 12 (3 ticks); a jump of the counter at a chosen read is a stall there.
TEST_F(FlashProtocolTest, ATimedReadReportsTheLaterOfItsTwoWaits) {
  // Lateness is the elapsed ticks when a wait ends, less the ticks asked for. A jump of 100 at
  // read 5 makes the elapsed time 4 + 100, which is 97 more than 7. In the off wait, 50 at read 11
  // gives 2 + 50, which is 49 more than 3. A jump at read 1 moves the start itself and so costs
  // nothing. With stalls in both waits the larger figure is reported, not the sum.
  static_assert(waitReads(MainTicks) == 8 && waitReads(OffTicks) == 4);
  const struct {
    const char* what;
    std::map<int64_t, int64_t> jumps;
    int64_t late;
  } cases[] = {
      {"no stall", {}, 0},
      {"before the main wait's first reading", {{1, 100}}, 0},
      {"inside the main wait", {{5, 100}}, 97},
      {"at the main wait's last reading", {{8, 2}}, 2},
      {"inside the off wait", {{11, 50}}, 49},
      // A main wait cut short at read 5 leaves reads 6 to 9 to the off wait.
      {"in both, the off wait's the later", {{5, 10}, {8, 50}}, 49},
      {"in both, the main wait's the later", {{5, 100}, {7, 20}}, 97},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new clock per case makes its reads start at 1 again, which the jump positions depend on.
    // board_ still watches the fixture's clock_, so its readsBefore says nothing about these reads
    // and is not checked.
    fakes::ScriptedClock clock;
    clock.jumps = c.jumps;
    board_.calls.clear();
    const board::TestRead read = board::readTestByteTimed({board_, Index, clock}, 0x1234, MainTicks, OffTicks);
    EXPECT_EQ(read.lateTicks, c.late);
    EXPECT_EQ(board_.calls, (std::vector<BoardCall>{out(Index, 0x70, 0x71234), in(Index, 0x74)}));
  }
}

// --- commands -------------------------------------------------------------------

struct CommandCase {
  std::string name;
  uint8_t opcode;
  uint32_t settleMs;
  // The opcode added to 0xE7A5E000: opcode 7 gives 0xE7A5E007.
  uint32_t commandWord;
};

// GoogleTest finds this through the argument's namespace and prints the case's name in place of
// its raw bytes.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class FlashCommandTest : public FlashProtocolTest, public ::testing::WithParamInterface<CommandCase> {};

// The ID has to be read first because its low 16 bits complete the unlock word: 0x12345678 gives
// 0x4B1D5678. The command word goes to the same register directly afterwards.
TEST_P(FlashCommandTest, ReadsTheIdUnlocksCommandsThenSleeps) {
  const CommandCase c = GetParam();
  board::flashCommand(link_, c.opcode, c.settleMs);
  EXPECT_EQ(board_.calls,
            (std::vector<BoardCall>{deviceId(Index), out(Index, 0x78, 0x4B1D5678), out(Index, 0x78, c.commandWord)}));
  EXPECT_EQ(clock_.sleeps, std::vector<uint32_t>{c.settleMs});
  EXPECT_EQ(clock_.callsBeforeSleep, std::vector<size_t>{3}) << "the sleep follows the command word";
  EXPECT_EQ(clock_.counterReads, 0) << "an erase is waited out by sleeping, not spinning";
}

INSTANTIATE_TEST_SUITE_P(Commands, FlashCommandTest,
                         ::testing::Values(CommandCase{"sector3", 3, board::SectorEraseSettleMs, 0xE7A5E003},
                                           CommandCase{"sector0", 0, board::SectorEraseSettleMs, 0xE7A5E000},
                                           CommandCase{"chip", board::ChipEraseOpcode, board::ChipEraseSettleMs,
                                                       0xE7A5E010},
                                           CommandCase{"testSector", 7, board::TestSectorEraseSettleMs, 0xE7A5E007}),
                         [](const auto& info) { return info.param.name; });

// An ID that is never filled in has to count as 0, not as leftover memory, so the unlock word is
// 0x4B1D0000 and the command still goes out.
TEST_F(FlashProtocolTest, ABoardThatLeavesTheIdAloneUnlocksWithZero) {
  const board::FlashLink silent{board_, 9, clock_};  // no entry: the ID is never written
  board::flashCommand(silent, board::ChipEraseOpcode, board::ChipEraseSettleMs);
  EXPECT_EQ(board_.calls, (std::vector<BoardCall>{deviceId(9), out(9, 0x78, 0x4B1D0000), out(9, 0x78, 0xE7A5E010)}));
}

TEST_F(FlashProtocolTest, SectorEraseSendsOneUnlockAndCommandPerSectorAscending) {
  std::vector<int32_t> announced;
  // The unlock word is handed in ready made, so no ID read appears in the trace. The sector is
  // stored before the check, so the first announcement expects 2 * 1 - 2 = 0 earlier calls and the
  // third expects 4.
  board::eraseSectors(link_, 0x4B1DBEEF, 2, 4, [&](int32_t sector) {
    announced.push_back(sector);
    EXPECT_EQ(board_.calls.size(), 2 * announced.size() - 2) << "announced before its command";
  });
  EXPECT_EQ(announced, (std::vector<int32_t>{2, 3, 4}));
  EXPECT_EQ(board_.calls, (std::vector<BoardCall>{out(Index, 0x78, 0x4B1DBEEF), out(Index, 0x78, 0xE7A5E002),
                                                  out(Index, 0x78, 0x4B1DBEEF), out(Index, 0x78, 0xE7A5E003),
                                                  out(Index, 0x78, 0x4B1DBEEF), out(Index, 0x78, 0xE7A5E004)}));
  EXPECT_EQ(clock_.sleeps, (std::vector<uint32_t>{2000, 2000, 2000}));
  // Two writes, then a sleep, for each sector: the next unlock waits until the previous erase has
  // had its time.
  EXPECT_EQ(clock_.callsBeforeSleep, (std::vector<size_t>{2, 4, 6}));
}

// Both ends of a span are inclusive, so 5 to 4 holds no sector. The callback itself is the failure
// here.
TEST_F(FlashProtocolTest, SectorEraseOfAnEmptySpanSendsNothing) {
  board::eraseSectors(link_, 0x4B1DBEEF, 5, 4, [](int32_t) { ADD_FAILURE() << "nothing to announce"; });
  EXPECT_TRUE(board_.calls.empty());
  EXPECT_TRUE(clock_.sleeps.empty());
}

}  // namespace
