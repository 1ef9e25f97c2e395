/*
 * Runs one image write as a coroutine: it plans each sector, reads what an erase would destroy
 * twice, and only then erases, programs, restores and verifies. run() drives the order and hands
 * the changing part to writeSectors() or writeChip(), which work on the same sectors_ and result_
 * that the planning filled. A stop or a silent board before that handover leaves the flash as it
 * was and is reported from run() itself. After it, a silent board is handled by
 * stoppedAnswering(), which relies on current_, currentJournal_ and chipBegun_ being set before
 * the board calls they describe.
 */
#include "flash/WriteEngine.h"

#include <algorithm>
#include <span>

#include "board/AnsweringBoard.h"
#include "board/RangeTasks.h"
#include "flash/DurableFile.h"
#include "flash/Journal.h"
#include "flash/MaskedLoops.h"
#include "platform/Files.h"
#include "platform/TextForms.h"
#include "platform/UserError.h"

namespace flash {
namespace {

constexpr int32_t SectorCount = board::FlashSize / board::SectorSize;
constexpr size_t SectorBytes = board::SectorSize;

// A null flag means the job cannot be stopped. Relaxed order is enough, since only the flag's own
// value is used and no other data is read on the strength of it.
bool stopAsked(const board::StopFlag* stop) { return stop != nullptr && stop->load(std::memory_order_relaxed); }

int64_t countSet(std::span<const uint8_t> mask) {
  return std::count_if(mask.begin(), mask.end(), [](uint8_t m) { return m != 0; });
}

// One sector of the plan with what the engine learns about it.
struct Sector {
  SectorImage image;
  SectorPlan plan;
  // Starts as 0xFF throughout, and a byte never read stays so. The restore mask picks only bytes
  // other than 0xFF, so an unread byte is never programmed back.
  std::vector<uint8_t> old = std::vector<uint8_t>(SectorBytes, board::ErasedByte);
  bool keepsOutside = false;  // erased, with the bytes outside the image put back
};

class Engine {
 public:
  // The link and the rules are built from job_, not from the parameter, which has been moved from
  // by then. This works because members are initialised in declaration order, so job_ must stay
  // declared before link_ and rules_.
  Engine(board::Pacer& pace, WriteJob job)
      : pace_(pace),
        job_(std::move(job)),
        link_{job_.board, job_.index},
        rules_{.chipErase = sendsChipErase(job_.options.erase == EraseMode::Chip, job_.options.discardRest,
                                           imageBytes(job_.image)),
               .full = job_.options.full,
               .discardRest = job_.options.discardRest} {}

  board::BoardTask<WriteResult> run();

 private:
  board::BoardTask<void> planRead(PhaseProgress& progress);
  // Reads before any erase may be stopped; the writes and their verify may not.
  LoopContext loops(bool stoppable) {
    return {pace_, link_, job_.delayTicks, stoppable ? job_.control.stop : nullptr, result_.read};
  }
  board::BoardTask<void> writeSectors();
  board::BoardTask<void> writeChip();
  // Reads the sector back after its erase; false when a byte is not 0xFF.
  board::BoardTask<bool> eraseTook(int32_t sector);

  void addVerify(const board::VerifyResult& v);
  bool writeBackup();
  // The board stopped answering while the writes ran: the sector begun (or
  // every sector not yet verified, after a chip erase) is Interrupted, its
  // journal kept.
  void stoppedAnswering(const board::NoAnswer& silent);

  static int64_t imageBytes(const Segments& image) {
    int64_t n = 0;
    for (const Segment& s : image) n += static_cast<int64_t>(s.bytes.size());
    return n;
  }

  board::Pacer& pace_;
  WriteJob job_;
  board::BoardLink link_;
  PlanRules rules_;
  WriteResult result_;
  std::vector<Sector> sectors_;
  std::vector<uint8_t> chipOld_;  // the whole flash, for a chip erase's backup
  // Opened before the first read, so a backup that cannot be written is
  // refused before the board is touched; removed when nothing was erased.
  std::optional<platform::OutputFile> backup_;
  // These point at locals of run(), set just before the writes start. They are null while
  // planning, so eraseTook(), writeSectors() and writeChip() must not be called before that.
  PhaseProgress* eraseProgress_ = nullptr;
  PhaseProgress* eraseCheckProgress_ = nullptr;
  PhaseProgress* programProgress_ = nullptr;
  PhaseProgress* restoreProgress_ = nullptr;
  PhaseProgress* verifyProgress_ = nullptr;
  // The sector whose critical section runs (a position in sectors_; -1:
  // none), and its journal once written; the chip erase's, once sent.
  std::ptrdiff_t current_ = -1;
  QString currentJournal_;
  bool chipBegun_ = false;
};

// Reads the image bytes of each sector into s.old and plans from them. Reading a sector ends at
// the first byte that needs an erase, so s.old may be incomplete for such a sector until run() has
// done the second reads and planned it again. A stop is thrown as board::Stopped, which run()
// catches.
board::BoardTask<void> Engine::planRead(PhaseProgress& progress) {
  const int64_t delay = job_.delayTicks;
  for (Sector& s : sectors_) {
    if (stopAsked(job_.control.stop)) throw board::Stopped(0);
    const uint32_t base = s.image.base();
    int64_t unread = s.image.imageBytes;
    bool needsErase = false;
    for (const AddressRange& r : s.image.ranges) {
      for (uint32_t a = r.first; a <= r.last(); ++a) {
        if (stopAsked(job_.control.stop)) throw board::Stopped(0);
        board::selectForRead(link_.board, link_.index, a);
        // The wait between selecting an address and reading it gives the board its delay, and
        // suspends this task so that others can run meanwhile.
        co_await pace_.wait(delay);
        const uint8_t now = board::readSelected(link_.board, link_.index);
        ++result_.read;
        --unread;
        progress.step();
        const uint32_t offset = a - base;
        s.old[offset] = now;
        // Once a bit must go from 0 to 1 the sector is erased, and what the
        // other image bytes hold now no longer matters.
        needsErase = byteNeed(now, s.image.want[offset]) == ByteNeed::Erase;
        if (needsErase) break;
      }
      if (needsErase) break;
    }
    // Counts the bytes left out by an early end, so the phase still reaches its total: with 1000
    // image bytes and an erase decided at the 10th, ten steps plus 990 make 1000.
    progress.add(unread);
    s.plan = planSector(s.image, s.old, rules_);
  }
}

void Engine::addVerify(const board::VerifyResult& v) {
  result_.verify.checked += v.checked;
  // Only the earliest mismatch of the run is kept; later sectors add to the counts but do not
  // replace it.
  if (v.mismatches > 0 && !result_.verify.first) result_.verify.first = v.first;
  result_.verify.mismatches += v.mismatches;
}

// Compares the whole sector with 0xFF, not just the image bytes, because the restore programs the
// bytes outside the image too. The time counts as erase time and the result goes to eraseCheck,
// apart from the final verify.
board::BoardTask<bool> Engine::eraseTook(int32_t sector) {
  const std::vector<uint8_t> all(SectorBytes, 1);
  const std::vector<uint8_t> erased(SectorBytes, board::ErasedByte);
  board::VerifyResult v;
  {
    Stopwatch watch(pace_.clock(), result_.seconds.erase);
    v = co_await verifyMasked(loops(false), static_cast<uint32_t>(sector) * board::SectorSize, all, erased,
                              *eraseCheckProgress_);
  }
  result_.eraseCheck.checked += v.checked;
  if (v.mismatches > 0 && !result_.eraseCheck.first) result_.eraseCheck.first = v.first;
  result_.eraseCheck.mismatches += v.mismatches;
  co_return v.mismatches == 0;
}

// False, with the outcome set, when the backup cannot be written.
bool Engine::writeBackup() {
  const WriteOptions& o = job_.options;
  if (!o.backupPath) return true;
  std::vector<uint8_t> bytes;
  if (result_.plan.chipErase) {
    bytes = chipOld_;
    for (int32_t s = 0; s < SectorCount; ++s) result_.backupSectors.push_back(s);
  } else {
    for (const Sector& s : sectors_) {
      if (s.plan.action != SectorAction::Erase) continue;
      bytes.insert(bytes.end(), s.old.begin(), s.old.end());
      result_.backupSectors.push_back(s.plan.sector);
    }
  }
  // Nothing is erased, so there is nothing to keep a copy of.
  if (bytes.empty()) return true;
  try {
    // backup_ is engaged here because run() opens it whenever a path is given, except for a dry
    // run, and a dry run returns before this call.
    backup_->commit(bytes, true);
  } catch (const platform::UserError& e) {
    // No sector may be listed as backed up when the file was not written; run() then returns
    // before any erase.
    result_.backupSectors.clear();
    result_.outcome = Outcome::Failed;
    result_.failure = e.message();
    return false;
  }
  result_.backupWritten = true;
  return true;
}

// Handles the sectors one at a time and leaves at the first failure, so later ones stay
// NotReached. The order within an erased sector matters: journal, erase, erase check, program,
// restore, verify, and only then removal of the journal.
board::BoardTask<void> Engine::writeSectors() {
  const WriteControl& control = job_.control;
  const uint32_t unlock = board::unlockWord(job_.deviceId);
  for (size_t k = 0; k < sectors_.size(); ++k) {
    Sector& s = sectors_[k];
    SectorPlan& p = s.plan;
    current_ = -1;
    currentJournal_.clear();
    const uint32_t base = s.image.base();
    const std::vector<uint8_t>& inImage = s.image.inImage;
    const std::vector<uint8_t>& want = s.image.want;
    // Tested before the stop flag: if only unchanged sectors remain when a stop is asked, the run
    // still ends as Done.
    if (p.action == SectorAction::Unchanged) {
      result_.skipped += p.imageBytes;
      result_.states[k] = SectorState::AlreadyThere;
      continue;
    }
    if (stopAsked(control.stop)) {
      result_.outcome = Outcome::Stopped;
      co_return;
    }

    std::vector<uint8_t> program(SectorBytes, 0);
    std::vector<uint8_t> restore(SectorBytes, 0);
    std::vector<uint8_t> checkMask(SectorBytes, 0);
    std::vector<uint8_t> expected(SectorBytes, board::ErasedByte);
    // Derives the masks for one sector. In an erased sector every byte is checked: an image byte
    // against want, an outside byte against its old value, or against 0xFF when the rest is
    // discarded. So an outside byte of 0x3C that is kept gets restore 1 and expected 0x3C, while
    // one of 0xFF needs no cycle but is still checked. In a sector that is only programmed,
    // outside bytes have no mask set and are neither written nor compared.
    for (size_t i = 0; i < SectorBytes; ++i) {
      if (inImage[i] != 0) {
        expected[i] = want[i];
        checkMask[i] = 1;
        // After an erase each byte is 0xFF, so only other values need a cycle; without one, only
        // bytes that differ from what was read do.
        program[i] = p.action == SectorAction::Erase ? want[i] != board::ErasedByte : s.old[i] != want[i];
      } else if (p.action == SectorAction::Erase) {
        checkMask[i] = 1;
        if (s.keepsOutside) {
          expected[i] = s.old[i];
          restore[i] = s.old[i] != board::ErasedByte;
        }
      }
    }

    if (p.action == SectorAction::ProgramOnly) {
      // Not stoppable either: a Ctrl+C now lets the sector's bytes all go in
      // and be verified, and the front end says so.
      current_ = static_cast<std::ptrdiff_t>(k);
      if (control.critical) control.critical(p.sector, true, QString());
      {
        Stopwatch watch(pace_.clock(), result_.seconds.program);
        co_await programMasked(loops(false), base, program, want, *programProgress_, result_.programmed);
      }
      result_.skipped += p.imageBytes - p.toProgram;
      board::VerifyResult v;
      {
        Stopwatch watch(pace_.clock(), result_.seconds.verify);
        v = co_await verifyMasked(loops(false), base, checkMask, expected, *verifyProgress_);
      }
      addVerify(v);
      if (control.critical) control.critical(p.sector, false, QString());
      result_.states[k] = v.mismatches == 0 ? SectorState::Written : SectorState::Mismatch;
      if (v.mismatches != 0) {
        result_.outcome = Outcome::VerifyMismatch;
        co_return;
      }
      continue;
    }

    // The sector's critical section begins before its journal is written:
    // a stop asked while the journal goes to disk (a sync or two) is told
    // at once that the sector will be finished, and it is.
    current_ = static_cast<std::ptrdiff_t>(k);
    if (control.critical) control.critical(p.sector, true, QString());
    QString journal;
    // Once the erase is sent the flash no longer holds the bytes to put back, so the journal must
    // be on disk first. With nothing to restore, the path stays empty and the journal steps below
    // are passed over.
    if (p.toRestore > 0) {
      const JournalEntry entry{job_.index, job_.deviceId, p.sector, p.imageRanges, s.old, job_.boardName};
      try {
        journal = writeJournal(job_.options.journalFolder, entry, pace_.clock().utcNow());
      } catch (const platform::UserError& e) {
        // The section was announced as begun, so it must be announced as ended. No erase was sent,
        // and the sector's state stays NotReached.
        if (control.critical) control.critical(p.sector, false, QString());
        result_.outcome = Outcome::Failed;
        result_.failure = e.message();
        co_return;
      }
      currentJournal_ = journal;
      // Told again with the journal, now that it is there to be named.
      if (control.critical) control.critical(p.sector, true, journal);
    }
    {
      eraseProgress_->show();
      Stopwatch watch(pace_.clock(), result_.seconds.erase);
      co_await board::flashCommand(pace_, link_, unlock, static_cast<uint8_t>(p.sector), board::SectorEraseSettleMs);
      eraseProgress_->step();
    }
    // Programming over bytes the erase left would write garbage and leave
    // the journal looking like an interrupted write: stop here instead.
    if (!co_await eraseTook(p.sector)) {
      result_.states[k] = SectorState::NotErased;
      if (!journal.isEmpty()) {
        result_.journalsLeft.push_back(journal);
        try {
          // Failing to mark the journal is only a warning: the file is still listed as left, and
          // the outcome remains EraseDidNotTake.
          noteEraseDidNotTake(journal);
        } catch (const platform::UserError& e) {
          result_.warnings.push_back(e.message());
        }
      }
      if (control.critical) control.critical(p.sector, false, journal);
      result_.outcome = Outcome::EraseDidNotTake;
      co_return;
    }
    {
      Stopwatch watch(pace_.clock(), result_.seconds.program);
      co_await programMasked(loops(false), base, program, want, *programProgress_, result_.programmed);
    }
    result_.skipped += p.imageBytes - p.toProgram;
    {
      Stopwatch watch(pace_.clock(), result_.seconds.restore);
      // Puts back the outside bytes from s.old, which the second reads confirmed. It runs before
      // the verify so that one pass covers image and restored bytes together.
      co_await programMasked(loops(false), base, restore, s.old, *restoreProgress_, result_.restored);
    }
    board::VerifyResult v;
    {
      Stopwatch watch(pace_.clock(), result_.seconds.verify);
      v = co_await verifyMasked(loops(false), base, checkMask, expected, *verifyProgress_);
    }
    addVerify(v);
    if (v.mismatches != 0) {
      result_.states[k] = SectorState::Mismatch;
      if (!journal.isEmpty()) result_.journalsLeft.push_back(journal);
      if (control.critical) control.critical(p.sector, false, journal);
      result_.outcome = Outcome::VerifyMismatch;
      co_return;
    }
    result_.states[k] = SectorState::Written;
    // The journal goes only after the verify has passed, since until then it may be needed to
    // recover the old bytes. If removal fails the sector still counts as Written, and the leftover
    // file is reported.
    if (!journal.isEmpty()) {
      try {
        removeJournal(journal);
      } catch (const platform::UserError& e) {
        result_.journalsLeft.push_back(journal);
        result_.warnings.push_back(e.message() + " (sector " + QString::number(p.sector) +
                                   " verified; the journal is no longer needed)");
      }
    }
    // The path is passed to mark the end of the section, although the file has normally been
    // removed just before.
    if (control.critical) control.critical(p.sector, false, journal);
  }
  current_ = -1;
  result_.outcome = Outcome::Done;
}

// Called from run() when a board call throws during the writes. It ends the critical section that
// was open, so the front end is not left waiting for it, and leaves states already decided, such
// as Written, as they are.
void Engine::stoppedAnswering(const board::NoAnswer& silent) {
  const WriteControl& control = job_.control;
  result_.outcome = Outcome::NoAnswer;
  result_.failure = QString::fromStdString(silent.what());
  if (chipBegun_) {
    // The chip erase may have been sent: a sector not yet verified may be
    // erased or partly programmed.
    for (SectorState& state : result_.states) {
      if (state == SectorState::NotReached) state = SectorState::Interrupted;
    }
    if (control.critical) control.critical(-1, false, QString());
    return;
  }
  if (current_ < 0) return;
  const auto k = static_cast<size_t>(current_);
  if (result_.states[k] == SectorState::NotReached) result_.states[k] = SectorState::Interrupted;
  // Its journal holds what the sector must get back: recover puts it back
  // once the board answers.
  if (!currentJournal_.isEmpty()) result_.journalsLeft.push_back(currentJournal_);
  if (control.critical) control.critical(sectors_[k].plan.sector, false, currentJournal_);
}

// Erases the whole chip, checks every sector, programs the image and then verifies the entire
// flash. There is no restore and no journal here. The stop flag is looked at once, before the
// erase.
board::BoardTask<void> Engine::writeChip() {
  const WriteControl& control = job_.control;
  if (stopAsked(control.stop)) {
    result_.outcome = Outcome::Stopped;
    co_return;
  }
  if (control.critical) control.critical(-1, true, QString());
  // Set before the erase command, so that a NoAnswer thrown from within it already marks the
  // sectors as Interrupted.
  chipBegun_ = true;
  {
    eraseProgress_->show();
    Stopwatch watch(pace_.clock(), result_.seconds.erase);
    co_await board::eraseChip(pace_, link_, board::unlockWord(job_.deviceId));
    eraseProgress_->step();
  }
  result_.chipErased = true;
  bool took = true;
  // Ends at the first sector that is not all 0xFF. If sector 2 fails, sectors 0 to 2 have been
  // read and eraseCheck covers just those.
  for (int32_t sector = 0; sector < SectorCount && took; ++sector) took = co_await eraseTook(sector);
  if (!took) {
    // Nothing has been programmed anywhere, so all image sectors get this state, including those
    // that did read erased.
    for (SectorState& state : result_.states) state = SectorState::NotErased;
    if (control.critical) control.critical(-1, false, QString());
    result_.outcome = Outcome::EraseDidNotTake;
    co_return;
  }
  for (Sector& s : sectors_) {
    std::vector<uint8_t> program(SectorBytes, 0);
    for (size_t i = 0; i < SectorBytes; ++i) program[i] = s.image.inImage[i] != 0 && s.image.want[i] != 0xFF;
    Stopwatch watch(pace_.clock(), result_.seconds.program);
    co_await programMasked(loops(false), s.image.base(), program, s.image.want, *programProgress_, result_.programmed);
    result_.skipped += s.plan.imageBytes - s.plan.toProgram;
  }
  // Every sector was erased: each is read back whole.
  const std::vector<uint8_t> all(SectorBytes, 1);
  // Walks sectors_ in step with the sector number, which needs sectors_ in ascending order. With
  // image sectors 2 and 5, next stays 0 up to sector 2, is 1 up to sector 5, and then equals the
  // size, so the remaining sectors are compared with 0xFF.
  size_t next = 0;
  for (int32_t sector = 0; sector < SectorCount; ++sector) {
    const bool touched = next < sectors_.size() && sectors_[next].plan.sector == sector;
    const std::vector<uint8_t> erased(touched ? 0 : SectorBytes, board::ErasedByte);
    // The whole of want is compared, not only the image ranges, so it must hold 0xFF outside them.
    const std::vector<uint8_t>& expected = touched ? sectors_[next].image.want : erased;
    board::VerifyResult v;
    {
      Stopwatch watch(pace_.clock(), result_.seconds.verify);
      v = co_await verifyMasked(loops(false), static_cast<uint32_t>(sector) * board::SectorSize, all, expected,
                                *verifyProgress_);
    }
    addVerify(v);
    if (touched) result_.states[next++] = v.mismatches == 0 ? SectorState::Written : SectorState::Mismatch;
  }
  if (control.critical) control.critical(-1, false, QString());
  chipBegun_ = false;
  // A mismatch does not end the loop above, unlike in writeSectors(), so the outcome is taken from
  // the total once each sector has its own state.
  result_.outcome = result_.verify.mismatches == 0 ? Outcome::Done : Outcome::VerifyMismatch;
}

board::BoardTask<WriteResult> Engine::run() {
  const WriteOptions& o = job_.options;
  for (SectorImage& image : sectorsOf(job_.image)) {
    Sector s;
    // These fields are copied before the image is moved from. They also give a sector planRead()
    // never reached something to report if the planning is stopped.
    s.plan.sector = image.sector;
    s.plan.imageRanges = image.ranges;
    s.plan.imageBytes = image.imageBytes;
    s.image = std::move(image);
    sectors_.push_back(std::move(s));
  }
  result_.plan.chipErase = rules_.chipErase;
  // Tells the caller that a chip erase was asked for but the rules chose sector erases instead.
  result_.plan.chipEraseReplaced = o.erase == EraseMode::Chip && !rules_.chipErase;
  result_.states.assign(sectors_.size(), SectorState::NotReached);
  // A backup that cannot be written (a name that is taken, a folder that
  // refuses it) is refused before the board is touched.
  if (o.backupPath && !o.dryRun) {
    try {
      backup_.emplace(*o.backupPath, platform::OutputFile::Existing::Keep);
    } catch (const platform::UserError& e) {
      result_.outcome = Outcome::Failed;
      result_.failure = e.message();
      for (const Sector& s : sectors_) result_.plan.sectors.push_back(s.plan);
      co_return std::move(result_);
    }
  }

  try {
    // 1. The plan.
    if (result_.plan.chipErase || o.full) {
      for (Sector& s : sectors_) s.plan = planSector(s.image, s.old, rules_);
    } else {
      int64_t total = 0;
      for (const Sector& s : sectors_) total += s.plan.imageBytes;
      PhaseProgress progress(job_.control, PhasePlanRead, total);
      Stopwatch watch(pace_.clock(), result_.seconds.planRead);
      co_await planRead(progress);
    }
    for (Sector& s : sectors_) s.keepsOutside = s.plan.action == SectorAction::Erase && keepsOutside(rules_);

    // 2. Whatever is put back or backed up is read twice before any erase.
    const bool backup = o.backupPath.has_value() && !o.dryRun;
    {
      // One mask per sector for the second reads, left empty where no sector erase is planned. A
      // backup needs all bytes, a restore only those outside the image, and otherwise a sample is
      // read. If the image fills 4096 bytes of a sector and there is no backup, 61440 are read
      // twice, adding 122880 to the total.
      std::vector<std::vector<uint8_t>> masks(sectors_.size());
      std::vector<bool> sampled(sectors_.size(), false);
      int64_t total = 0;
      for (size_t k = 0; k < sectors_.size(); ++k) {
        const Sector& s = sectors_[k];
        if (s.plan.action != SectorAction::Erase || result_.plan.chipErase) continue;
        masks[k].assign(SectorBytes, backup ? 1 : 0);
        if (!backup && s.keepsOutside) {
          for (size_t i = 0; i < SectorBytes; ++i) masks[k][i] = s.image.inImage[i] == 0;
        }
        // Nothing to keep is no reason to trust the delay: the erase
        // decision came from reads, and the program and verify use it too.
        if (countSet(masks[k]) == 0) {
          masks[k] = sampleMask();
          sampled[k] = true;
        }
        total += 2 * countSet(masks[k]);
      }
      const bool chipBackup = result_.plan.chipErase && backup;
      const bool chipSample = result_.plan.chipErase && !backup;
      const std::vector<uint8_t> sample = sampleMask();
      if (chipBackup) total = 2 * int64_t{board::FlashSize};
      if (chipSample) total = 2 * SectorCount * countSet(sample);
      PhaseProgress progress(job_.control, PhaseSecondRead, total);
      Stopwatch watch(pace_.clock(), result_.seconds.backup);
      if (chipBackup) {
        chipOld_.assign(board::FlashSize, board::ErasedByte);
        const std::vector<uint8_t> all(SectorBytes, 1);
        for (int32_t sector = 0; sector < SectorCount; ++sector) {
          const std::span<uint8_t> into(chipOld_.data() + sector * SectorBytes, SectorBytes);
          // The first disagreement ends the reading. It is acted on below, before the backup and
          // any erase.
          result_.unstable =
              co_await readTwice(loops(true), static_cast<uint32_t>(sector) * board::SectorSize, all, into, progress);
          if (result_.unstable) break;
        }
      } else if (chipSample) {
        std::vector<uint8_t> scratch(SectorBytes);
        for (int32_t sector = 0; sector < SectorCount && !result_.unstable; ++sector) {
          result_.unstable = co_await readTwice(loops(true), static_cast<uint32_t>(sector) * board::SectorSize, sample,
                                                scratch, progress);
        }
      } else {
        for (size_t k = 0; k < sectors_.size() && !result_.unstable; ++k) {
          Sector& s = sectors_[k];
          if (masks[k].empty()) continue;
          // A sample goes to a scratch copy: s.old keeps only what is put
          // back, backed up or journaled.
          std::vector<uint8_t> scratch(sampled[k] ? SectorBytes : 0);
          result_.unstable =
              co_await readTwice(loops(true), s.image.base(), masks[k], sampled[k] ? scratch : s.old, progress);
        }
      }
    }
    // What is put back is known now.
    for (Sector& s : sectors_) {
      // Plans the erased sectors again, because the first plan was made before the outside bytes
      // were read and so could not count those to restore.
      if (s.plan.action == SectorAction::Erase) s.plan = planSector(s.image, s.old, rules_);
    }
    for (const Sector& s : sectors_) result_.plan.sectors.push_back(s.plan);
    if (result_.unstable) {
      result_.outcome = Outcome::UnstableReads;
      co_return std::move(result_);
    }
    // A dry run ends only here, so it has made the second reads as well and can report unstable
    // ones.
    if (o.dryRun) {
      result_.outcome = Outcome::Planned;
      co_return std::move(result_);
    }
    bool erases = false;
    for (const Sector& s : sectors_) erases = erases || s.plan.action == SectorAction::Erase;
    // Refused before the backup is written and before any erase. A chip erase restores nothing and
    // needs no folder.
    if (erases && !result_.plan.chipErase && o.journalFolder.isEmpty()) {
      for (const Sector& s : sectors_) {
        if (s.plan.toRestore > 0) {
          result_.outcome = Outcome::Failed;
          result_.failure = "no journal folder was given for the bytes an erase must put back";
          co_return std::move(result_);
        }
      }
    }
    {
      Stopwatch watch(pace_.clock(), result_.seconds.backup);
      if (!writeBackup()) co_return std::move(result_);
    }
  } catch (const board::Stopped&) {
    // Only reads so far: the flash is as it was.
    result_.outcome = Outcome::Stopped;
    // Rebuilt from scratch so that the plan has exactly one entry per state; eraseNotTakenText()
    // uses one index for both lists.
    result_.plan.sectors.clear();
    for (const Sector& s : sectors_) result_.plan.sectors.push_back(s.plan);
    co_return std::move(result_);
  } catch (const board::NoAnswer& silent) {
    // Only reads so far, and nothing sent after the call that failed.
    result_.outcome = Outcome::NoAnswer;
    result_.failure = QString::fromStdString(silent.what());
    result_.plan.sectors.clear();
    for (const Sector& s : sectors_) result_.plan.sectors.push_back(s.plan);
    co_return std::move(result_);
  }

  // 3. The writes, sector by sector.
  if (job_.control.changing &&
      (result_.plan.chipErase || std::any_of(sectors_.begin(), sectors_.end(), [](const Sector& s) {
         return s.plan.action != SectorAction::Unchanged;
       }))) {
    // Called outside both try blocks, so an exception thrown to refuse the change leaves the task
    // as it is, with nothing erased but with any backup already on disk.
    job_.control.changing(result_.plan);
  }
  int64_t erasures = 0;
  int64_t programs = 0;
  int64_t restores = 0;
  int64_t verifies = 0;
  // Adds up the phase totals. An erased sector is verified whole, a programmed one only over its
  // image bytes: one of each, the latter with 300 image bytes, gives 65536 + 300 = 65836.
  for (const Sector& s : sectors_) {
    programs += s.plan.toProgram;
    restores += s.plan.toRestore;
    if (s.plan.action == SectorAction::Erase) {
      ++erasures;
      verifies += board::SectorSize;
    } else if (s.plan.action == SectorAction::ProgramOnly) {
      verifies += s.plan.imageBytes;
    }
  }
  if (result_.plan.chipErase) {
    // The chip erase is a single step, but its erase check and verify cover the full flash,
    // whatever the image touches.
    erasures = 1;
    verifies = board::FlashSize;
  }
  PhaseProgress eraseProgress(job_.control, PhaseErase, erasures);
  PhaseProgress eraseCheckProgress(job_.control, PhaseEraseCheck,
                                   result_.plan.chipErase ? int64_t{board::FlashSize} : erasures * board::SectorSize);
  PhaseProgress programProgress(job_.control, PhaseProgram, programs);
  PhaseProgress restoreProgress(job_.control, PhaseRestore, restores);
  PhaseProgress verifyProgress(job_.control, PhaseVerify, verifies);
  eraseProgress_ = &eraseProgress;
  eraseCheckProgress_ = &eraseCheckProgress;
  programProgress_ = &programProgress;
  restoreProgress_ = &restoreProgress;
  verifyProgress_ = &verifyProgress;
  // Only NoAnswer is caught. The write loops get no stop flag, so a stop arrives as an outcome
  // here, not as an exception.
  try {
    if (result_.plan.chipErase) {
      co_await writeChip();
    } else {
      co_await writeSectors();
    }
  } catch (const board::NoAnswer& silent) {
    stoppedAnswering(silent);
  }
  co_return std::move(result_);
}

// Keeps the engine in this coroutine's frame, so it outlives run(), which works through `this`
// across suspensions. The job is taken by value for the same reason; the pacer is only referenced
// and must outlive the task.
board::BoardTask<WriteResult> runEngine(board::Pacer& pace, WriteJob job) {
  Engine engine(pace, std::move(job));
  co_return co_await engine.run();
}

}  // namespace

// Deliberately not a coroutine itself: checkImage() throws during the call, not when the task is
// first resumed.
board::BoardTask<WriteResult> writeImage(board::Pacer& pace, WriteJob job) {
  checkImage(job.image);
  return runEngine(pace, std::move(job));
}

QString eraseNotTakenText(const WriteResult& result) {
  const auto span = [](uint32_t first, uint32_t last) {
    return "0x" + platform::hexText(first, 5) + "..0x" + platform::hexText(last, 5);
  };
  QString what = "the chip (" + span(0, board::FlashSize - 1) + ")";
  // After a chip erase all image sectors are NotErased, so the chip's range is named. Otherwise at
  // most one sector has that state, since writeSectors() stops there.
  if (!result.chipErased) {
    for (size_t k = 0; k < result.states.size(); ++k) {
      if (result.states[k] != SectorState::NotErased) continue;
      const int32_t sector = result.plan.sectors[k].sector;
      const auto base = static_cast<uint32_t>(sector) * board::SectorSize;
      what = "sector " + QString::number(sector) + " (" + span(base, base + board::SectorSize - 1) + ")";
    }
  }
  QString text = eraseNotTakenText(result.eraseCheck, what) + "; the write stopped before programming it";
  for (const QString& journal : result.journalsLeft) {
    text += "; the journal " + journal +
            " is kept: the sector's old bytes are in it (vorlin-flash recover puts them back once the board erases "
            "again)";
  }
  return text;
}

}  // namespace flash
