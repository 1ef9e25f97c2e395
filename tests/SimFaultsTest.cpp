// The simulated board's faults on purpose: how their settings read, and what
// each does to the flash and the registers.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sim/SimBoard.h"
#include "sim/SimFaults.h"

namespace {

using sim::kAddressRegister;
using sim::kCommandRegister;
using sim::kDataRegister;
using sim::kProgramBit;
using sim::SimFaults;
using sim::StuckBits;

using Settings = std::vector<std::pair<std::string, std::string>>;

// The whole configuration read from these settings; what was reported goes
// to log.
sim::SimConfig configFrom(const Settings& settings, std::ostringstream& log) {
  // The lookup hands out pointers into the strings of settings, which stay valid because the
  // caller's list outlives this call. A name that is not listed yields nullptr, so unset and
  // set-but-empty reach the parser as different inputs.
  return sim::SimConfig::fromLookup(
      [&settings](const char* name) -> const char* {
        // The first match wins, so a name listed twice takes its earlier value.
        for (const auto& [key, value] : settings) {
          if (key == name) return value.c_str();
        }
        return nullptr;
      },
      log);
}

// Compares field by field. A fault added to SimFaults needs a term here too, or the tables below
// would pass without looking at it.
bool sameFaults(const SimFaults& a, const SimFaults& b) {
  return a.stuckBits == b.stuckBits && a.ignoreErase == b.ignoreErase && a.dropEvery == b.dropEvery &&
         a.deadAfter == b.deadAfter;
}

TEST(SimFaultSettings, AreReadFromTheirVariables) {
  struct Case {
    Settings settings;
    SimFaults expected;
  };
  auto stuck = [](std::vector<StuckBits> bits) {
    SimFaults f;
    f.stuckBits = std::move(bits);
    return f;
  };
  SimFaults ignoring;
  ignoring.ignoreErase = true;
  SimFaults dropping;
  dropping.dropEvery = 1000;
  SimFaults deadAtOnce;
  // Zero is a real setting: the board is dead from its first call. A default SimFaults, by
  // contrast, leaves the board answering.
  deadAtOnce.deadAfter = 0;
  SimFaults deadLater;
  deadLater.deadAfter = 0x100;
  // The fields of a StuckBits are first address, last address, mask stuck at 0 and mask stuck at
  // 1, so this one is what "0x70000:1=1" must read as.
  SimFaults all = stuck({{0x70000, 0x70000, 0, 0x01}});
  all.ignoreErase = true;
  all.dropEvery = 7;
  all.deadAfter = 12;

  // An empty value counts as unset. Numbers may be decimal or hex with either case of x, blanks
  // around an entry are ignored, and the two masks may come in either order: " 4660:1=128:0=3 " is
  // address 0x1234 with 0x03 stuck at 0 and 0x80 stuck at 1. A mask of 0 is accepted and its entry
  // is kept.
  const Case cases[] = {
      {{}, {}},
      {{{"ZENDRA_SIM_STUCK_BITS", ""}, {"ZENDRA_SIM_DROP_EVERY", ""}}, {}},
      {{{"ZENDRA_SIM_STUCK_BITS", "0x1234:0=0x01,0x7FFF0:1=0x80"}},
       stuck({{0x1234, 0x1234, 0x01, 0}, {0x7FFF0, 0x7FFF0, 0, 0x80}})},
      {{{"ZENDRA_SIM_STUCK_BITS", " 4660:1=128:0=3 , 0x70000-0x7ffff:0=0XFF "}},
       stuck({{0x1234, 0x1234, 0x03, 0x80}, {0x70000, 0x7FFFF, 0xFF, 0}})},
      {{{"ZENDRA_SIM_STUCK_BITS", "0-0x7FFFF:0=0"}}, stuck({{0, 0x7FFFF, 0, 0}})},
      {{{"ZENDRA_SIM_IGNORE_ERASE", "1"}}, ignoring},
      {{{"ZENDRA_SIM_IGNORE_ERASE", "0"}}, {}},
      {{{"ZENDRA_SIM_DROP_EVERY", "1000"}}, dropping},
      {{{"ZENDRA_SIM_DEAD_AFTER", "0"}}, deadAtOnce},
      {{{"ZENDRA_SIM_DEAD_AFTER", "0x100"}}, deadLater},
      {{{"ZENDRA_SIM_STUCK_BITS", "0x70000:1=1"},
        {"ZENDRA_SIM_IGNORE_ERASE", "1"},
        {"ZENDRA_SIM_DROP_EVERY", "7"},
        {"ZENDRA_SIM_DEAD_AFTER", "12"}},
       all},
  };
  for (const Case& c : cases) {
    std::ostringstream log;
    const sim::SimConfig config = configFrom(c.settings, log);
    EXPECT_TRUE(sameFaults(config.faults, c.expected)) << testing::PrintToString(c.settings);
    EXPECT_EQ(log.str(), "") << testing::PrintToString(c.settings);
  }
}

TEST(SimFaultSettings, MalformedValuesAreReportedAndThatFaultLeftOff) {
  struct Case {
    const char* name;
    const char* value;
    const char* reason;  // part of the report
  };
  // Several rows sit on a limit: 0x80000 is one past the last flash address 0x7FFFF, 0x100 is one
  // past a byte, and 18446744073709551616 is 2^64, one more than 64 bits hold. The list is split
  // at commas first, so in "1,5:0=1" the entry "1" stands alone without a mask, and a trailing
  // comma leaves an empty entry, which is refused although a wholly empty value is not.
  const Case cases[] = {
      {"ZENDRA_SIM_STUCK_BITS", "0x1234", "no \":0=\" or \":1=\" mask"},
      {"ZENDRA_SIM_STUCK_BITS", "0x1234:2=1", "\"2=1\" is not 0=MASK or 1=MASK"},
      {"ZENDRA_SIM_STUCK_BITS", "0x1234:0=", "\"0=\" is not 0=MASK or 1=MASK"},
      {"ZENDRA_SIM_STUCK_BITS", "0x1234:0=0x100", "\"0x100\" is not a byte mask"},
      {"ZENDRA_SIM_STUCK_BITS", "0x1234:0=1:0=2", "the stuck-at-0 mask is given twice"},
      {"ZENDRA_SIM_STUCK_BITS", "0x1234:0=0x81:1=0x01", "bits 0x1 cannot be stuck at 0 and at 1 at once"},
      {"ZENDRA_SIM_STUCK_BITS", "0x80000:0=1", "the address 0x80000 lies past the flash"},
      {"ZENDRA_SIM_STUCK_BITS", "0x10-0x80000:0=1", "the address 0x80000 lies past the flash"},
      {"ZENDRA_SIM_STUCK_BITS", "0x20-0x10:0=1", "runs backwards"},
      {"ZENDRA_SIM_STUCK_BITS", "-0x10:0=1", "not an address or an address range"},
      {"ZENDRA_SIM_STUCK_BITS", "0x:0=1", "not an address or an address range"},
      {"ZENDRA_SIM_STUCK_BITS", "1,5:0=1", "\"1\" has no"},
      {"ZENDRA_SIM_STUCK_BITS", "0x10:0=1,", "\"\" has no"},
      {"ZENDRA_SIM_STUCK_BITS", "99999999999999999999:0=1", "not an address"},
      {"ZENDRA_SIM_IGNORE_ERASE", "yes", "not 0 or 1"},
      {"ZENDRA_SIM_IGNORE_ERASE", "2", "not 0 or 1"},
      {"ZENDRA_SIM_DROP_EVERY", "0", "not a count from 1 up"},
      {"ZENDRA_SIM_DROP_EVERY", "-3", "not a count from 1 up"},
      {"ZENDRA_SIM_DROP_EVERY", "1.5", "not a count from 1 up"},
      {"ZENDRA_SIM_DEAD_AFTER", "+4", "not a count from 0 up"},
      {"ZENDRA_SIM_DEAD_AFTER", "1e3", "not a count from 0 up"},
      {"ZENDRA_SIM_DEAD_AFTER", "18446744073709551616", "not a count from 0 up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    std::ostringstream log;
    const sim::SimConfig config = configFrom({{c.name, c.value}}, log);
    EXPECT_TRUE(sameFaults(config.faults, SimFaults{}));
    const std::string report = log.str();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(report.rfind(std::string("zendra-sim: ") + c.name + "=\"" + c.value + "\" refused: ", 0), 0u) << report;
    EXPECT_NE(report.find(c.reason), std::string::npos) << report;
    // The first newline must also be the last character. An empty report would pass here, as both
    // sides would then be npos, so the prefix check above is needed with it.
    EXPECT_EQ(report.find('\n'), report.size() - 1) << "one line: " << report;
  }

  // One bad entry refuses the whole list: half a set of faults would mislead.
  std::ostringstream log;
  const sim::SimConfig config =
      configFrom({{"ZENDRA_SIM_STUCK_BITS", "0x10:0=1,0x20:0=x"}, {"ZENDRA_SIM_DROP_EVERY", "5"}}, log);
  EXPECT_TRUE(config.faults.stuckBits.empty());
  EXPECT_EQ(config.faults.dropEvery, 5u) << "the other faults still apply";
}

// --- the faults at work ------------------------------------------------------

// Two untimed boards with the given faults.
class SimFaultTest : public ::testing::Test {
 protected:
  // Must run before any helper below, since board_ is empty until then. The clock can stand still
  // at 0 because no operation is given a duration.
  void make(const SimFaults& faults) {
    sim::SimConfig config;
    config.boards = 2;
    config.timings = sim::SimTimings::none();
    config.faults = faults;
    board_.emplace(config, [] { return int64_t{0}; });
  }

  // The data register is loaded first, because the address write carrying kProgramBit is what
  // starts the cycle. That makes two register calls, which matters where calls are counted.
  void program(int64_t index, uint32_t address, uint8_t byte) {
    board_->out32(index, kDataRegister, byte);
    board_->out32(index, kAddressRegister, kProgramBit | address);
  }
  // Also two calls: an address write without kProgramBit only selects the cell. The cast keeps the
  // low byte, as the upper bits of the data register carry a fixed pattern.
  uint8_t read(int64_t index, uint32_t address) {
    board_->out32(index, kAddressRegister, address);
    return static_cast<uint8_t>(board_->in32(index, kDataRegister));
  }
  // The unlock word is built from the board's own device id, which in the simulation is the base
  // plus the index, and must precede the command.
  void erase(int64_t index, uint32_t opcode) {
    board_->out32(index, kCommandRegister, board::unlockWord(sim::kDeviceIdBase + static_cast<uint32_t>(index)));
    board_->out32(index, kCommandRegister, board::commandWord(opcode));
  }

  std::optional<sim::SimBoard> board_;
};

TEST_F(SimFaultTest, StuckBitsReadFixedWhateverIsStored) {
  SimFaults faults;
  faults.stuckBits = {{0x1234, 0x1234, 0x01, 0x80}, {0x7FFF0, 0x7FFFF, 0, 0x0F}, {0x7FFFF, 0x7FFFF, 0x10, 0}};
  make(faults);
  program(0, 0x1234, 0x5B);
  program(0, 0x1235, 0x5B);
  program(0, 0x7FFFF, 0x30);

  // 0x5B with bit 0 cleared is 0x5A, and with bit 7 set it is 0xDA.
  EXPECT_EQ(read(0, 0x1234), 0xDA) << "bit 0 stuck at 0, bit 7 stuck at 1";
  EXPECT_EQ(read(0, 0x1235), 0x5B) << "the next address is sound";
  EXPECT_EQ(read(0, 0x7FFEF), 0xFF);
  EXPECT_EQ(read(0, 0x7FFF0), 0xFF) << "an erased byte has those bits set anyway";
  // Address 0x7FFFF lies in both the second and third entries: 0x30 loses bit 4 to become 0x20,
  // then gains the low four bits to become 0x2F.
  EXPECT_EQ(read(0, 0x7FFFF), 0x2F) << "overlapping entries both apply";
  // Board 1 was never programmed, so its erased 0xFF loses only bit 0; bit 7 is set already.
  EXPECT_EQ(read(1, 0x1234), 0xFE) << "every board has the same faults";
  // flash() shows the stored bytes, so the fault acts on the way out through the register and not
  // on the cell.
  EXPECT_EQ(board_->flash(0)[0x1234], 0x5B) << "the cell itself holds what was programmed";
  EXPECT_EQ(board_->in32(0, kDataRegister) & 0xFFFFFF00u, sim::kDataReadPattern) << "upper bits as ever";
}

TEST_F(SimFaultTest, IgnoredEraseLeavesTheFlashAsItWas) {
  SimFaults faults;
  faults.ignoreErase = true;
  make(faults);
  program(0, 0x10000, 0x00);
  program(0, 0x20000, 0x12);
  erase(0, 1);
  erase(0, board::ChipEraseOpcode);
  EXPECT_EQ(read(0, 0x10000), 0x00);
  EXPECT_EQ(read(0, 0x20000), 0x12);
  // 0x12 and 0x21 share no set bits, so programming one over the other gives 0x00. Had either
  // erase worked, the cell would read 0x21.
  program(0, 0x20000, 0x21);
  EXPECT_EQ(read(0, 0x20000), 0x00) << "programming still only clears bits";
}

TEST_F(SimFaultTest, EveryNthProgramCycleOfABoardIsDropped) {
  SimFaults faults;
  faults.dropEvery = 3;
  make(faults);
  // These are cycles 1 to 7 of board 0, so cycles 3 and 6 are lost, at addresses 2 and 5.
  for (uint32_t a = 0; a < 7; ++a) program(0, a, 0x00);
  program(1, 0, 0x00);
  program(1, 1, 0x00);
  board_->out32(0, kAddressRegister, 0x40);  // reads and other writes do not count
  board_->out32(0, kDataRegister, 0x00);
  // Cycles 8 and 9, so address 8 is dropped. Had the two writes just above been counted, these
  // would be cycles 10 and 11 and both would land.
  program(0, 7, 0x00);
  program(0, 8, 0x00);

  const auto flash = board_->flash(0);
  EXPECT_EQ(std::vector<uint8_t>(flash.begin(), flash.begin() + 9),
            (std::vector<uint8_t>{0x00, 0x00, 0xFF, 0x00, 0x00, 0xFF, 0x00, 0x00, 0xFF}));
  // With one counter for both boards this would have been the ninth cycle and dropped; on its own
  // count it is the second.
  EXPECT_EQ(board_->flash(1)[1], 0x00) << "board 1 counts its own cycles";
}

TEST_F(SimFaultTest, BoardStopsAnsweringAfterItsCalls) {
  SimFaults faults;
  // The numbers in the comments below add up to this limit: name and id take one call each,
  // program and read two each.
  faults.deadAfter = 6;
  make(faults);
  char name[32];
  uint32_t length = sizeof name;
  ASSERT_EQ(board_->getName(0, sizeof name, name, &length), 0u);  // 1
  uint32_t id = 0;
  board_->getDeviceId(0, &id);  // 2
  EXPECT_EQ(id, sim::kDeviceIdBase);
  program(0, 0x100, 0x00);          // 3, 4
  EXPECT_EQ(read(0, 0x100), 0x00);  // 5, 6
  EXPECT_EQ(board_->in32(0, kDataRegister), sim::kAbsentRead) << "the seventh call finds the board gone";

  program(0, 0x101, 0x00);
  // flash() looks at the cells directly, so it can still be asked about a board that no longer
  // answers.
  EXPECT_EQ(board_->flash(0)[0x101], 0xFF) << "writes go nowhere";
  length = sizeof name;
  EXPECT_NE(board_->getName(0, sizeof name, name, &length), 0u);
  // Preset to a nonzero value so that the 0 expected below must have been written by the call.
  id = 0xDEAD;
  board_->getDeviceId(0, &id);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(read(1, 0x100), 0xFF) << "board 1 still answers";
}

TEST_F(SimFaultTest, ABoardDeadAfterZeroCallsNeverAnswers) {
  SimFaults faults;
  faults.deadAfter = 0;
  make(faults);
  EXPECT_EQ(board_->highestBoardIndex(), 1) << "the library still counts its boards";
  char name[32];
  uint32_t length = sizeof name;
  EXPECT_NE(board_->getName(0, sizeof name, name, &length), 0u);
  EXPECT_EQ(read(0, 0), 0xFF);
}

TEST(SimFaultSettings, ABoardsOwnFormReplacesTheCommonSettingForThatBoardOnly) {
  std::ostringstream log;
  // Board 7 lies outside the four simulated, and its setting is passed over without a report.
  const sim::SimConfig config = configFrom({{"ZENDRA_SIM_BOARDS", "4"},
                                            {"ZENDRA_SIM_DROP_EVERY", "9"},
                                            {"ZENDRA_SIM_STUCK_BITS_2", "0x10:0=0x01"},
                                            {"ZENDRA_SIM_DROP_EVERY_3", "2"},
                                            {"ZENDRA_SIM_DEAD_AFTER_7", "0"}},
                                           log);
  EXPECT_EQ(log.str(), "");
  EXPECT_EQ(config.faults.dropEvery, 9u);
  EXPECT_TRUE(config.faults.stuckBits.empty());
  // Only boards with a form of their own are listed; board 7 is not simulated.
  ASSERT_EQ(config.boardFaults.size(), 2u);
  // An entry holds a board's complete set of faults, with the common settings already merged in,
  // and at() throws if the board has none.
  const SimFaults& two = config.boardFaults.at(2);
  EXPECT_EQ(two.stuckBits, (std::vector<StuckBits>{{0x10, 0x10, 0x01, 0}}));
  EXPECT_EQ(two.dropEvery, 9u) << "what board 2 does not set itself, it takes from the common setting";
  EXPECT_EQ(config.boardFaults.at(3).dropEvery, 2u);

  // A refusal names the variable that was read.
  std::ostringstream badLog;
  const sim::SimConfig bad = configFrom({{"ZENDRA_SIM_BOARDS", "2"}, {"ZENDRA_SIM_IGNORE_ERASE_1", "yes"}}, badLog);
  EXPECT_EQ(badLog.str().rfind("zendra-sim: ZENDRA_SIM_IGNORE_ERASE_1=\"yes\" refused: not 0 or 1", 0), 0u)
      << badLog.str();
  // The refused form still gives board 1 an entry, with that fault off.
  EXPECT_FALSE(bad.boardFaults.at(1).ignoreErase);
}

TEST(SimFaultBoards, OnlyTheBoardWithItsOwnFaultMisbehaves) {
  sim::SimConfig config;
  config.boards = 3;
  config.timings = sim::SimTimings::none();
  // Indexing creates the entry from a default SimFaults, so nothing from config.faults is merged
  // in when the map is filled by hand.
  config.boardFaults[1].stuckBits = {{0x40, 0x40, 0x01, 0}};
  config.boardFaults[2].deadAfter = 0;
  sim::SimBoard boards(config, [] { return int64_t{0}; });
  // Board 2 is left out because it is dead; its refusal is checked through getName below.
  for (int64_t b = 0; b < 2; ++b) {
    boards.out32(b, kAddressRegister, 0x40);
    EXPECT_EQ(boards.in32(b, kDataRegister) & 0xFF, b == 1 ? 0xFEu : 0xFFu) << "board " << b;
  }
  uint32_t id = 0;
  EXPECT_EQ(boards.getDeviceId(0, &id), 0u);
  char name[64];
  uint32_t length = sizeof name;
  EXPECT_NE(boards.getName(2, sizeof name, name, &length), 0u) << "board 2 is dead from the start";
  EXPECT_EQ(boards.getName(0, sizeof name, name, &length), 0u);
}

}  // namespace
