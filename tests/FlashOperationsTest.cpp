// The shared byte loops and the range rule: what the command line and the
// windows both rely on.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "analysis/TestArea.h"
#include "board/FlashOperations.h"
#include "fakes/RecordingBoard.h"
#include "fakes/ScriptedClock.h"
#include "fakes/SimulatedBoard.h"
#include "flash/Offsets.h"

namespace {

using fakes::BoardCall;
using fakes::in;
using fakes::out;

// Drives the byte loops through a FlashLink, which joins a board, an index and a clock, and checks
// both the returned counts and the calls that reach the board. Tests about flash contents use the
// simulated board, while tests about traffic swap in a recorder with a link of their own. The
// range rule runs as a table of offsets against a file size, with no board involved. The last test
// pins the text of a backup name.
constexpr int64_t Index = 0;

class FlashOperationsTest : public ::testing::Test {
 protected:
  fakes::ScriptedClock clock_;
  fakes::SimulatedBoard sim_;
  // Built from the two members above, so it has to stay below them: members are initialised in
  // declaration order.
  board::FlashLink link_{sim_, Index, clock_};
};

TEST_F(FlashOperationsTest, ProgrammingAnErasedRangeSkipsErasedBytesAndVerifiesEveryByte) {
  const std::vector<uint8_t> image{0x12, 0xFF, 0xFF, 0x00, 0xFF, 0xA5};
  const board::ProgramCounts counts = board::programErasedRange(link_, 0x1000, image, 0);
  EXPECT_EQ(counts.programmed, 3);
  EXPECT_EQ(counts.skipped, 3);
  // Verification covers the skipped bytes too: 3 programmed and 3 skipped give 6 checked, and a
  // skipped byte matches because erased flash reads 0xFF.
  const board::VerifyResult verify = board::verifyRange(link_, 0x1000, image, 0);
  EXPECT_EQ(verify.checked, 6);
  EXPECT_EQ(verify.mismatches, 0);
  EXPECT_FALSE(verify.first.has_value());
}

TEST_F(FlashOperationsTest, ASkippedByteSendsNothingToTheBoard) {
  fakes::RecordingBoard recorder;
  const board::FlashLink link{recorder, Index, clock_};
  board::programErasedRange(link, 0x20, std::vector<uint8_t>{0xFF, 0x5A, 0xFF}, 0);
  // The one byte that is not 0xFF sits at 0x20 + 1, and bit 31 marks the address write as a
  // program cycle, hence 0x80000021.
  EXPECT_EQ(recorder.calls, (std::vector<BoardCall>{out(Index, 0x74, 0x5A), out(Index, 0x70, 0x80000021)}));
}

TEST_F(FlashOperationsTest, VerifyCountsEveryDifferenceAndNamesTheFirst) {
  // Programming only clears bits: 0x0F over 0xF0 leaves 0x00.
  board::programRange(link_, 0x300, std::vector<uint8_t>{0xF0, 0x11, 0x22, 0xF0}, false, 0);
  // Differs from the flash at 0x302 (0x22 read) and 0x303 (0xF0 read), so the count is 2 while the
  // reported address stays at the earlier one.
  const std::vector<uint8_t> expected{0xF0, 0x11, 0x23, 0x0F};
  const board::VerifyResult verify = board::verifyRange(link_, 0x300, expected, 0);
  EXPECT_EQ(verify.checked, 4);
  EXPECT_EQ(verify.mismatches, 2);
  ASSERT_TRUE(verify.first.has_value());
  EXPECT_EQ(verify.first->address, 0x302u);
  EXPECT_EQ(verify.first->expected, 0x23);
  EXPECT_EQ(verify.first->read, 0x22);
}

TEST_F(FlashOperationsTest, VerifyUsesOneReadCyclePerByte) {
  fakes::RecordingBoard recorder;
  const board::FlashLink link{recorder, Index, clock_};
  board::verifyRange(link, 0x40, std::vector<uint8_t>{0x40, 0x41}, 0);
  EXPECT_EQ(recorder.calls,
            (std::vector<BoardCall>{out(Index, 0x70, 0x40), in(Index, 0x74), out(Index, 0x70, 0x41), in(Index, 0x74)}));
}

TEST_F(FlashOperationsTest, AStopFlagEndsEachLoopBeforeItsNextByteAndSaysHowFarItGot) {
  board::StopFlag stop{false};
  int64_t progressCalls = 0;
  board::LoopControl control;
  control.stop = &stop;
  control.progress = [&](int64_t done) {
    ++progressCalls;
    // Raised from inside the loop's own progress call, when the first block is done, so the loop
    // has to notice it before the next byte.
    if (done == board::ProgressBlock) stop = true;
  };
  // Three blocks long, so a loop that ran on would report progress again and fail the count of 1
  // below.
  const std::vector<uint8_t> bytes(3 * board::ProgressBlock, 0x00);
  try {
    board::programRange(link_, 0, bytes, false, 0, control);
    FAIL() << "not stopped";
  } catch (const board::Stopped& stopped) {
    EXPECT_EQ(stopped.done, board::ProgressBlock);
  }
  EXPECT_EQ(progressCalls, 1);
  // Reads across the stopping point: the last byte of the first block was programmed, the one
  // after it is still erased.
  EXPECT_EQ(board::readRange(link_, board::ProgressBlock - 1, 2, false, 0), (std::vector<uint8_t>{0x00, 0xFF}));

  stop = true;
  EXPECT_THROW(board::readRange(link_, 0, 4, false, 0, control), board::Stopped);
  EXPECT_THROW(board::verifyRange(link_, 0, bytes, 0, control), board::Stopped);
  EXPECT_THROW(board::eraseSectors(link_, 0, 0, 1, {}, &stop), board::Stopped);
  EXPECT_TRUE(clock_.sleeps.empty()) << "no erase command after the stop";
}

TEST_F(FlashOperationsTest, TestAreaLoopsProgramCountAndReadSectorSeven) {
  std::vector<uint8_t> fill(0x100);
  // Multiplying by 7 modulo 256 gives 256 different values, so a byte stored at the wrong offset
  // shows up as a mismatch.
  for (size_t i = 0; i < fill.size(); ++i) fill[i] = static_cast<uint8_t>(i * 7);
  analysis::eraseTestSector(link_);
  analysis::programTestArea(link_, fill, 0, 0);
  EXPECT_EQ(analysis::countTestAreaMismatches(link_, fill, 0, 0), 0);
  EXPECT_EQ(analysis::readTestArea(link_, 0x100, 0, 0), fill);
  EXPECT_EQ(board::readRange(link_, board::TestBase + 0x10, 1, false, 0)[0], fill[0x10]);
  // Changes the expected data, not the flash, at two places. The count is of bytes, not bits:
  // eight flipped bits in one and a single bit in the other make 2.
  fill[5] ^= 0xFF;
  fill[9] ^= 0x01;
  EXPECT_EQ(analysis::countTestAreaMismatches(link_, fill, 0, 0), 2);
}

// --- The range rule ------------------------------------------------------------

struct RangeCase {
  const char* name;
  flash::OffsetValues offsets;
  int64_t fileSize;
  // In the order of the offsets: file start, file end, flash start, flash end.
  std::array<bool, 4> inside;
  bool passed;
  int64_t length;
};

class RangeRuleTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(RangeRuleTest, Decides) {
  const RangeCase& c = GetParam();
  const flash::RangeCheck check = flash::checkRanges(c.offsets, c.fileSize);
  EXPECT_EQ(check.inside, c.inside);
  EXPECT_EQ(check.passed, c.passed);
  // The length is compared just for offsets that are all inside; the zeros in the other rows are
  // fillers.
  if (check.allInside) {
    EXPECT_EQ(check.fileLength, c.length);
  }
}

constexpr std::array<bool, 4> AllInside{true, true, true, true};

// Ends are inclusive, so a length is end - start + 1: 0 to 0xFF is 0x100 bytes, and 5 to 4 is an
// empty range that passes. Equal lengths are not enough, as 5 to 3 and 9 to 7 both give -1 and
// fail. In an empty file even offset 0 lies outside.
INSTANTIATE_TEST_SUITE_P(
    Cases, RangeRuleTest,
    ::testing::Values(RangeCase{"wholeFileAtZero", {0, 0xFF, 0, 0xFF}, 0x100, AllInside, true, 0x100},
                      RangeCase{"lastFlashByte", {0, 0, 0x7FFFF, 0x7FFFF}, 1, AllInside, true, 1},
                      RangeCase{"emptyRangePasses", {5, 4, 9, 8}, 0x10, AllInside, true, 0},
                      RangeCase{"unequalLengths", {0, 3, 0, 4}, 0x10, AllInside, false, 4},
                      RangeCase{"bothBackwards", {5, 3, 9, 7}, 0x10, AllInside, false, -1},
                      RangeCase{"fileEndPastFile", {0, 0x10, 0, 0x10}, 0x10, {true, false, true, true}, false, 0},
                      RangeCase{"flashEndPastFlash", {0, 1, 0x7FFFF, 0x80000}, 2, {true, true, true, false}, false, 0},
                      RangeCase{"negativeStart", {-1, 1, 0, 2}, 4, {false, true, true, true}, false, 0},
                      RangeCase{"notANumber", {std::nullopt, 1, 0, 1}, 4, {false, true, true, true}, false, 0},
                      RangeCase{"emptyFile", {0, 0, 0, 0}, 0, {false, false, true, true}, false, 0}),
    [](const auto& info) { return info.param.name; });

TEST(BackupName, IsTheLocalTimeInFixedWidthFields) {
  EXPECT_EQ(flash::backupStem({2026, 1, 2, 3, 4, 5, 999}), "20260102 030405");
  // The year 987 is padded to four digits, which keeps names the same width. The last field does
  // not appear in the name: 999 in the case above leaves no trace.
  EXPECT_EQ(flash::backupStem({987, 12, 31, 23, 59, 59, 0}), "09871231 235959");
}

}  // namespace
