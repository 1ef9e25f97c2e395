// The words every front end shares about a job: which failure outranks
// which, and the JSON forms of events and of what a sector holds.
#include <gtest/gtest.h>

#include <QJsonObject>
#include <vector>

#include "flash/JobVocabulary.h"

namespace {

using flash::ErrorKind;

TEST(JobVocabulary, TheWorseKindFollowsTheCommandLinesOrderOfStatuses) {
  // Most severe first, as the command line ranks 3, 75, 4, 1, 130, then
  // usage, 70 and done.
  const std::vector<ErrorKind> order{ErrorKind::NoBoard, ErrorKind::Busy,  ErrorKind::File,     ErrorKind::Flash,
                                     ErrorKind::Stopped, ErrorKind::Usage, ErrorKind::Internal, ErrorKind::None};
  for (size_t i = 0; i < order.size(); ++i) {
    for (size_t j = i; j < order.size(); ++j) {
      EXPECT_EQ(flash::worseKind(order[i], order[j]), order[i])
          << flash::errorKindName(order[i]) << " vs " << flash::errorKindName(order[j]);
      EXPECT_EQ(flash::worseKind(order[j], order[i]), order[i])
          << flash::errorKindName(order[j]) << " vs " << flash::errorKindName(order[i]);
    }
  }
  // A pending journal is the flash disagreeing, as severe as a mismatch.
  EXPECT_EQ(flash::worseKind(ErrorKind::Journal, ErrorKind::Stopped), ErrorKind::Journal);
  EXPECT_EQ(flash::worseKind(ErrorKind::File, ErrorKind::Journal), ErrorKind::File);
}

TEST(JobVocabulary, EventsAndSectorStatesHaveOneJsonForm) {
  flash::ProgressEvent erase{.board = 3, .phase = flash::Phase::Erase, .done = 2, .total = 8, .sector = 2};
  EXPECT_EQ(
      flash::eventJson(erase),
      (QJsonObject{{"event", "progress"}, {"board", 3}, {"phase", "erase"}, {"done", 2}, {"total", 8}, {"sector", 2}}));
  const flash::ProgressEvent read{.board = 0, .phase = flash::Phase::LockWait, .done = 5, .total = 30, .sector = {}};
  EXPECT_FALSE(flash::eventJson(read).contains("sector"));
  EXPECT_EQ(flash::eventJson(read)["phase"], "lock_wait");
  EXPECT_EQ(flash::logEventJson(-1, "started"), (QJsonObject{{"event", "log"}, {"board", -1}, {"text", "started"}}));

  const struct {
    flash::SectorFlashState state;
    QJsonObject json;
  } sectors[] = {
      {{2, flash::SectorHolds::WrittenUpTo, 0x2A3F0},
       {{"sector", 2}, {"state", "written_up_to"}, {"address", "0x2A3F0"}}},
      // Five digits whatever the address, as the log writes flash addresses.
      {{0, flash::SectorHolds::WrittenUpTo, 0xF0}, {{"sector", 0}, {"state", "written_up_to"}, {"address", "0x000F0"}}},
      {{1, flash::SectorHolds::Written, 0}, {{"sector", 1}, {"state", "written"}}},
      {{3, flash::SectorHolds::Erased, 0}, {{"sector", 3}, {"state", "erased"}}},
      {{4, flash::SectorHolds::Restored, 0}, {{"sector", 4}, {"state", "restored"}}},
      {{5, flash::SectorHolds::AsBefore, 0}, {{"sector", 5}, {"state", "as_before"}}},
  };
  for (const auto& s : sectors) EXPECT_EQ(flash::sectorStateJson(s.state), s.json) << s.state.sector;
}

}  // namespace
