// The core's job runner on the in-process simulator: what a board's result
// says the flash holds must be what a read-back finds, however the job ended.

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <algorithm>
#include <functional>
#include <random>

#include "board/FlashOperations.h"
#include "board/FlashProtocol.h"
#include "fakes/ScriptedClock.h"
#include "fakes/SimulatedBoard.h"
#include "flash/JobRun.h"
#include "platform/Clock.h"

namespace {

// Runs whole write jobs through flash::runJob on a simulated board and compares what the result
// reports with the simulator's memory. The fixture fills the flash, saves an image to a temporary
// folder and runs the request; StopAt listens to the job's progress and raises the stop flag at a
// chosen phase, so a stop lands at a repeatable point. Each test takes its snapshot before the job
// starts, because the same simulator keeps its contents from one table case to the next.
constexpr int64_t SectorSize = board::SectorSize;

// The generator is seeded, so a failing case repeats with the same bytes. Each byte is the low
// eight bits of one generator output.
std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<uint8_t> bytes(n);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(generator());
  return bytes;
}

// Stops the job when its n-th phase of a kind begins, and keeps every event.
class StopAt : public flash::JobEvents {
 public:
  // Holds a reference to the flag, which must outlive this object. A phase the job does not report
  // leaves the flag alone; the tests pass Probe for that purpose.
  StopAt(board::StopFlag& stop, flash::Phase phase, int nth) : stop_(stop), phase_(phase), nth_(nth) {}
  void progress(const flash::ProgressEvent& e) override {
    // A phase begins when it differs from the event before; with last_ still empty, the first
    // event counts too. Program, Program, Erase, Program is therefore two beginnings of Program,
    // not three.
    if (!last_ || *last_ != e.phase) {
      last_ = e.phase;
      // The count rises only for the watched phase, and the flag, once set, is not cleared. It is
      // raised inside the callback, before the job continues past this event.
      if (e.phase == phase_ && ++seen_ == nth_) stop_.store(true);
    }
    events.push_back(e);
  }
  std::vector<flash::ProgressEvent> events;

 private:
  board::StopFlag& stop_;
  flash::Phase phase_;
  int nth_;
  int seen_ = 0;
  std::optional<flash::Phase> last_;
};

// Member order matters: the scoped clock refers to the scripted one, so it is built after it and
// destroyed before it.
class JobRunTest : public testing::Test {
 protected:
  fakes::ScriptedClock clock;
  platform::ScopedClock scoped{clock};
  fakes::SimulatedBoard sim;
  QTemporaryDir dir;

  // Returns a copy, so a snapshot taken before a job stays as it was while the job changes the
  // simulator's memory.
  std::vector<uint8_t> flash() {
    const auto bytes = sim.sim().flash(0);
    return {bytes.begin(), bytes.end()};
  }
  // Returns what the flash holds afterwards, not the generated bytes. The baseline is then right
  // even if earlier contents affected the result of programming over them.
  std::vector<uint8_t> fillRandom(uint32_t seed) {
    const std::vector<uint8_t> bytes = randomBytes(board::FlashSize, seed);
    board::programRange(board::FlashLink{sim, 0, clock}, 0, bytes, false, 0);
    return flash();
  }
  // A name used again replaces the earlier file. The file is closed, and so flushed, when f goes
  // out of scope, before a job opens it.
  QString file(const QString& name, const std::vector<uint8_t>& bytes) {
    QFile f(dir.path() + '/' + name);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and this method must return
    // one.
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
    return f.fileName();
  }
  flash::JobResult run(const flash::JobRequest& request, flash::JobEvents& events, const board::StopFlag& stop) {
    flash::JobContext context{.clock = clock, .library = &sim, .libraryPath = "in-process"};
    return flash::runJob(context, request, events, stop);
  }
};

// Both vectors must be full flash images. The offset is computed in 64 bits because SectorSize is
// an int64_t.
bool sameSector(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int32_t sector) {
  const auto first = static_cast<std::ptrdiff_t>(sector * SectorSize);
  return std::equal(a.begin() + first, a.begin() + first + SectorSize, b.begin() + first);
}

TEST_F(JobRunTest, AStoppedWriteSaysSectorBySectorWhatTheFlashHolds) {
  // Three sectors that each need an erase (random over random), the rest of
  // each kept; stopped as the n-th sector starts programming.
  const struct {
    const char* name;
    flash::Phase phase;
    int nth;
    const char* result;
    const char* state;
  } cases[] = {
      {"never stopped", flash::Phase::Probe, 1, "done", "verified"},
      {"while planning", flash::Phase::Plan, 1, "stopped", "untouched"},
      {"at the first sector's program", flash::Phase::Program, 1, "stopped", "partial"},
      {"at the second sector's program", flash::Phase::Program, 2, "stopped", "partial"},
      // The last sector begun is finished, and nothing is left undone.
      {"at the last sector's program", flash::Phase::Program, 3, "done", "verified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Refilled for every case, since the case before may have left its image in the flash.
    const std::vector<uint8_t> before = fillRandom(7);
    const std::vector<uint8_t> image = randomBytes(2 * SectorSize, 8);
    // The image covers the upper half of sector 1, all of sector 2 and the lower half of sector 3,
    // so both end sectors hold bytes the write must preserve.
    const uint32_t start = SectorSize + SectorSize / 2;  // 0x18000..0x37FFF: sectors 1, 2, 3
    flash::JobRequest request;
    request.op = flash::JobOp::Write;
    request.file = file("image.bin", image).toStdString();
    request.flashStart = start;
    request.delay = "0";
    board::StopFlag stop{false};
    StopAt events(stop, c.phase, c.nth);
    const flash::JobResult result = run(request, events, stop);
    ASSERT_EQ(result.boards.size(), 1u) << result.message.toStdString();
    const QJsonObject json = result.boards[0].json;
    EXPECT_EQ(json["result"].toString(), c.result) << json["error"].toString().toStdString();
    EXPECT_EQ(json["flash_state"].toString(), c.state);

    // What the result claims, against a read-back.
    std::vector<uint8_t> expected = before;
    // The expected flash is the old contents with the image laid over them, so a lost byte outside
    // the image fails as well as a wrong one inside.
    std::copy(image.begin(), image.end(), expected.begin() + start);
    const std::vector<uint8_t> after = flash();
    if (json["flash_state"] == "untouched") {
      EXPECT_EQ(after, before);
    }
    if (json["flash_state"] == "verified") {
      EXPECT_EQ(after, expected);
    }
    // The sector list belongs to a partial result only; the other states describe the flash in one
    // word and have been checked by now.
    if (json["flash_state"] != "partial") {
      EXPECT_FALSE(json.contains("sectors"));
      continue;
    }
    const QJsonArray sectors = json["sectors"].toArray();
    // Sectors the job never reached are listed too. After a stop at the second program, sectors 1
    // and 2 are written and 3 is as_before.
    ASSERT_EQ(sectors.size(), 3);
    int written = 0;
    for (const QJsonValue& v : sectors) {
      const int32_t sector = v["sector"].toInt();
      const QString holds = v["state"].toString();
      if (holds == "written") {
        ++written;
        // Compared with the overlay rather than the image alone, so a sector called written must
        // also have its kept half back.
        EXPECT_TRUE(sameSector(after, expected, sector)) << "sector " << sector << " is not as written";
      } else {
        EXPECT_EQ(holds, "as_before") << "sector " << sector;
        EXPECT_TRUE(sameSector(after, before, sector)) << "sector " << sector << " is not as before";
      }
    }
    // The engine finishes the sector it began: a stop at the n-th sector's
    // program leaves n sectors written.
    EXPECT_EQ(written, c.nth);
    EXPECT_EQ(json["error_kind"].toString(), "stopped");
    EXPECT_EQ(json["exit_code"].toInt(), 130);
  }
}

TEST_F(JobRunTest, EventsComeInPhaseOrderAndNeverPastTheirTotal) {
  fillRandom(3);
  flash::JobRequest request;
  request.op = flash::JobOp::Write;
  request.file = file("image.bin", randomBytes(3 * SectorSize, 4)).toStdString();
  request.delay = "0";
  board::StopFlag stop{false};
  StopAt events(stop, flash::Phase::Probe, 1);
  const flash::JobResult result = run(request, events, stop);
  ASSERT_EQ(result.error, flash::ErrorKind::None) << result.message.toStdString();
  ASSERT_FALSE(events.events.empty());
  std::vector<flash::Phase> seen;
  for (const flash::ProgressEvent& e : events.events) {
    EXPECT_LE(e.done, e.total) << flash::phaseName(e.phase);
    EXPECT_EQ(e.board, 0);
    // Repeats in a row collapse to one entry, but a phase that returns for a later sector is added
    // again.
    if (seen.empty() || seen.back() != e.phase) seen.push_back(e.phase);
  }
  EXPECT_EQ(seen.front(), flash::Phase::Plan);
  EXPECT_EQ(seen.back(), flash::Phase::Verify);
  EXPECT_NE(std::find(seen.begin(), seen.end(), flash::Phase::Program), seen.end());
  // A sector's own steps name it, in the order the image's sectors come.
  int32_t lastSector = -1;
  for (const flash::ProgressEvent& e : events.events) {
    if (e.phase != flash::Phase::Program) continue;
    ASSERT_TRUE(e.sector.has_value());
    // Equal is allowed because one sector may report several program steps; going back to a lower
    // sector is not.
    EXPECT_GE(*e.sector, lastSector);
    EXPECT_LE(*e.sector, 2);
    lastSector = *e.sector;
  }
  // Also fails if no program event came at all, as lastSector would still be -1.
  EXPECT_EQ(lastSector, 2);
}

TEST_F(JobRunTest, ARefusedJobHasNoBoardsAndSendsNothing) {
  const std::vector<uint8_t> before = fillRandom(5);
  const struct {
    const char* name;
    // Each case spoils one field of an otherwise valid request, so the refusal can have no other
    // cause. The first case lists board 0 beside the missing 9: one bad index refuses the whole
    // job.
    std::function<void(flash::JobRequest&)> set;
    flash::ErrorKind kind;
    const char* says;
  } cases[] = {
      {"a board that does not exist",
       [](flash::JobRequest& r) {
         r.boards = flash::BoardChoice{flash::BoardChoice::Kind::List, {0, 9}};
       },
       flash::ErrorKind::NoBoard, "board 9 does not exist"},
      {"an image that cannot be read", [](flash::JobRequest& r) { r.file = "/nonexistent/image.bin"; },
       flash::ErrorKind::File, "/nonexistent/image.bin"},
      {"a delay that is no number", [](flash::JobRequest& r) { r.delay = "fast"; }, flash::ErrorKind::Usage,
       "--delay fast"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    flash::JobRequest request;
    request.op = flash::JobOp::Write;
    request.file = file("image.bin", randomBytes(16, 6)).toStdString();
    request.delay = "0";
    c.set(request);
    board::StopFlag stop{false};
    StopAt events(stop, flash::Phase::Probe, 1);
    const flash::JobResult result = run(request, events, stop);
    EXPECT_TRUE(result.boards.empty());
    EXPECT_EQ(result.error, c.kind);
    EXPECT_TRUE(result.message.contains(c.says)) << result.message.toStdString();
    const QJsonObject json = result.json();
    EXPECT_EQ(json["error"]["kind"].toString(), flash::errorKindName(c.kind));
    // Compares the whole flash, so a refusal that came after a write had started would show.
    EXPECT_EQ(flash(), before);
  }
}

}  // namespace
