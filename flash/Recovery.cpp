#include "flash/Recovery.h"

#include "board/RangeTasks.h"
#include "flash/DurableFile.h"
#include "flash/Journal.h"
#include "flash/MaskedLoops.h"

namespace flash {
namespace {

constexpr size_t SectorBytes = board::SectorSize;

board::BoardTask<RecoverResult> recover(board::Pacer& pace, RecoverJob job) {
  RecoverResult r;
  r.journalPath = job.journalPath;
  const LoadedJournal loaded = readJournal(job.journalPath);
  if (!loaded.entry) {
    // The journal is on disk before its erase is sent; one that is not
    // whole means that erase never began.
    r.outcome = RecoverOutcome::Torn;
    r.tornBecause = loaded.tornBecause;
    removeJournal(job.journalPath);
    co_return r;
  }
  const JournalEntry& entry = *loaded.entry;
  r.sector = entry.sector;
  r.imageRanges = entry.imageRanges;
  if (entry.boardIndex != job.index || entry.deviceId != job.deviceId) {
    r.outcome = RecoverOutcome::OtherBoard;
    co_return r;
  }

  const board::BoardLink link{job.board, job.index};
  const uint32_t base = static_cast<uint32_t>(entry.sector) * board::SectorSize;
  std::vector<uint8_t> outside(SectorBytes, 1);
  for (const AddressRange& range : entry.imageRanges) {
    for (uint32_t a = range.first; a <= range.last(); ++a) outside[a - base] = 0;
  }
  const std::span<const uint8_t> old(entry.oldBytes);
  const LoopContext stoppable{pace, link, job.delayTicks, job.control.stop, r.read};
  const LoopContext critical{pace, link, job.delayTicks, nullptr, r.read};
  int64_t outsideCount = 0;
  for (uint8_t m : outside) outsideCount += m;

  std::vector<uint8_t> now(SectorBytes, board::ErasedByte);
  PhaseProgress reading(job.control, PhasePlanRead, outsideCount);
  try {
    co_await readMasked(stoppable, base, outside, now, reading);
  } catch (const board::Stopped&) {
    r.outcome = RecoverOutcome::Stopped;
    co_return r;
  }
  std::vector<uint8_t> differ(SectorBytes, 0);
  bool needsErase = false;
  int64_t differing = 0;
  for (size_t i = 0; i < SectorBytes; ++i) {
    if (outside[i] == 0 || now[i] == old[i]) continue;
    differ[i] = 1;
    ++differing;
    needsErase = needsErase || (now[i] & old[i]) != old[i];
  }

  if (differing == 0) {
    // That read was the verify.
    r.verify.checked = outsideCount;
    removeJournal(job.journalPath);
    r.outcome = RecoverOutcome::Restored;
    co_return r;
  }

  if (!needsErase) {
    PhaseProgress restoring(job.control, PhaseRestore, differing);
    co_await programMasked(critical, base, differ, old, restoring, r.restored);
  } else {
    // What is there now is read twice alike before it is erased, as any
    // erase of the write engine.
    const std::vector<uint8_t> all(SectorBytes, 1);
    std::vector<uint8_t> twice(SectorBytes);
    PhaseProgress second(job.control, PhaseSecondRead, 2 * board::SectorSize);
    try {
      if (job.control.stop != nullptr && job.control.stop->load(std::memory_order_relaxed)) {
        throw board::Stopped(0);
      }
      r.unstable = co_await readTwice(stoppable, base, all, twice, second);
    } catch (const board::Stopped&) {
      r.outcome = RecoverOutcome::Stopped;
      co_return r;
    }
    if (r.unstable) {
      r.outcome = RecoverOutcome::UnstableReads;
      co_return r;
    }
    if (job.control.critical) job.control.critical(entry.sector, true, job.journalPath);
    co_await board::flashCommand(pace, link, board::unlockWord(job.deviceId), static_cast<uint8_t>(entry.sector),
                                 board::SectorEraseSettleMs);
    r.erased = true;
    std::vector<uint8_t> restore(SectorBytes, 0);
    int64_t toRestore = 0;
    for (size_t i = 0; i < SectorBytes; ++i) {
      restore[i] = outside[i] != 0 && old[i] != board::ErasedByte;
      toRestore += restore[i];
    }
    PhaseProgress restoring(job.control, PhaseRestore, toRestore);
    co_await programMasked(critical, base, restore, old, restoring, r.restored);
  }
  PhaseProgress verifying(job.control, PhaseVerify, outsideCount);
  r.verify = co_await verifyMasked(critical, base, outside, old, verifying);
  if (r.erased && job.control.critical) job.control.critical(entry.sector, false, job.journalPath);
  if (r.verify.mismatches != 0) {
    r.outcome = RecoverOutcome::VerifyMismatch;
    co_return r;
  }
  removeJournal(job.journalPath);
  r.outcome = RecoverOutcome::Restored;
  co_return r;
}

}  // namespace

board::BoardTask<RecoverResult> recoverJournal(board::Pacer& pace, RecoverJob job) {
  return recover(pace, std::move(job));
}

}  // namespace flash
