/*
 * Exercises a simulated flash board through its registers, both as a C++ object and as a shared
 * library opened with dlopen. Small templates turn register writes into program, read and erase
 * operations, so the same steps drive either form. The fixtures build on this: one loads the
 * library after preparing the environment, one uses an untimed board whose clock fails the test if
 * read, one advances a fake clock by hand, and others cover flash kept in files and settings taken
 * from a lookup function. Timing tests depend on the order of register accesses and clock steps,
 * since each read is judged by the time since the address write and since the previous read.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QProcess>
#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "board/zendra.h"
#include "fakes/Scoped.h"
#include "sim/SimBoard.h"

namespace {

namespace fs = std::filesystem;
using sim::kAddressRegister;
using sim::kCommandRegister;
using sim::kDataRegister;
using sim::kProgramBit;

// Clock values are in nanoseconds, so kUs and kMs convert to that unit; 13 * kUs is 13000.
constexpr int64_t kUs = 1000;
constexpr int64_t kMs = 1000 * kUs;

// A directory of its own under the system temp folder, gone afterwards.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string
    // and holds the real name afterwards. If the call fails, path_ stays empty, which the
    // destructor and the tests can check.
    std::string pattern = (fs::temp_directory_path() / "vorlin-sim-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload keeps remove_all from reporting a failed removal by exception, which
    // would end the process if it left a destructor. An empty path means nothing was created, so
    // nothing is removed.
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Stream buffer iterators copy every byte, whitespace included, and binary mode prevents newline
// translation. A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<char> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// With no timings, programs, erases and reads take effect without waiting, so tests can issue them
// back to back.
sim::SimConfig untimedConfig(int boards = 1) {
  sim::SimConfig config;
  config.boards = boards;
  config.timings = sim::SimTimings::none();
  return config;
}

// Register-level helpers shared by the in-process model and the loaded library.
template <typename Board>
void program(Board& board, int64_t index, uint32_t address, uint8_t byte) {
  // The byte has to be in the data register first, because the address write carrying kProgramBit
  // is what starts the programming. The address is not masked here, which lets a test pass extra
  // high bits on purpose.
  board.out32(index, kDataRegister, byte);
  board.out32(index, kAddressRegister, kProgramBit | address);
}

// Selects the address without kProgramBit, then keeps only the low byte of the data word. An
// absent board also yields 0xFF here, just like erased flash, so tests for absent boards compare
// the whole 32-bit word instead.
template <typename Board>
uint8_t readByte(Board& board, int64_t index, uint32_t address) {
  board.out32(index, kAddressRegister, address);
  return static_cast<uint8_t>(board.in32(index, kDataRegister));
}

// An erase takes two consecutive writes to the command register: an unlock word derived from the
// board's own device ID, then the opcode. Opcodes 0 to 7 erase that sector, and
// board::ChipEraseOpcode erases all of them. A write to the address or command register between
// the two cancels the unlock.
template <typename Board>
void eraseCommand(Board& board, int64_t index, uint32_t opcode) {
  board.out32(index, kCommandRegister, board::unlockWord(sim::kDeviceIdBase + static_cast<uint32_t>(index)));
  board.out32(index, kCommandRegister, board::commandWord(opcode));
}

// ---------------------------------------------------------------------------
// The shared library, as the program loads it.

class SimLibraryTest : public ::testing::Test {
 protected:
  // Holds the library's entry points and offers out32 and in32 under the same names as
  // sim::SimBoard, so the register helper templates accept either one.
  struct Calls {
    BRD_GetHighestBoardIndex_fn highest = nullptr;
    BRD_GetNameA_fn getName = nullptr;
    BRD_GetDeviceID_fn getDeviceId = nullptr;
    PIO_Out32_fn out = nullptr;
    PIO_In32_fn in = nullptr;
    uint32_t out32(int64_t board, uint32_t offset, uint32_t value) { return out(board, offset, value); }
    uint32_t in32(int64_t board, uint32_t offset) { return in(board, offset); }
  };

  // The library reads its settings on the first call, so the environment
  // must be in place before loading it.
  void load(const char* boards) {
    // Zero for each duration removes all waiting, since these tests run without a controllable
    // clock.
    for (const char* name : {"ZENDRA_SIM_ACCESS_US", "ZENDRA_SIM_RECOVERY_US", "ZENDRA_SIM_JITTER_US",
                             "ZENDRA_SIM_PROGRAM_US", "ZENDRA_SIM_SECTOR_ERASE_MS", "ZENDRA_SIM_CHIP_ERASE_MS"}) {
      setenv(name, "0", 1);
    }
    setenv("ZENDRA_SIM_BOARDS", boards, 1);
    // A state directory inherited from the caller's environment would let flash contents from
    // earlier runs leak into the test.
    unsetenv("ZENDRA_SIM_STATE_DIR");

    // RTLD_NOW resolves all symbols at once, so an unresolved one shows up here through dlerror
    // and not in the middle of a test.
    handle_ = dlopen(VORLIN_SIM_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    calls_.highest = reinterpret_cast<BRD_GetHighestBoardIndex_fn>(dlsym(handle_, "BRD_GetHighestBoardIndex"));
    calls_.getName = reinterpret_cast<BRD_GetNameA_fn>(dlsym(handle_, "BRD_GetNameA"));
    calls_.getDeviceId = reinterpret_cast<BRD_GetDeviceID_fn>(dlsym(handle_, "BRD_GetDeviceID"));
    calls_.out = reinterpret_cast<PIO_Out32_fn>(dlsym(handle_, "PIO_Out32"));
    calls_.in = reinterpret_cast<PIO_In32_fn>(dlsym(handle_, "PIO_In32"));
    // A fatal assertion only leaves load itself, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to avoid going on with null function pointers.
    ASSERT_TRUE(calls_.highest && calls_.getName && calls_.getDeviceId && calls_.out && calls_.in);
  }

  // Runs even when load failed, hence the null check. Without the close, a later dlopen in the
  // same process would return the library already loaded, with the settings it had already read.
  void TearDown() override {
    if (handle_ != nullptr) dlclose(handle_);
  }

  void* handle_ = nullptr;
  Calls calls_;
};

TEST_F(SimLibraryTest, ProgramReadAndEraseRoundTrip) {
  ASSERT_NO_FATAL_FAILURE(load("2"));
  Calls& lib = calls_;
  ASSERT_EQ(lib.highest(), 1);

  char name[64];
  // The length goes in as the buffer size and comes back as the length of the name without a
  // terminator, which is why the string below is built from it.
  uint32_t length = sizeof name;
  ASSERT_EQ(lib.getName(1, sizeof name, name, &length), 0u);
  EXPECT_EQ(std::string(name, length), "Simulated Board 1");
  uint32_t id = 0;
  lib.getDeviceId(1, &id);
  EXPECT_EQ(id, 0x5A7101u);

  const uint8_t bytes[] = {0x00, 0x12, 0xA5, 0x7E};
  const uint32_t sector1 = 0x10000;
  for (uint32_t i = 0; i < 4; ++i) {
    // Writes 0x0FFFE to 0x10001, two bytes on each side of the sector boundary. bytes[2], 0xA5,
    // therefore lands on 0x10000, the first byte of sector 1, and is the value expected to survive
    // the erase of sector 0.
    program(lib, 1, 0x0FFFE + i, bytes[i]);  // straddles sectors 0 and 1
    program(lib, 1, 0x7FFFC + i, bytes[i]);  // the last bytes of the chip
  }
  for (uint32_t i = 0; i < 4; ++i) {
    lib.out32(1, kAddressRegister, 0x0FFFE + i);
    const uint32_t word = lib.in32(1, kDataRegister);
    EXPECT_EQ(word & 0xFF, bytes[i]) << i;
    EXPECT_NE(word & 0xFFFFFF00u, 0u) << "callers are expected to mask the data word";
    EXPECT_EQ(readByte(lib, 1, 0x7FFFC + i), bytes[i]) << i;
  }
  EXPECT_EQ(readByte(lib, 0, 0x0FFFE), 0xFF) << "the other board is separate";

  eraseCommand(lib, 1, 0);
  EXPECT_EQ(readByte(lib, 1, 0x0FFFE), 0xFF);
  EXPECT_EQ(readByte(lib, 1, 0x0FFFF), 0xFF);
  EXPECT_EQ(readByte(lib, 1, sector1), 0xA5) << "sector 1 is not part of the erase";
  eraseCommand(lib, 1, board::ChipEraseOpcode);
  EXPECT_EQ(readByte(lib, 1, sector1), 0xFF);
  EXPECT_EQ(readByte(lib, 1, 0x7FFFC), 0xFF);

  // With two boards the valid indexes are 0 and 1, so 2 is the first one past the end. All 32 bits
  // set tells an absent board from erased flash, whose upper 24 bits hold a marker.
  EXPECT_EQ(lib.in32(2, kDataRegister), 0xFFFFFFFFu);
  EXPECT_NE(lib.getName(-1, sizeof name, name, &length), 0u);
}

// A count of zero is a valid setting and not an error: the highest index becomes -1 and even board
// 0 is refused.
TEST_F(SimLibraryTest, ZeroBoardsMeansNoBoard) {
  ASSERT_NO_FATAL_FAILURE(load("0"));
  EXPECT_EQ(calls_.highest(), -1);
  char name[32];
  uint32_t length = sizeof name;
  EXPECT_NE(calls_.getName(0, sizeof name, name, &length), 0u);
  EXPECT_EQ(calls_.in32(0, kDataRegister), 0xFFFFFFFFu);
}

// ---------------------------------------------------------------------------
// Flash contents and commands, without timing.

class SimFlashTest : public ::testing::Test {
 protected:
  // Any clock read here would be a cost the untimed board must not pay.
  SimFlashTest()
      : board_(untimedConfig(2), [] {
          ADD_FAILURE() << "an untimed board read the clock";
          return int64_t{0};
        }) {}

  // Leaves a marker byte at the start and end of every sector of board 0.
  void markEverySector() {
    for (int s = 0; s < sim::kSectorCount; ++s) {
      program(board_, 0, static_cast<uint32_t>(s * sim::kSectorSize), 0x00);
      program(board_, 0, static_cast<uint32_t>((s + 1) * sim::kSectorSize - 1), 0x00);
    }
  }
  // Meaningful only after markEverySector, since on a fresh board each sector would count as
  // erased. It looks at the flash directly, bypassing the registers, and returns sector numbers in
  // ascending order; a sector with only one end erased fails the test.
  std::vector<int> erasedSectors() const {
    std::vector<int> erased;
    auto flash = board_.flash(0);
    for (int s = 0; s < sim::kSectorCount; ++s) {
      const std::size_t first = static_cast<std::size_t>(s) * sim::kSectorSize;
      const bool firstErased = flash[first] == 0xFF;
      const bool lastErased = flash[first + sim::kSectorSize - 1] == 0xFF;
      EXPECT_EQ(firstErased, lastErased) << "sector " << s << " half erased";
      if (firstErased) erased.push_back(s);
    }
    return erased;
  }

  sim::SimBoard board_;
};

TEST_F(SimFlashTest, StartsErasedAndReadsDataWithMarkerBits) {
  auto flash = board_.flash(0);
  ASSERT_EQ(flash.size(), sim::kFlashSize);
  EXPECT_EQ(std::count(flash.begin(), flash.end(), 0xFF), static_cast<std::ptrdiff_t>(sim::kFlashSize));

  program(board_, 0, 0x1234, 0x5C);
  board_.out32(0, kAddressRegister, 0x1234);
  // The upper three bytes of a data read are a fixed 0x5A5A5A marker above the stored 0x5C. The
  // other registers read as zero on a board that exists.
  EXPECT_EQ(board_.in32(0, kDataRegister), 0x5A5A5A5Cu);
  EXPECT_EQ(board_.in32(0, kAddressRegister), 0u);
  EXPECT_EQ(board_.in32(0, kCommandRegister), 0u);
  EXPECT_EQ(board_.in32(0, 0x7C), 0u);
}

// 0x7FF80000 sets bits 19 to 30, all above the 512 KiB address range. The program must still land
// on 0x42, and a read with bit 30 set must find it there.
TEST_F(SimFlashTest, AddressUsesOnlyTheLow19Bits) {
  program(board_, 0, 0x7FF80000u | 0x00042u, 0x42);
  EXPECT_EQ(board_.flash(0)[0x42], 0x42);
  EXPECT_EQ(readByte(board_, 0, 0x40000042u), 0x42);
}

TEST_F(SimFlashTest, ProgrammingOnlyClearsBits) {
  program(board_, 0, 0x100, 0xF0);
  // Programming ANDs the new byte into the stored one: 0xF0 & 0x3C gives 0x30, and a further 0xFF
  // leaves 0x30 unchanged.
  program(board_, 0, 0x100, 0x3C);
  EXPECT_EQ(readByte(board_, 0, 0x100), 0x30);
  program(board_, 0, 0x100, 0xFF);
  EXPECT_EQ(readByte(board_, 0, 0x100), 0x30) << "only an erase sets bits again";
  // The data register holds its byte until the next data write.
  board_.out32(0, kAddressRegister, kProgramBit | 0x101);
  EXPECT_EQ(board_.flash(0)[0x101], 0xFF);
}

TEST_F(SimFlashTest, WritesToOtherRegistersChangeNothing) {
  program(board_, 0, 0x10, 0x00);
  // flash() gives a live view of the contents, so a copy is needed to have something to compare
  // with after the writes.
  const std::vector<uint8_t> before(board_.flash(0).begin(), board_.flash(0).end());
  board_.out32(0, 0x00, 0xFFFFFFFF);
  board_.out32(0, 0x6C, kProgramBit | 0x10);
  board_.out32(0, 0x7C, 0xFFFFFFFF);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), board_.flash(0).begin()));
}

// One register sequence and the sectors it should erase. The list must be ascending, because it is
// compared in order with the result of erasedSectors. PrintTo makes googletest show the label and
// not a dump of the struct's bytes.
struct EraseCase {
  const char* what;
  std::vector<std::pair<uint32_t, uint32_t>> writes;  // offset, value on board 0
  std::vector<int> erased;
  friend void PrintTo(const EraseCase& c, std::ostream* os) { *os << c.what; }
};

class SimEraseTest : public SimFlashTest, public ::testing::WithParamInterface<EraseCase> {};

TEST_P(SimEraseTest, ErasesOnlyAfterTheRightUnlock) {
  markEverySector();
  // Replays the raw writes with no helper in between, so a case can leave out, reorder or
  // interrupt the unlock sequence.
  for (const auto& [offset, value] : GetParam().writes) board_.out32(0, offset, value);
  EXPECT_EQ(erasedSectors(), GetParam().erased);
}

// The unlock word depends on the device ID, so the word for board 1 must not unlock board 0.
const uint32_t kUnlock0 = board::unlockWord(sim::kDeviceIdBase);
const uint32_t kUnlock1 = board::unlockWord(sim::kDeviceIdBase + 1);

// Beyond the plain erases, the cases pin down how long an unlock lasts: any write to the address
// or command register uses it up, even one carrying a valid command. In the last case sector 2 is
// erased, and the command for sector 3 finds the board locked again. Opcode 8 is the first past
// the eight sectors, and 0x11 the first past the chip erase.
INSTANTIATE_TEST_SUITE_P(
    SimCommands, SimEraseTest,
    ::testing::Values(
        EraseCase{"first sector", {{kCommandRegister, kUnlock0}, {kCommandRegister, board::commandWord(0)}}, {0}},
        EraseCase{"last sector", {{kCommandRegister, kUnlock0}, {kCommandRegister, board::commandWord(7)}}, {7}},
        EraseCase{"chip",
                  {{kCommandRegister, kUnlock0}, {kCommandRegister, board::commandWord(0x10)}},
                  {0, 1, 2, 3, 4, 5, 6, 7}},
        EraseCase{
            "other board's unlock", {{kCommandRegister, kUnlock1}, {kCommandRegister, board::commandWord(3)}}, {}},
        EraseCase{"no unlock", {{kCommandRegister, board::commandWord(3)}}, {}},
        EraseCase{"unknown opcode 8", {{kCommandRegister, kUnlock0}, {kCommandRegister, board::commandWord(8)}}, {}},
        EraseCase{
            "unknown opcode 0x11", {{kCommandRegister, kUnlock0}, {kCommandRegister, board::commandWord(0x11)}}, {}},
        EraseCase{"wrong command prefix", {{kCommandRegister, kUnlock0}, {kCommandRegister, 0xE7A5E103u}}, {}},
        EraseCase{"command register write in between",
                  {{kCommandRegister, kUnlock0}, {kCommandRegister, 0}, {kCommandRegister, board::commandWord(3)}},
                  {}},
        EraseCase{
            "address write in between",
            {{kCommandRegister, kUnlock0}, {kAddressRegister, 0x30000}, {kCommandRegister, board::commandWord(3)}},
            {}},
        EraseCase{"unlock used up by the first command",
                  {{kCommandRegister, kUnlock0},
                   {kCommandRegister, board::commandWord(2)},
                   {kCommandRegister, board::commandWord(3)}},
                  {2}}),
    [](const ::testing::TestParamInfo<EraseCase>& info) {
      // Parameterised test names may hold only letters, digits and underscores, so "other board's
      // unlock" becomes "other_board_s_unlock". Labels must remain distinct after this
      // replacement, because duplicate names are rejected. The cast matters since isalnum is
      // undefined for negative char values.
      std::string name = info.param.what;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

TEST_F(SimFlashTest, NameIsCutToTheCapacityAndNeverOverruns) {
  char buffer[16];
  std::memset(buffer, '#', sizeof buffer);
  uint32_t length = 5;
  // With a capacity of 5 the name fills all five bytes and no terminator is written, so buffer[5]
  // keeps its '#'. The returned length is that of the full name, 17, which tells a caller that it
  // was cut.
  ASSERT_EQ(board_.getName(1, 5, buffer, &length), 0u);
  EXPECT_EQ(length, std::strlen("Simulated Board 1"));
  EXPECT_EQ(std::string(buffer, 5), "Simul");
  EXPECT_EQ(buffer[5], '#');

  // Seventeen characters plus the terminator fit exactly, so here the result is a proper C string.
  char exact[18];
  length = sizeof exact;
  ASSERT_EQ(board_.getName(0, sizeof exact, exact, &length), 0u);
  EXPECT_STREQ(exact, "Simulated Board 0");
}

class SimOutOfRangeTest : public SimFlashTest, public ::testing::WithParamInterface<int64_t> {};

TEST_P(SimOutOfRangeTest, IsRefusedAndTouchesNoBoard) {
  const int64_t index = GetParam();
  char buffer[8] = "unused";
  uint32_t length = sizeof buffer;
  // A refused name lookup leaves the caller's buffer as it was, whereas a refused device ID lookup
  // overwrites its output with 0.
  EXPECT_NE(board_.getName(index, sizeof buffer, buffer, &length), 0u);
  EXPECT_STREQ(buffer, "unused");
  uint32_t id = 0xDEAD;
  board_.getDeviceId(index, &id);
  EXPECT_EQ(id, 0u);

  program(board_, index, 0x0, 0x00);
  eraseCommand(board_, index, board::ChipEraseOpcode);
  EXPECT_EQ(board_.in32(index, kDataRegister), 0xFFFFFFFFu);
  EXPECT_EQ(board_.in32(index, kAddressRegister), 0xFFFFFFFFu);
  EXPECT_TRUE(board_.flash(index).empty());
  EXPECT_EQ(board_.flash(0)[0], 0xFF);
  EXPECT_EQ(board_.flash(1)[0], 0xFF);
}

// The fixture has boards 0 and 1, so -1 and 2 lie just outside. INT64_MIN and 2^32 both become 0
// when cut to 32 bits, so they would reach board 0 if the index were narrowed before the range
// check.
INSTANTIATE_TEST_SUITE_P(SimBoards, SimOutOfRangeTest, ::testing::Values(-1, 2, INT64_MIN, int64_t{1} << 32));

// ---------------------------------------------------------------------------
// Timing, on a clock the test moves by hand.

class SimTimingTest : public ::testing::Test {
 protected:
  // The board's clock reads the fixture's now at each call, so advancing now takes effect at once,
  // and the board must not outlive the fixture. The seed fixes the sequence of jitter values.
  std::unique_ptr<sim::SimBoard> make(sim::SimTimings timings, uint64_t seed = 1) {
    sim::SimConfig config;
    config.timings = timings;
    config.seed = seed;
    return std::make_unique<sim::SimBoard>(config, [this] { return now; });
  }
  // Without jitter the thresholds are exact, which lets tests check them to the nanosecond.
  static sim::SimTimings steady() {
    sim::SimTimings t;
    t.jitterUs = 0;
    return t;
  }

  // Selects the address, waits, and tells whether the byte came back right.
  bool readAfter(sim::SimBoard& board, uint32_t address, int64_t waitNs) {
    board.out32(0, kAddressRegister, address);
    now += waitNs;
    const auto byte = static_cast<uint8_t>(board.in32(0, kDataRegister));
    return byte == board.flash(0)[address];
  }

  // Programs one byte and waits for the chip to finish.
  void programAndWait(sim::SimBoard& board, uint32_t address, uint8_t byte) {
    program(board, 0, address, byte);
    // Equals the default program time exactly, which is enough because a program is over once its
    // full duration has passed. A board made with a longer program time would need a longer wait.
    now += 10 * kUs;
  }

  // Nanoseconds. The tests only ever move it forward.
  int64_t now = 1'000'000'000;
};

TEST_F(SimTimingTest, ReadIsRightOnlyOnceTheAccessTimeHasPassed) {
  auto board = make(steady());
  programAndWait(*board, 0x200, 0x3A);
  now += 5 * kUs;  // well clear of the last read's recovery time
  struct Case {
    int64_t waitNs;
    // The limit is inclusive: one nanosecond short of 11 us is wrong, and 11 us itself is right.
    bool right;
  } const cases[] = {{0, false}, {5 * kUs, false}, {11 * kUs - 1, false}, {11 * kUs, true}, {40 * kUs, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(readAfter(*board, 0x200, c.waitNs), c.right) << c.waitNs << " ns";
    // Longer than the 2 us recovery time, so each case measures the access time alone.
    now += 5 * kUs;
  }
}

TEST_F(SimTimingTest, WrongReadsDifferInTheLowByte) {
  auto board = make(steady());
  programAndWait(*board, 0x10, 0x00);
  for (int i = 0; i < 300; ++i) {
    board->out32(0, kAddressRegister, 0x10);
    // No time passes between the address write and the read, so each read comes too early. The
    // stored byte is 0x00, so a nonzero low byte means the result really differs. Many rounds are
    // run so that a corruption that happens to give the right byte now and then would be caught,
    // and the marker bits must stay intact.
    const uint32_t word = board->in32(0, kDataRegister);
    ASSERT_NE(word & 0xFF, 0u);
    ASSERT_EQ(word & 0xFFFFFF00u, 0x5A5A5A00u);
    now += 20 * kUs;
  }
}

TEST_F(SimTimingTest, AddressWrittenSoonAfterAReadNeedsLonger) {
  auto board = make(steady());
  programAndWait(*board, 0x300, 0x81);
  struct Case {
    int64_t gapNs;  // from the previous data read to the address write
    int64_t waitNs;
    bool right;
  } const cases[] = {
      {0, 13 * kUs - 1, false},       {0, 13 * kUs, true},
      {500, 12500 - 1, false},        {500, 12500, true},
      {2 * kUs - 1, 11 * kUs, false}, {2 * kUs - 1, 11 * kUs + 1, true},
      {2 * kUs, 11 * kUs, true},      {50 * kUs, 11 * kUs, true},
  };
  for (const Case& c : cases) {
    readAfter(*board, 0x300, 50 * kUs);  // a settled read marks the start of the gap
    now += c.gapNs;
    EXPECT_EQ(readAfter(*board, 0x300, c.waitNs), c.right) << "gap " << c.gapNs << " wait " << c.waitNs;
  }
}

TEST_F(SimTimingTest, JitterSpreadsTheThresholdEvenlyAndRepeatsWithTheSeed) {
  // Each call builds a new board but carries on with the fixture's clock, so equal strings for
  // equal seeds also show that the jitter does not depend on the absolute time. Address 0x40 is
  // never programmed; a right read there returns 0xFF.
  auto outcomes = [this](uint64_t seed, int64_t waitNs) {
    sim::SimTimings timings;  // defaults: 11 us access, 0.3 us jitter
    auto board = make(timings, seed);
    std::string result;
    for (int i = 0; i < 400; ++i) {
      result += readAfter(*board, 0x40, waitNs) ? '1' : '0';
      now += 5 * kUs;
    }
    return result;
  };
  // The threshold varies between 10.7 and 11.3 us. A wait of 10.699 us is thus below all of them,
  // and 11.3 us reaches all of them.
  EXPECT_EQ(outcomes(1, 11 * kUs - 301), std::string(400, '0'));
  EXPECT_EQ(outcomes(1, 11 * kUs + 300), std::string(400, '1'));
  const std::string middle = outcomes(7, 11 * kUs);
  const auto rights = std::count(middle.begin(), middle.end(), '1');
  // At the middle of the range about half of the 400 reads should be right. For independent draws
  // the standard deviation is 10, so 120 and 280 are eight deviations from the expected 200, wide
  // enough for any ordinary seed.
  EXPECT_GT(rights, 120);
  EXPECT_LT(rights, 280);
  EXPECT_EQ(outcomes(7, 11 * kUs), middle);
  EXPECT_NE(outcomes(8, 11 * kUs), middle);
}

// Back to back, a read needs at most access + recovery + jitter = 13.3 us, so
// the host's default 16 us after each address write always reads right.
TEST_F(SimTimingTest, DefaultsLetBackToBackReadsSettleWithin13_3Us) {
  auto board = make(sim::SimTimings{});
  // The values cycle through all 256 bytes, since 7 is odd. The flash starts erased, so one
  // program stores the exact value; for a = 37, 259 is cut to 3.
  for (uint32_t a = 0; a < 2000; ++a) programAndWait(*board, a, static_cast<uint8_t>(a * 7));
  for (uint32_t a = 0; a < 2000; ++a) {
    // No pause follows a read, so the next address is written with a gap of zero, which is the
    // worst case for recovery.
    ASSERT_TRUE(readAfter(*board, a, 13'300)) << a;
    ASSERT_EQ(board->flash(0)[a], static_cast<uint8_t>(a * 7));
  }
}

TEST_F(SimTimingTest, ProgramWhileBusyIsDropped) {
  auto board = make(steady());
  // This view stays valid across later programs and erases and shows their effect directly, so
  // checking the contents needs no timed read.
  auto flash = board->flash(0);

  program(*board, 0, 0x1, 0x01);
  now += 10 * kUs - 1;
  // One nanosecond before the first program ends. The third one, at exactly 10 us, must be
  // accepted, which also shows that a dropped program does not extend the busy time.
  program(*board, 0, 0x2, 0x02);
  now += 1;
  program(*board, 0, 0x3, 0x03);
  EXPECT_EQ(flash[0x1], 0x01);
  EXPECT_EQ(flash[0x2], 0xFF) << "issued while the first program ran";
  EXPECT_EQ(flash[0x3], 0x03);

  struct Case {
    uint32_t opcode;
    int64_t durationNs;
  } const erases[] = {{5, 250 * kMs}, {board::ChipEraseOpcode, 400 * kMs}};
  for (const Case& c : erases) {
    // Lets the last program finish, so the erase is not issued while the chip is busy.
    now += 1 * kMs;
    eraseCommand(*board, 0, c.opcode);
    now += c.durationNs - 1;
    program(*board, 0, 0x50000, 0x11);
    // 0x50000 is the first byte of sector 5, so both erases cover it. In the second round it holds
    // 0x11 from the first, and 0xFF here shows both that the erase cleared it and that the early
    // program was dropped.
    EXPECT_EQ(flash[0x50000], 0xFF) << "opcode " << c.opcode;
    now += 1;
    program(*board, 0, 0x50000, 0x11);
    EXPECT_EQ(flash[0x50000], 0x11) << "opcode " << c.opcode;
  }
}

TEST_F(SimTimingTest, ReadDuringAnEraseIsCorrupted) {
  auto board = make(steady());
  board->out32(0, kAddressRegister, 0x60000);
  now += 1 * kMs;  // the selection has long settled
  eraseCommand(*board, 0, 6);
  now += 249 * kMs;
  // The read comes 249 ms into a 250 ms erase, so its low byte must not be the erased value 0xFF.
  // After one more millisecond the same selection reads right, with no new address write.
  EXPECT_NE(board->in32(0, kDataRegister) & 0xFF, 0xFFu);
  now += 1 * kMs;
  EXPECT_EQ(board->in32(0, kDataRegister) & 0xFF, 0xFFu);
}

// ---------------------------------------------------------------------------
// Flash kept in files.

class SimStateTest : public ::testing::Test {
 protected:
  sim::SimConfig config(int boards) {
    // The directory belongs to the fixture, so it outlives the boards that tests create as locals.
    sim::SimConfig c = untimedConfig(boards);
    c.stateDir = dir_.path().string();
    return c;
  }
  // Stands in for a clock; these boards run without timings, so time need not advance.
  static int64_t noClock() { return 0; }

  TempDir dir_;
};

TEST_F(SimStateTest, FlashSurvivesANewBoardOnTheSameDirectory) {
  ASSERT_FALSE(dir_.path().empty());
  {
    // The inner scope destroys this board before the next one opens the same files, so what the
    // second board sees can only have come from disk.
    sim::SimBoard board(config(2), noClock);
    const fs::path file = dir_.path() / "board-1.flash";
    ASSERT_EQ(fs::file_size(file), sim::kFlashSize);
    const std::vector<char> fresh = readFile(file);
    // A state file is created at full size and filled with 0xFF, the erased state, before anything
    // is programmed.
    EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\xFF'), static_cast<std::ptrdiff_t>(sim::kFlashSize));
    program(board, 1, 0x4321, 0x9C);
    program(board, 0, 0x4321, 0x9C);
    eraseCommand(board, 0, 0);  // the erase must reach board 0's file too
  }
  sim::SimBoard again(config(2), noClock);
  EXPECT_EQ(readByte(again, 1, 0x4321), 0x9C);
  EXPECT_EQ(readByte(again, 0, 0x4321), 0xFF);
  EXPECT_EQ(again.stateFilePath(1), (dir_.path() / "board-1.flash").string());
}

class SimStateSizeTest : public SimStateTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(SimStateSizeTest, WronglySizedFileIsRefusedAndLeftAlone) {
  const std::size_t size = GetParam();
  const fs::path file = dir_.path() / "board-0.flash";
  std::vector<char> content(size);
  // A varying pattern makes any rewrite, shift or padding of the file visible in the final
  // comparison.
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 31);
  std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(size));

  std::ostringstream log;
  sim::SimBoard board(config(2), noClock, log);
  EXPECT_NE(log.str().find(file.string()), std::string::npos) << log.str();
  EXPECT_NE(log.str().find(std::to_string(size)), std::string::npos) << log.str();
  // The message must give the path, the size found and the size required, 524288 bytes, which is
  // eight sectors of 64 KiB.
  EXPECT_NE(log.str().find("524288"), std::string::npos) << log.str();

  EXPECT_EQ(board.highestBoardIndex(), 1) << "the board still has its place in the list";
  char name[32];
  uint32_t length = sizeof name;
  EXPECT_NE(board.getName(0, sizeof name, name, &length), 0u);
  // A bad file disables only its own board. The other keeps its index and works, so board numbers
  // do not shift.
  EXPECT_EQ(board.getName(1, sizeof name, name, &length), 0u);
  EXPECT_EQ(board.in32(0, kDataRegister), 0xFFFFFFFFu);
  // Writes to the disabled board must not reach the file, which the checks on its size and content
  // confirm.
  program(board, 0, 0, 0x00);
  eraseCommand(board, 0, board::ChipEraseOpcode);

  EXPECT_EQ(fs::file_size(file), size);
  EXPECT_EQ(readFile(file), content);
}

INSTANTIATE_TEST_SUITE_P(SimSizes, SimStateSizeTest,
                         ::testing::Values(0, 1000, sim::kFlashSize - 1, sim::kFlashSize + 1));

TEST_F(SimStateTest, UnusableDirectoryMakesEveryBoardUnavailable) {
  const fs::path notADir = dir_.path() / "plain-file";
  // A regular file in place of the directory makes creating a file beneath it fail whatever the
  // user's permissions, so the test also holds when run as root.
  std::ofstream(notADir) << "x";
  sim::SimConfig c = untimedConfig(1);
  c.stateDir = notADir.string();
  std::ostringstream log;
  sim::SimBoard board(c, noClock, log);
  EXPECT_NE(log.str().find((notADir / "board-0.flash").string()), std::string::npos) << log.str();
  uint32_t id = 1;
  EXPECT_NE(board.getDeviceId(0, &id), 0u);
  EXPECT_EQ(id, 0u);
  EXPECT_TRUE(board.flash(0).empty());
}

// ---------------------------------------------------------------------------
// Settings from the environment.

class SimConfigTest : public ::testing::Test {
 protected:
  sim::SimConfig read(std::vector<std::pair<std::string, std::string>> vars) {
    // The lookup hands out pointers into these strings, so they are kept in the fixture and not in
    // a temporary. The log is cleared as well, so log_ holds only the messages of the latest read.
    vars_ = std::move(vars);
    log_.str("");
    return sim::SimConfig::fromLookup(
        [this](const char* name) -> const char* {
          for (const auto& [key, value] : vars_) {
            if (key == name) return value.c_str();
          }
          // A null pointer means that the variable is not set, which must give the default without
          // any message.
          return nullptr;
        },
        log_);
  }

  std::vector<std::pair<std::string, std::string>> vars_;
  std::ostringstream log_;
};

TEST_F(SimConfigTest, DefaultsAndOverrides) {
  sim::SimConfig plain = read({});
  EXPECT_EQ(plain.boards, 1);
  EXPECT_EQ(plain.timings.accessUs, 11.0);
  EXPECT_EQ(plain.timings.recoveryUs, 2.0);
  EXPECT_EQ(plain.timings.jitterUs, 0.3);
  EXPECT_EQ(plain.timings.programUs, 10.0);
  EXPECT_EQ(plain.timings.sectorEraseMs, 250.0);
  EXPECT_EQ(plain.timings.chipEraseMs, 400.0);
  EXPECT_TRUE(plain.stateDir.empty());
  EXPECT_EQ(log_.str(), "");

  sim::SimConfig set = read({{"ZENDRA_SIM_BOARDS", "3"},
                             {"ZENDRA_SIM_ACCESS_US", "12.5"},
                             {"ZENDRA_SIM_RECOVERY_US", "0"},
                             {"ZENDRA_SIM_JITTER_US", "1e-1"},
                             {"ZENDRA_SIM_PROGRAM_US", "20"},
                             {"ZENDRA_SIM_SECTOR_ERASE_MS", "1.5"},
                             {"ZENDRA_SIM_CHIP_ERASE_MS", "2"},
                             {"ZENDRA_SIM_SEED", "12345678901234"},
                             {"ZENDRA_SIM_STATE_DIR", "/tmp/x"}});
  EXPECT_EQ(set.boards, 3);
  EXPECT_EQ(set.timings.accessUs, 12.5);
  EXPECT_EQ(set.timings.recoveryUs, 0.0);
  EXPECT_EQ(set.timings.jitterUs, 0.1);
  EXPECT_EQ(set.timings.programUs, 20.0);
  EXPECT_EQ(set.timings.sectorEraseMs, 1.5);
  EXPECT_EQ(set.timings.chipEraseMs, 2.0);
  EXPECT_EQ(set.seed, 12345678901234u);
  EXPECT_EQ(set.stateDir, "/tmp/x");
  EXPECT_EQ(log_.str(), "");
}

TEST_F(SimConfigTest, UnreadableValuesAreReportedAndTheDefaultKept) {
  struct Case {
    const char* name;
    const char* value;
    const char* defaultShown;
  } const cases[] = {
      {"ZENDRA_SIM_BOARDS", "two", "1"},
      {"ZENDRA_SIM_BOARDS", "-1", "1"},
      {"ZENDRA_SIM_BOARDS", "65", "1"},
      {"ZENDRA_SIM_ACCESS_US", "11us", "11"},
      {"ZENDRA_SIM_RECOVERY_US", "-2", "2"},
      {"ZENDRA_SIM_JITTER_US", "nan", "0.3"},
      {"ZENDRA_SIM_PROGRAM_US", "inf", "10"},
      {"ZENDRA_SIM_SECTOR_ERASE_MS", "1,5", "250"},
      {"ZENDRA_SIM_CHIP_ERASE_MS", " ", "400"},
      {"ZENDRA_SIM_SEED", "0x10", "1"},
      {"ZENDRA_SIM_SEED", "99999999999999999999", "1"},
  };
  const sim::SimConfig defaults;
  for (const Case& c : cases) {
    // Only one variable is set at a time, so comparing all the fields also shows that a bad value
    // does not disturb the other settings.
    const sim::SimConfig got = read({{c.name, c.value}});
    const std::string message = log_.str();
    EXPECT_NE(message.find(c.name), std::string::npos) << message;
    EXPECT_NE(message.find(std::string("default ") + c.defaultShown), std::string::npos) << message;
    EXPECT_EQ(got.boards, defaults.boards) << c.name << '=' << c.value;
    EXPECT_EQ(got.seed, defaults.seed) << c.name << '=' << c.value;
    EXPECT_EQ(got.timings.accessUs, defaults.timings.accessUs) << c.name << '=' << c.value;
    EXPECT_EQ(got.timings.recoveryUs, defaults.timings.recoveryUs) << c.name << '=' << c.value;
    EXPECT_EQ(got.timings.jitterUs, defaults.timings.jitterUs) << c.name << '=' << c.value;
    EXPECT_EQ(got.timings.programUs, defaults.timings.programUs) << c.name << '=' << c.value;
    EXPECT_EQ(got.timings.sectorEraseMs, defaults.timings.sectorEraseMs) << c.name << '=' << c.value;
    EXPECT_EQ(got.timings.chipEraseMs, defaults.timings.chipEraseMs) << c.name << '=' << c.value;
  }
}

// The program that loads the board library takes the user's locale, where
// the decimal separator may be a comma; the settings are read the same.
class ScopedNumericLocale {
 public:
  // Calling setlocale with a null name only queries. Its result may be overwritten by the next
  // call, so it is copied into previous_ before the locale changes.
  explicit ScopedNumericLocale(const char* name) : previous_(std::setlocale(LC_NUMERIC, nullptr)) {
    active_ = std::setlocale(LC_NUMERIC, name) != nullptr;
  }
  ~ScopedNumericLocale() { std::setlocale(LC_NUMERIC, previous_.c_str()); }
  // A copy would restore the locale a second time, possibly after someone else had changed it.
  ScopedNumericLocale(const ScopedNumericLocale&) = delete;
  ScopedNumericLocale& operator=(const ScopedNumericLocale&) = delete;
  bool active() const { return active_; }

 private:
  std::string previous_;
  bool active_ = false;
};

TEST_F(SimConfigTest, DecimalSettingsReadTheSameUnderACommaLocale) {
  // The locale is compiled into a folder of the test's own, so the test does
  // not depend on which locales the machine has installed.
  TempDir locales;
  const std::string compiled = (locales.path() / "de_DE.UTF-8").string();
  // The exit status is not checked: if localedef is missing or fails, the locale below cannot be
  // activated and the test is skipped.
  QProcess::execute("localedef", {"-i", "de_DE", "-f", "UTF-8", QString::fromStdString(compiled)});
  // glibc looks for locales in LOCPATH when setlocale runs, so the variable has to be set before
  // the locale is switched.
  const fakes::ScopedEnvironment environment{{"LOCPATH", locales.path().c_str()}};
  const ScopedNumericLocale german("de_DE.UTF-8");
  if (!german.active()) GTEST_SKIP() << "no de_DE locale could be made with localedef";
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");

  // A parser that followed the locale would stop at the point and read 11.5 as 11. The results are
  // compared exactly, which works because 11.5 and 0.25 have exact binary forms.
  const sim::SimConfig set = read({{"ZENDRA_SIM_ACCESS_US", "11.5"}, {"ZENDRA_SIM_JITTER_US", "2.5e-1"}});
  EXPECT_EQ(log_.str(), "");
  EXPECT_EQ(set.timings.accessUs, 11.5);
  EXPECT_EQ(set.timings.jitterUs, 0.25);

  // The reverse case: "1,5" would be a valid number under this locale but must still be refused.
  // The message about the jitter must also print its default as 0.3 and not 0,3.
  const sim::SimConfig refused = read({{"ZENDRA_SIM_SECTOR_ERASE_MS", "1,5"}, {"ZENDRA_SIM_JITTER_US", "x"}});
  EXPECT_EQ(refused.timings.sectorEraseMs, 250.0);
  EXPECT_NE(log_.str().find("ZENDRA_SIM_SECTOR_ERASE_MS=\"1,5\" is not"), std::string::npos) << log_.str();
  EXPECT_NE(log_.str().find("using the default 0.3 us"), std::string::npos) << log_.str();
}

}  // namespace
