// The write engine on the in-process simulator: what the flash holds after a
// write, what it sends to the board to get there, and what it refuses to do.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cerrno>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/FlashOperations.h"
#include "board/Scheduler.h"
#include "fakes/FaultyFileCalls.h"
#include "fakes/ScriptedClock.h"
#include "fakes/SimulatedBoard.h"
#include "fakes/TimedRecordingBoard.h"
#include "flash/BoardSession.h"
#include "flash/EraseCheck.h"
#include "flash/Journal.h"
#include "flash/Recovery.h"
#include "flash/WriteEngine.h"

namespace {

using fakes::BoardCall;
using flash::Outcome;
using flash::SectorAction;
using flash::SectorState;

constexpr uint32_t DeviceId = 0x5A7100;  // the simulator's board 0
constexpr uint32_t SectorSize = board::SectorSize;

// The generator is seeded with a fixed number, so a seed gives the same bytes on each run and a
// failure can be repeated. Each byte is the low eight bits of one generator output; 0xFF and 0x00
// can turn up by chance, which is why some tests below assert on the bytes they pick.
std::vector<uint8_t> randomBytes(size_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<uint8_t> bytes(count);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(generator());
  return bytes;
}

// Shifting the value right by 8 leaves the command's low byte out of the comparison, so sector
// erases and chip erases are both counted.
bool isEraseCommand(const BoardCall& c) {
  return c.kind == BoardCall::Out && c.offset == board::CommandRegister && (c.value >> 8) == board::CommandPrefix;
}
// Reads also go through the address register; what marks a program cycle is the write flag in the
// value, so the flag test is what keeps plan and verify reads out.
bool isProgramCycle(const BoardCall& c) {
  return c.kind == BoardCall::Out && c.offset == board::AddressRegister && (c.value & board::WriteFlag) != 0;
}

// A simulated board on a scripted clock (so settles cost no real time), with
// a recorder in front and a folder for journals and backups.
class Rig {
 public:
  // The recorder is built from sim_ and clock, so both must be declared before it: members are
  // constructed in the order of their declaration, whatever order this list has.
  explicit Rig(const sim::SimConfig& config = fakes::SimulatedBoard::zeroTiming())
      : sim_(std::make_unique<fakes::SimulatedBoard>(config)), recorder(*sim_, clock) {}

  // One clock serves the scoped clock, the recorder and each pacer made here, so `clock.sleeps`
  // gathers the settles of a whole test.
  fakes::ScriptedClock clock;
  platform::ScopedClock scoped{clock};
  std::unique_ptr<fakes::SimulatedBoard> sim_;
  fakes::TimedRecordingBoard recorder;
  // The folder is deleted with the rig, so a new Rig starts without journals or backups from an
  // earlier case.
  QTemporaryDir dir;

  // Returns a copy taken straight from the simulator, not through the recorder: it adds no calls
  // to the trace, does not depend on read timing, and stays as a "before" picture while later
  // writes change the flash.
  std::vector<uint8_t> flash(int64_t index = 0) const {
    const auto bytes = sim_->sim().flash(index);
    return {bytes.begin(), bytes.end()};
  }
  // Random content over the (erased) flash, programmed past the recorder.
  std::vector<uint8_t> fillRandom(uint32_t seed, int64_t index = 0) {
    // Programming can only turn 1 bits into 0, so this gives the random bytes only on a flash that
    // is still erased. It returns what the simulator then holds, not the bytes asked for, and
    // since the recorder is passed by, calls() still shows just the write under test.
    const std::vector<uint8_t> bytes = randomBytes(board::FlashSize, seed);
    board::programRange(board::FlashLink{*sim_, index, clock}, 0, bytes, false, 0);
    return flash(index);
  }
  QString folder() const { return dir.path() + '/'; }

  // Fills in the rig's own folder only when the options name none. The job is for board 0; a test
  // for another board has to change both index and deviceId afterwards, as the two-board test
  // does.
  flash::WriteJob job(flash::Segments image, flash::WriteOptions options = {}) {
    if (options.journalFolder.isEmpty()) options.journalFolder = folder();
    return flash::WriteJob{recorder, 0, DeviceId, std::move(image), 0, std::move(options), {}, {}};
  }
  // Runs the write to its end on a pacer of its own, so one call is one complete write and the
  // result is ready when it returns.
  flash::WriteResult write(flash::WriteJob job) {
    board::Pacer pacer(clock);
    return board::runAlone(pacer, flash::writeImage(pacer, std::move(job)));
  }
  flash::WriteResult write(flash::Segments image, flash::WriteOptions options = {}) {
    return write(job(std::move(image), std::move(options)));
  }
  // Goes through the recorder unless another board is given. That lets a journal left in this
  // rig's folder be replayed on a second rig's board, as the ignored-erase test does.
  flash::RecoverResult recover(const QString& journal, board::Board* board = nullptr) {
    board::Pacer pacer(clock);
    flash::RecoverJob j{board != nullptr ? *board : recorder, 0, DeviceId, journal, 0, {}, false, {}, {}};
    return board::runAlone(pacer, flash::recoverJournal(pacer, std::move(j)));
  }
  std::vector<BoardCall> calls() const { return recorder.plainCalls(); }
};

flash::Segment segment(uint32_t address, size_t count, uint32_t seed) { return {address, randomBytes(count, seed)}; }

// Every image byte is in place; every other byte is as before, or, with
// discardRest, erased in a sector the write erased.
void expectWritten(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after, const flash::Segments& image,
                   const flash::WriteResult& result, bool discardRest) {
  // Held as int so that a mismatch is printed as a number; a uint8_t would be streamed as a
  // character.
  std::vector<int> expected(before.begin(), before.end());
  std::vector<bool> erasedSector(board::FlashSize / SectorSize, false);
  // Sectors the plan does not mention stay false, so their bytes are expected unchanged even when
  // the rest is discarded.
  for (const flash::SectorPlan& p : result.plan.sectors) erasedSector[p.sector] = p.action == SectorAction::Erase;
  if (discardRest) {
    for (size_t a = 0; a < expected.size(); ++a)
      if (erasedSector[a / SectorSize]) expected[a] = board::ErasedByte;
  }
  // The image goes on last, because its bytes must win over both the old contents and the erased
  // fill.
  for (const flash::Segment& s : image)
    for (size_t i = 0; i < s.bytes.size(); ++i) expected[s.address + i] = s.bytes[i];
  int64_t differing = 0;
  for (size_t a = 0; a < expected.size(); ++a) {
    if (expected[a] == after[a]) continue;
    // Only the first three differences are printed, but all are counted, so a badly wrong flash
    // does not flood the log with up to half a million lines.
    if (differing++ < 3)
      ADD_FAILURE() << "at 0x" << std::hex << a << ": expected " << expected[a] << ", holds " << int{after[a]};
  }
  EXPECT_EQ(differing, 0);
}

struct ImageCase {
  const char* name;
  flash::Segments image;
};

// The addresses sit on the edges of 64 KiB sectors. 0x1FF00 plus 0x200 ends at 0x20100, so 256
// bytes fall in sector 1 and 256 in sector 2; 0x2F800 plus 0x800 ends exactly at 0x30000. The gap
// case lists 0x30200 before 0x30010 on purpose in that order: segments need not come sorted. The
// last case covers sector 5 fully and sector 6 by a single byte.
std::vector<ImageCase> imageCases() {
  return {
      {"inside one sector", {segment(0x12345, 300, 1)}},
      {"at a sector's start", {segment(0x20000, 0x800, 2)}},
      {"at a sector's end", {segment(0x2F800, 0x800, 3)}},
      {"across two sectors", {segment(0x1FF00, 0x200, 4)}},
      {"two segments with a gap", {segment(0x30200, 50, 5), segment(0x30010, 100, 6)}},
      {"a whole sector and a byte", {segment(0x50000, SectorSize, 7), segment(0x60000, 1, 8)}},
  };
}

TEST(WriteEngineTest, EveryImageLandsAndEveryOtherByteStaysOrIsLeftErased) {
  for (const bool discardRest : {false, true}) {
    for (const ImageCase& c : imageCases()) {
      SCOPED_TRACE(std::string(c.name) + (discardRest ? ", discarding the rest" : ""));
      // A fresh rig per case, since fillRandom needs an erased flash.
      Rig rig;
      const std::vector<uint8_t> before = rig.fillRandom(11);
      flash::WriteOptions options;
      options.discardRest = discardRest;
      const flash::WriteResult r = rig.write(c.image, options);
      EXPECT_EQ(r.outcome, Outcome::Done);
      EXPECT_EQ(r.verify.mismatches, 0);
      for (const SectorState s : r.states) EXPECT_EQ(s, SectorState::Written);
      expectWritten(before, rig.flash(), c.image, r, discardRest);
      // A finished write has to remove its journals; one left behind would be reported as pending
      // for this board.
      EXPECT_TRUE(flash::pendingJournals(rig.folder(), 0, DeviceId).empty());
    }
  }
}

TEST(WriteEngineTest, TheSameImageTwiceSendsNoEraseAndNoProgramCycle) {
  Rig rig;
  rig.fillRandom(12);
  const flash::Segments image{segment(0x1FF00, 0x300, 13), segment(0x40000, 0x40, 14)};
  ASSERT_EQ(rig.write(image).outcome, Outcome::Done);
  // Drops the first write's trace, whose erases and program cycles would otherwise fail the checks
  // below.
  rig.recorder.calls.clear();

  const flash::WriteResult again = rig.write(image);
  EXPECT_EQ(again.outcome, Outcome::Done);
  for (const BoardCall& c : rig.calls()) {
    EXPECT_FALSE(isEraseCommand(c)) << c;
    EXPECT_FALSE(isProgramCycle(c)) << c;
  }
  for (const flash::SectorPlan& p : again.plan.sectors) EXPECT_EQ(p.action, SectorAction::Unchanged);
  EXPECT_EQ(again.programmed, 0);
  // 0x300 plus 0x40 image bytes are 0x340. All of them are skipped, and the read count is the same
  // number: an unchanged sector costs one read per image byte, with no reads of its other bytes
  // and no verify pass.
  EXPECT_EQ(again.skipped, 0x340);
  EXPECT_EQ(again.read, 0x340);
}

TEST(WriteEngineTest, WritingIntoErasedSpaceOnlyProgramsItsBytes) {
  Rig rig;
  const flash::Segments image{segment(0x10010, 0x100, 15)};
  const flash::WriteResult r = rig.write(image);
  EXPECT_EQ(r.outcome, Outcome::Done);
  for (const BoardCall& c : rig.calls()) EXPECT_FALSE(isEraseCommand(c)) << c;
  ASSERT_EQ(r.plan.sectors.size(), 1u);
  EXPECT_EQ(r.plan.sectors[0].action, SectorAction::ProgramOnly);
  int64_t notErased = 0;
  // An erased byte already reads 0xFF, so image bytes of that value need no program cycle and are
  // left out of the expected count.
  for (uint8_t b : image[0].bytes) notErased += b != board::ErasedByte;
  EXPECT_EQ(r.programmed, notErased);
  expectWritten(std::vector<uint8_t>(board::FlashSize, 0xFF), rig.flash(), image, r, false);
}

TEST(WriteEngineTest, ThePlanTellsUnchangedProgramOnlyAndEraseSectorsApart) {
  Rig rig;
  const std::vector<uint8_t> before = rig.fillRandom(16);
  // Copies what the flash holds at an address, as the starting point for an image part that
  // differs from it in chosen bits only.
  auto current = [&](uint32_t address, size_t count) {
    return std::vector<uint8_t>(before.begin() + address, before.begin() + address + count);
  };
  // Sector 1 already holds its part; sector 2's part only clears a bit in
  // three bytes; sector 3's part sets every bit of a byte that has a 0.
  std::vector<uint8_t> clears = current(0x20100, 16);
  for (const size_t i : {0u, 7u, 15u}) {
    // A zero byte has no bit left to clear; it would stay as it is and the plan would count fewer
    // than the three bytes expected below.
    ASSERT_NE(clears[i], 0);
    // `b & (b - 1)` clears the lowest set bit and no other: 0xB4 & 0xB3 gives 0xB0. No bit rises,
    // so the sector can be programmed without an erase.
    clears[i] = static_cast<uint8_t>(clears[i] & (clears[i] - 1));
  }
  std::vector<uint8_t> sets = current(0x30000, 16);
  // If the byte were 0xFF already, setting it would change nothing and sector 3 would not need its
  // erase.
  ASSERT_NE(sets[4], 0xFF);
  sets[4] = 0xFF;
  const flash::Segments image{{0x10000, current(0x10000, 64)}, {0x20100, clears}, {0x30000, sets}};
  flash::WriteOptions options;
  options.dryRun = true;
  const flash::WriteResult plan = rig.write(image, options);

  EXPECT_EQ(plan.outcome, Outcome::Planned);
  ASSERT_EQ(plan.plan.sectors.size(), 3u);
  EXPECT_EQ(plan.plan.sectors[0].action, SectorAction::Unchanged);
  EXPECT_EQ(plan.plan.sectors[1].action, SectorAction::ProgramOnly);
  EXPECT_EQ(plan.plan.sectors[1].toProgram, 3);
  EXPECT_EQ(plan.plan.sectors[2].action, SectorAction::Erase);
  int64_t keep = 0;
  // The image covers 0x30000..0x3000F, so the bytes to put back start at 0x30010. Those that read
  // 0xFF are not counted, as the erase itself leaves them right.
  for (uint32_t a = 0x30010; a < 0x40000; ++a) keep += before[a] != board::ErasedByte;
  EXPECT_EQ(plan.plan.sectors[2].toRestore, keep);
  EXPECT_EQ(flash::planText(plan.plan),
            QString("sector 1 (0x10000..0x1FFFF): unchanged\n"
                    "sector 2 (0x20000..0x2FFFF): program 3 bytes\n"
                    "sector 3 (0x30000..0x3FFFF): erase, program %1 bytes, restore %2 bytes\n")
                .arg(plan.plan.sectors[2].toProgram)
                .arg(keep));
  // A dry run writes nothing.
  for (const BoardCall& c : rig.calls()) {
    // Writes to the data register are ruled out as well, so a stray data byte without its program
    // cycle would be caught too. Reads are allowed: the plan needs them.
    EXPECT_FALSE(isEraseCommand(c) || isProgramCycle(c) ||
                 (c.offset == board::DataRegister && c.kind == BoardCall::Out))
        << c;
  }
  EXPECT_EQ(rig.flash(), before);
}

TEST(WriteEngineTest, AFullyCoveredSectorIsReadOnlyUpToItsFirstByteNeedingAnErase) {
  Rig rig;
  rig.fillRandom(18);
  std::vector<uint8_t> bytes = rig.flash();
  // Cuts the copy down to sector 4: everything before 0x40000 is dropped, then the resize keeps
  // the 64 KiB that follow.
  bytes.erase(bytes.begin(), bytes.begin() + 0x40000);
  bytes.resize(SectorSize);
  // Byte 5 gains a bit; the bytes before it are already there.
  bytes[5] = 0xFF;
  // Checked before the write, while the flash still holds the random fill. With 0xFF there
  // already, byte 5 would not need an erase and the read counts below would not apply.
  if (rig.flash()[0x40005] == 0xFF) GTEST_SKIP() << "the random fill already holds 0xFF there";
  const flash::WriteResult r = rig.write({{0x40000, bytes}});
  EXPECT_EQ(r.outcome, Outcome::Done);
  int64_t readsBeforeErase = 0;
  for (const BoardCall& c : rig.calls()) {
    // The count ends at the first erase, so the read-back and verify that follow it do not enter
    // it.
    if (isEraseCommand(c)) break;
    readsBeforeErase += c.kind == BoardCall::In;
  }
  // Six plan reads; with nothing to put back, a sample of every 16th byte
  // read twice shows the delay can be trusted.
  const int64_t sample = 2 * SectorSize / 16;
  EXPECT_EQ(readsBeforeErase, 6 + sample);
  EXPECT_EQ(r.read, 6 + sample + 2 * SectorSize);  // and the erase's read-back and the verify
}

TEST(WriteEngineTest, FullModeErasesAndProgramsWhateverTheFlashHolds) {
  Rig rig;
  rig.fillRandom(19);
  const flash::Segments image{segment(0x22000, 0x100, 20)};
  ASSERT_EQ(rig.write(image).outcome, Outcome::Done);
  // From here on the trace holds only the full write, so the single erase counted below is its
  // own.
  rig.recorder.calls.clear();
  flash::WriteOptions options;
  options.full = true;
  // Taken after the first write, so it already contains the image. Erasing, programming and
  // restoring must lead back to exactly these bytes.
  const std::vector<uint8_t> before = rig.flash();
  const flash::WriteResult r = rig.write(image, options);
  EXPECT_EQ(r.outcome, Outcome::Done);
  int64_t erases = 0;
  for (const BoardCall& c : rig.calls()) erases += isEraseCommand(c);
  EXPECT_EQ(erases, 1);
  EXPECT_EQ(r.programmed, r.plan.sectors[0].toProgram);
  EXPECT_GT(r.programmed, 0);
  EXPECT_EQ(rig.flash(), before);
}

// A chip erase is sent only where it loses nothing the write keeps: with
// the rest discarded it clears the chip; keeping the rest, the sector that
// needs it is erased alone and its rest put back, and the plan says why.
TEST(WriteEngineTest, AChipEraseIsSentOnlyWhereItLosesNothingKept) {
  for (const bool discardRest : {true, false}) {
    SCOPED_TRACE(discardRest ? "rest discarded" : "rest kept");
    Rig rig;
    const std::vector<uint8_t> before = rig.fillRandom(21);
    const flash::Segments image{segment(0x33333, 0x100, 22)};
    flash::WriteOptions options;
    options.erase = flash::EraseMode::Chip;
    options.discardRest = discardRest;
    const flash::WriteResult r = rig.write(image, options);
    EXPECT_EQ(r.outcome, Outcome::Done);
    EXPECT_EQ(r.chipErased, discardRest);
    // The plan records the replacement itself, and planText puts it into words; the two are
    // checked separately so that neither can drop out unnoticed.
    EXPECT_EQ(r.plan.chipEraseReplaced, !discardRest);
    EXPECT_EQ(flash::planText(r.plan).contains("sector erases in place of the chip erase"), !discardRest);
    int64_t erases = 0;
    for (const BoardCall& c : rig.calls()) erases += isEraseCommand(c);
    EXPECT_EQ(erases, 1);
    // Comparing the whole list shows both that there was one settle and that its length fits the
    // erase really sent, not the one asked for: with the rest kept it is the sector's settle
    // although the options say Chip.
    EXPECT_EQ(rig.clock.sleeps,
              std::vector<uint32_t>{discardRest ? board::ChipEraseSettleMs : board::SectorEraseSettleMs});
    std::vector<uint8_t> expected = discardRest ? std::vector<uint8_t>(board::FlashSize, board::ErasedByte) : before;
    std::copy(image[0].bytes.begin(), image[0].bytes.end(), expected.begin() + image[0].address);
    EXPECT_EQ(rig.flash(), expected);
    // The verify covers whatever was erased: the whole flash after a chip erase, one sector
    // otherwise, and not just the 0x100 image bytes.
    EXPECT_EQ(r.verify.checked, discardRest ? board::FlashSize : board::SectorSize);
  }
}

TEST(WriteEngineTest, TheBackupHoldsExactlyWhatTheErasesClearedSectorBySector) {
  Rig rig;
  const std::vector<uint8_t> before = rig.fillRandom(23);
  // Sector 1 needs no erase (its part is there already); sectors 2 and 4 do.
  const flash::Segments image{{0x10000, std::vector<uint8_t>(before.begin() + 0x10000, before.begin() + 0x10010)},
                              {0x20000, std::vector<uint8_t>(16, 0xFF)},
                              {0x40000, std::vector<uint8_t>(16, 0xFF)}};
  flash::WriteOptions options;
  options.backupPath = rig.dir.filePath("old.bak");
  const flash::WriteResult r = rig.write(image, options);
  ASSERT_EQ(r.outcome, Outcome::Done);
  EXPECT_TRUE(r.backupWritten);
  // Sector 1 is in the image but not in this list, because it is not erased.
  EXPECT_EQ(r.backupSectors, (std::vector<int32_t>{2, 4}));
  QFile file(*options.backupPath);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray saved = file.readAll();
  // The file has no header or gaps: sector 2 fills its first 64 KiB and sector 4 the next, in
  // ascending order. Comparing whole vectors also checks the length, so a third sector or a
  // trailer would fail.
  std::vector<uint8_t> expected(2 * SectorSize);
  std::copy_n(before.begin() + 0x20000, SectorSize, expected.begin());
  std::copy_n(before.begin() + 0x40000, SectorSize, expected.begin() + SectorSize);
  EXPECT_EQ(std::vector<uint8_t>(saved.begin(), saved.end()), expected);
}

TEST(WriteEngineTest, ABackupThatCannotBeWrittenErasesNothing) {
  struct Case {
    const char* name;
    bool exists;
    fakes::FaultyFileCalls::Call failing;
  };
  // The first case injects no fault; there the existing file alone must make the write refuse. The
  // other two start without the file and fail while it is being written.
  for (const Case& c : {Case{"name taken", true, fakes::FaultyFileCalls::Call::None},
                        Case{"fsync fails", false, fakes::FaultyFileCalls::Call::Fsync},
                        Case{"disk full", false, fakes::FaultyFileCalls::Call::Write}}) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const std::vector<uint8_t> before = rig.fillRandom(24);
    const QString path = rig.dir.filePath("old.bak");
    if (c.exists) {
      QFile f(path);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write("mine");
    }
    flash::WriteOptions options;
    options.backupPath = path;
    flash::WriteResult r;
    {
      // The faults last only for this block. The checks after it use files again and must not meet
      // them.
      fakes::FaultyFileCalls faults(c.failing, ENOSPC, 100);
      r = rig.write({{0x20000, std::vector<uint8_t>(16, 0xFF)}}, options);
    }
    EXPECT_EQ(r.outcome, Outcome::Failed);
    EXPECT_TRUE(r.failure.contains(path)) << r.failure.toStdString();
    EXPECT_FALSE(r.backupWritten);
    for (const BoardCall& call : rig.calls()) EXPECT_FALSE(isEraseCommand(call) || isProgramCycle(call)) << call;
    EXPECT_EQ(rig.flash(), before);
    // A file that was there before stays, and a backup that failed part way is not left behind to
    // be taken for a complete one.
    EXPECT_EQ(QFile::exists(path), c.exists);
    if (c.exists) {
      // A taken name is found before the board is touched at all, so not even a plan read is in
      // the trace.
      EXPECT_TRUE(rig.calls().empty());
    }
  }
}

// Reads are right only 11 µs after the address; the delay is 5 µs. Whether
// the write has bytes to keep (a backup) or none (a chip erase, an image over
// a whole sector, the rest discarded), two reads disagree before any erase.
TEST(WriteEngineTest, ReadsThatDisagreeStopTheWriteBeforeAnyErase) {
  struct Case {
    const char* what;
    uint32_t address;
    size_t size;
    flash::EraseMode erase;
    bool discardRest;
    bool backup;
    // For the chip erase this is 0 although the image lies in sector 2: the erase would clear the
    // whole chip, so the reads to be compared start at its first sector.
    int32_t sector;  // the first sector read twice
  };
  const Case cases[] = {
      {"bytes backed up", 0x20000, 256, flash::EraseMode::Sector, false, true, 2},
      {"chip erase", 0x20000, 256, flash::EraseMode::Chip, true, false, 0},
      {"whole sector", 0x40000, SectorSize, flash::EraseMode::Sector, false, false, 4},
      {"rest discarded", 0x50000, 256, flash::EraseMode::Sector, true, false, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::SimConfig config;
    config.timings = sim::SimTimings::none();
    config.timings.accessUs = 11;
    Rig rig(config);
    // The reads have to see time pass, so here the clock advances with each reading of the
    // counter.
    rig.clock.step = 1000;  // 1 µs per counter reading
    const std::vector<uint8_t> before = rig.fillRandom(25);
    flash::WriteOptions options;
    options.erase = c.erase;
    options.discardRest = c.discardRest;
    options.full = true;  // erased whatever the garbled plan read would say
    flash::WriteJob job = rig.job({{c.address, std::vector<uint8_t>(c.size, 0xFF)}}, options);
    // At 1000 ticks per microsecond, 5000 ticks are the 5 µs expected below, less than half of the
    // 11 µs the simulated flash needs.
    job.delayTicks = 5000;
    if (c.backup) job.options.backupPath = rig.dir.filePath("old.bak");
    const flash::WriteResult r = rig.write(std::move(job));

    EXPECT_EQ(r.outcome, Outcome::UnstableReads);
    ASSERT_TRUE(r.unstable.has_value());
    EXPECT_EQ(r.unstable->sector, c.sector);
    EXPECT_GT(r.unstable->differing, 0);
    EXPECT_EQ(r.unstable->delayTicks, 5000);
    EXPECT_DOUBLE_EQ(r.unstable->delayMicroseconds, 5.0);
    // The result keeps both values of a byte that differed, so that a message can show them.
    EXPECT_NE(r.unstable->firstRead, r.unstable->secondRead);
    for (const BoardCall& call : rig.calls()) EXPECT_FALSE(isEraseCommand(call) || isProgramCycle(call)) << call;
    // flash() copies the simulator's memory directly, so this comparison holds even though reads
    // over the board are unreliable here.
    EXPECT_EQ(rig.flash(), before);
    EXPECT_FALSE(QFile::exists(rig.dir.filePath("old.bak")));
    EXPECT_TRUE(flash::pendingJournals(rig.folder(), 0, DeviceId).empty());
  }
}

TEST(WriteEngineTest, AnIgnoredEraseStopsBeforeProgrammingAndKeepsTheJournalMarkedAsSuch) {
  sim::SimConfig config = fakes::SimulatedBoard::zeroTiming();
  config.faults.ignoreErase = true;
  Rig rig(config);
  const std::vector<uint8_t> before = rig.fillRandom(26);
  // Two sectors, so that the stop can be seen: sector 2 is to be raised to 0xFF, which needs an
  // erase, and sector 3 must not be reached after it fails.
  const flash::WriteResult r = rig.write({{0x20100, std::vector<uint8_t>(64, 0xFF)}, segment(0x30000, 16, 27)});
  EXPECT_EQ(r.outcome, Outcome::EraseDidNotTake);
  EXPECT_GT(r.eraseCheck.mismatches, 0);
  ASSERT_TRUE(r.eraseCheck.first.has_value());
  // The check covers the sector from its start, so the first byte found is at 0x20000 and not at
  // the image's 0x20100.
  EXPECT_EQ(r.eraseCheck.first->address, 0x20000u);
  EXPECT_EQ(r.verify.checked, 0);
  ASSERT_EQ(r.states.size(), 2u);
  EXPECT_EQ(r.states[0], SectorState::NotErased);
  EXPECT_EQ(r.states[1], SectorState::NotReached);
  EXPECT_EQ(r.programmed + r.restored, 0);
  // The erase was sent once, and nothing programmed after it.
  int64_t erases = 0;
  for (const BoardCall& c : rig.calls()) {
    erases += isEraseCommand(c);
    EXPECT_FALSE(isProgramCycle(c)) << c;
  }
  EXPECT_EQ(erases, 1);
  EXPECT_EQ(rig.flash(), before);
  ASSERT_EQ(r.journalsLeft.size(), 1u);
  // The journal has to be found again by a search of the folder for this board, since a later run
  // has only the folder to go by.
  EXPECT_EQ(flash::pendingJournals(rig.folder(), 0, DeviceId), r.journalsLeft);
  EXPECT_TRUE(flash::eraseDidNotTake(r.journalsLeft.front()));
  const QString words = flash::eraseNotTakenText(r);
  // What was read, and both causes: a stuck bit reads as an erase that did not take.
  EXPECT_TRUE(words.startsWith("sector 2 does not read erased: 0x20000 reads 0x")) << words.toStdString();
  EXPECT_TRUE(
      words.contains("bytes of sector 2 (0x20000..0x2FFFF) read back are not 0xFF); the erase did not take or "
                     "bits are stuck; the write stopped"))
      << words.toStdString();
  EXPECT_TRUE(words.contains(r.journalsLeft.front() + " is kept: the sector's old bytes are in it"))
      << words.toStdString();
  const QString pending = flash::pendingJournalsText(0, r.journalsLeft);
  EXPECT_TRUE(pending.startsWith("board 0 has 1 pending journal of a write whose erase did not take"))
      << pending.toStdString();

  // The journal holds the sector's old bytes: recover on a board that
  // erases puts them back and removes the journal with its note.
  Rig good;
  // The second board gets the same old contents, so that outside the image's range the recovered
  // sector can be compared with `before` byte for byte.
  board::programRange(board::FlashLink{*good.sim_, 0, good.clock}, 0, before, false, 0);
  const flash::RecoverResult recovered = rig.recover(r.journalsLeft.front(), &good.recorder);
  EXPECT_EQ(recovered.outcome, flash::RecoverOutcome::Restored);
  const std::vector<uint8_t> after = good.flash();
  for (uint32_t a = 0x20000; a < 0x30000; ++a) {
    // The image's 64 bytes, 0x20100 to 0x2013F, are not compared with the old contents.
    if (a >= 0x20100 && a < 0x20140) continue;  // the image's range, left erased
    ASSERT_EQ(after[a], before[a]) << std::hex << a;
  }
  // Once the sector is restored, both files must go; a leftover would still tell of an unfinished
  // write.
  EXPECT_FALSE(QFile::exists(r.journalsLeft.front()));
  EXPECT_FALSE(QFile::exists(r.journalsLeft.front() + flash::NoteSuffix));
}

TEST(WriteEngineTest, AChipEraseThatDidNotTakeProgramsNothing) {
  sim::SimConfig config = fakes::SimulatedBoard::zeroTiming();
  config.faults.ignoreErase = true;
  Rig rig(config);
  const std::vector<uint8_t> before = rig.fillRandom(28);
  flash::WriteOptions options;
  options.erase = flash::EraseMode::Chip;
  options.discardRest = true;
  const flash::WriteResult r = rig.write({segment(0x10000, 32, 29)}, options);
  EXPECT_EQ(r.outcome, Outcome::EraseDidNotTake);
  // One state only: the states follow the sectors of the image, not the eight the chip erase was
  // meant to clear.
  EXPECT_EQ(r.states, std::vector<SectorState>{SectorState::NotErased});
  for (const BoardCall& c : rig.calls()) EXPECT_FALSE(isProgramCycle(c)) << c;
  EXPECT_EQ(rig.flash(), before);
  EXPECT_TRUE(flash::eraseNotTakenText(r).contains("of the chip (0x00000..0x7FFFF)"));
}

// A Ctrl+C once a sector's work has begun is announced, the sector finished,
// and the next not begun: a sector erased and put back (0xFF over random
// bytes) as much as one only programmed (zeros need no erase).
TEST(WriteEngineTest, AStopIsTakenBetweenSectorsAndTheSectorBegunIsFinishedFirst) {
  const struct {
    const char* what;
    uint8_t fill;
    bool erases;
  } cases[] = {{"erased and put back", 0xFF, true}, {"only programmed", 0x00, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    const std::vector<uint8_t> before = rig.fillRandom(28);
    const flash::Segments image{{0x20000, std::vector<uint8_t>(32, c.fill)},
                                {0x30000, std::vector<uint8_t>(32, c.fill)}};
    board::StopFlag stop{false};
    std::vector<std::string> told;
    flash::WriteJob job = rig.job(image);
    job.control.stop = &stop;
    // Records each call as text so that order and number can be compared in one go. A sector that
    // is erased is announced twice at its start, first without a journal and again once the
    // journal is on disk; a sector only programmed has no journal and gets one call.
    job.control.critical = [&](int32_t sector, bool begins, const QString& journal) {
      told.push_back(std::to_string(sector) + (begins ? " begins" : " ends") +
                     (journal.isEmpty() ? "" : " with its journal"));
      if (!journal.isEmpty()) {
        // The journal must exist while the sector's work is open and be gone by the time its end
        // is told.
        EXPECT_EQ(QFile::exists(journal), begins) << "sector " << sector;
      } else if (begins) {
        // Told before the journal is written, so a Ctrl+C that lands while
        // it goes to disk is announced, and the sector is finished.
        EXPECT_TRUE(QDir(rig.folder()).entryList({"*.journal"}, QDir::Files).isEmpty());
      }
      // Set on the very first call, when sector 2 has been announced but not yet changed. The
      // engine still has to finish that sector and may look at the flag only before sector 3.
      stop = true;
    };
    const flash::WriteResult r = rig.write(std::move(job));
    EXPECT_EQ(r.outcome, Outcome::Stopped);
    EXPECT_EQ(told, c.erases
                        ? (std::vector<std::string>{"2 begins", "2 begins with its journal", "2 ends with its journal"})
                        : (std::vector<std::string>{"2 begins", "2 ends"}));
    EXPECT_TRUE(QDir(rig.folder()).entryList({"*.journal"}, QDir::Files).isEmpty());
    EXPECT_EQ(r.states, (std::vector<SectorState>{SectorState::Written, SectorState::NotReached}));
    std::vector<uint8_t> expected = before;
    std::fill_n(expected.begin() + 0x20000, 32, c.fill);
    EXPECT_EQ(rig.flash(), expected);
  }
}

TEST(WriteEngineTest, AStopWhileReadingLeavesTheFlashUntouched) {
  Rig rig;
  const std::vector<uint8_t> before = rig.fillRandom(29);
  board::StopFlag stop{false};
  flash::WriteJob job = rig.job({{0x20000, std::vector<uint8_t>(16, 0xFF)}});
  job.control.stop = &stop;
  job.control.progress = [&](const char* phase, int64_t done, int64_t) {
    // Building a std::string compares the phase by its text and not by its pointer. The stop comes
    // after at least one block of the second read, which lies before the first erase, so no sector
    // has begun and the write can end at once.
    if (std::string(phase) == flash::PhaseSecondRead && done >= board::ProgressBlock) stop = true;
  };
  const flash::WriteResult r = rig.write(std::move(job));
  EXPECT_EQ(r.outcome, Outcome::Stopped);
  EXPECT_EQ(r.states, std::vector<SectorState>{SectorState::NotReached});
  for (const BoardCall& c : rig.calls()) EXPECT_FALSE(isEraseCommand(c) || isProgramCycle(c)) << c;
  EXPECT_EQ(rig.flash(), before);
}

TEST(WriteEngineTest, AnImageOutsideTheFlashOrOverlappingItselfIsRefusedAtOnce) {
  fakes::ScriptedClock clock;
  fakes::RecordingBoard board;
  board::Pacer pacer(clock);
  // Three images to refuse: an empty one; 17 bytes from 0x7FFF0, which end one byte past the last
  // address 0x7FFFF; and a byte at 0x10F, which is also the last of the 16 bytes from 0x100.
  const std::vector<flash::Segments> bad{
      {},
      {{0x7FFF0, std::vector<uint8_t>(17, 0)}},
      {{0x100, std::vector<uint8_t>(16, 0)}, {0x10F, std::vector<uint8_t>(1, 0)}},
  };
  for (const flash::Segments& image : bad) {
    // The task is never run, so the exception must come from the call to writeImage itself and not
    // from a later step of the task.
    EXPECT_THROW((void)flash::writeImage(pacer, flash::WriteJob{board, 0, DeviceId, image, 0, {}, {}, {}}),
                 std::invalid_argument);
  }
  EXPECT_TRUE(board.calls.empty());
}

TEST(WriteEngineTest, EraseAndCheckFindsBytesAnIgnoredEraseLeft) {
  for (const bool ignore : {false, true}) {
    SCOPED_TRACE(ignore ? "erase ignored" : "erase works");
    sim::SimConfig config = fakes::SimulatedBoard::zeroTiming();
    config.faults.ignoreErase = ignore;
    Rig rig(config);
    const std::vector<uint8_t> before = rig.fillRandom(30);
    board::Pacer pacer(rig.clock);
    // The range 2 to 3 includes both ends. Unlike a write, which stops at the first sector that
    // does not read erased, this erases both sectors and then reports on them together, so
    // sectorsErased is the same with and without the fault.
    const flash::EraseResult r = board::runAlone(
        pacer, flash::eraseAndCheck(pacer, {rig.recorder, 0, DeviceId, flash::EraseMode::Sector, 2, 3, true, 0, {}}));
    EXPECT_EQ(r.sectorsErased, (std::vector<int32_t>{2, 3}));
    EXPECT_TRUE(r.checked);
    EXPECT_EQ(r.check.checked, 2 * SectorSize);
    int64_t notErased = 0;
    // Bytes that were 0xFF before look erased even when the erase was ignored, so only the others
    // can count as mismatches.
    for (uint32_t a = 0x20000; a < 0x40000; ++a) notErased += before[a] != 0xFF;
    EXPECT_EQ(r.check.mismatches, ignore ? notErased : 0);
    EXPECT_EQ(r.outcome, ignore ? flash::EraseOutcome::NotErased : flash::EraseOutcome::Done);
    if (ignore) {
      ASSERT_TRUE(r.check.first.has_value());
      uint32_t first = 0x20000;
      while (before[first] == 0xFF) ++first;
      EXPECT_EQ(r.check.first->address, first);
      EXPECT_EQ(r.check.first->read, before[first]);
    }
    // Each sector has its own settle, and an ignored erase is waited for like any other, as the
    // fault shows only when the bytes are read.
    EXPECT_EQ(rig.clock.sleeps, (std::vector<uint32_t>{board::SectorEraseSettleMs, board::SectorEraseSettleMs}));
  }
}

// Two boards written at once: each sees what it would have seen alone.
TEST(WriteEngineTest, TwoBoardsWrittenTogetherEachGetTheirOwnTrace) {
  sim::SimConfig config = fakes::SimulatedBoard::zeroTiming();
  config.boards = 2;
  const flash::Segments imageA{segment(0x20100, 0x80, 31)};
  const flash::Segments imageB{segment(0x1FFF0, 0x40, 32), segment(0x50000, 0x10, 33)};

  // Writes one board by itself on a fresh rig. The seed is 40 plus the index, the same as for the
  // shared rig below, because the traces can only match if both start from the same contents.
  auto aloneTrace = [&](int64_t index, const flash::Segments& image) {
    Rig rig(config);
    rig.fillRandom(40 + static_cast<uint32_t>(index), index);
    flash::WriteJob job = rig.job(image);
    job.index = index;
    job.deviceId = DeviceId + static_cast<uint32_t>(index);
    EXPECT_EQ(rig.write(std::move(job)).outcome, Outcome::Done);
    return rig.recorder.callsOf(index);
  };

  Rig rig(config);
  rig.fillRandom(40, 0);
  rig.fillRandom(41, 1);
  flash::WriteJob jobA = rig.job(imageA);
  flash::WriteJob jobB = rig.job(imageB);
  jobB.index = 1;
  jobB.deviceId = DeviceId + 1;
  // Each board has its own pacer, but both use the rig's one clock, so a sleep for one board lets
  // time pass for the other as well.
  board::Pacer pacerA(rig.clock);
  board::Pacer pacerB(rig.clock);
  board::BoardTask<flash::WriteResult> a = flash::writeImage(pacerA, std::move(jobA));
  board::BoardTask<flash::WriteResult> b = flash::writeImage(pacerB, std::move(jobB));
  board::Scheduler scheduler(rig.clock);
  scheduler.add(pacerA, a);
  scheduler.add(pacerB, b);
  scheduler.run();
  EXPECT_EQ(a.result().outcome, Outcome::Done);
  EXPECT_EQ(b.result().outcome, Outcome::Done);
  // The calls are compared per board, so how the two are interleaved does not matter, only that
  // neither board's own sequence changes.
  EXPECT_EQ(rig.recorder.callsOf(0), aloneTrace(0, imageA));
  EXPECT_EQ(rig.recorder.callsOf(1), aloneTrace(1, imageB));
  // Board A's erase settled while board B's did: the thread slept less than
  // the settles add up to.
  int64_t erases = 0;
  for (const BoardCall& c : rig.calls()) erases += isEraseCommand(c);
  // At least one erase per board is needed; with fewer there would be no settles to overlap.
  EXPECT_GE(erases, 2);
  int64_t slept = 0;
  for (uint32_t ms : rig.clock.sleeps) slept += ms;
  // One after the other, the settles would add up to exactly this product. A smaller sum means
  // that some of the waiting was shared.
  EXPECT_LT(slept, erases * board::SectorEraseSettleMs);
}

}  // namespace
