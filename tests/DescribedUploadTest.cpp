// The core's described upload refuses what its callers must never hand it
// before it makes a board call: segments that overlap, run out of order or
// past the flash, and a session not opened to change the flash.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <stdexcept>

#include "board/FlashProtocol.h"
#include "board/Scheduler.h"
#include "fakes/RecordingBoard.h"
#include "fakes/Scoped.h"
#include "fakes/ScriptedClock.h"
#include "flash/BoardSession.h"
#include "flash/DescribedUpload.h"
#include "platform/Clock.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Members are built in declaration order and destroyed in reverse, so dir exists before state
// reads its path, and scoped ends before the clock it refers to.
class DescribedUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    board.highest = 0;
    board.boards[0] = {0, "Test Board", 0x00C0FFEE};
  }

  // Opens a session on board 0 for the given purpose. The callback reads the device id from the
  // board, so tests clear board.calls after opening and count only what the upload itself does.
  std::unique_ptr<flash::BoardSession> open(flash::BoardPurpose purpose) {
    // A board of this process alone: no lock to take.
    const flash::SessionRequest request{.board = board,
                                        .libraryFile = {},
                                        .index = 0,
                                        .purpose = purpose,
                                        .holder = "test",
                                        .wait = false,
                                        .stop = nullptr,
                                        .note = {},
                                        .waitAtMost = std::nullopt};
    return flash::BoardSession::openForJob(request, [&] {
      flash::JobIdentity identity;
      identity.deviceId = board::readDeviceId({board, 0, clock});
      return identity;
    });
  }

  // Drives the upload to its end on a pacer of its own; an exception from it reaches the caller,
  // which the EXPECT_THROW checks rely on.
  flash::DescribedUploadResult run(const flash::BoardSession& session, flash::Segments segments) {
    board::Pacer pacer(clock);
    return board::runAlone(pacer, flash::describedUpload(pacer, session, {std::move(segments)}, {}));
  }

  QTemporaryDir dir;
  fakes::ScopedEnvironment state{{"XDG_STATE_HOME", (dir.path() + "/state").toUtf8().constData()}};
  fakes::ScriptedClock clock;
  platform::ScopedClock scoped{clock};
  fakes::RecordingBoard board;
};

TEST_F(DescribedUploadTest, MisplacedSegmentsAreRefusedBeforeAnyRegisterCall) {
  // The first case overlaps by one byte: 0x10 bytes from 0x100 end at 0x10F, where the second
  // segment starts. In the third, four bytes from FlashSize - 2 run two past the end.
  const struct {
    const char* what;
    flash::Segments segments;
  } cases[] = {
      {"overlapping", {{0x100, Bytes(0x10, 1)}, {0x10F, Bytes(0x10, 2)}}},
      {"out of order", {{0x20000, Bytes(4, 1)}, {0x100, Bytes(4, 2)}}},
      {"past the end of the flash", {{board::FlashSize - 2, Bytes(4, 1)}}},
      {"wholly past the flash", {{board::FlashSize, Bytes(1, 1)}}},
  };
  const auto session = open(flash::BoardPurpose::Change);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case, so calls from opening the session or from an earlier case cannot fail
    // this one.
    board.calls.clear();
    EXPECT_THROW(run(*session, c.segments), std::invalid_argument);
    EXPECT_TRUE(board.registerCalls().empty());
  }
  // Neighbours that touch are apart enough.
  board.calls.clear();
  // The first segment covers 0x100 and 0x101 and the next begins at 0x102. Both lie in sector 0,
  // so one erase is reported, and the backup holds their 2 + 2 bytes.
  const flash::DescribedUploadResult done = run(*session, {{0x100, Bytes(2, 1)}, {0x102, Bytes(2, 2)}});
  EXPECT_EQ(done.stopped, flash::DescribedStop::None);
  EXPECT_EQ(done.erasedSectors, std::vector<int32_t>{0});
  EXPECT_EQ(done.backup, Bytes(4, 0)) << "without Pre Read the backup is zeros";
}

TEST_F(DescribedUploadTest, ASessionOpenedOnlyToReadIsRefused) {
  const auto session = open(flash::BoardPurpose::Inspect);
  board.calls.clear();
  // This segment is well placed, so the refusal comes from the session's purpose.
  EXPECT_THROW(run(*session, {{0x100, Bytes(4, 1)}}), std::logic_error);
  EXPECT_TRUE(board.calls.empty());
}

}  // namespace
