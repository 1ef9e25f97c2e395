/*
 * Erases a range of sectors or the whole chip and, if asked, reads the range back to see that
 * every byte has the erased value. eraseAndCheck validates the range and hands the job to the
 * coroutine, which announces its plan, erases, then checks sector by sector. The result is filled
 * in along the way, so a stop returns what was done until then.
 */
#include "flash/EraseCheck.h"

#include <stdexcept>
#include <string>

#include "board/RangeTasks.h"
#include "flash/MaskedLoops.h"

namespace flash {
namespace {

constexpr int32_t SectorCount = board::FlashSize / board::SectorSize;

board::BoardTask<EraseResult> erase(board::Pacer& pace, EraseJob job) {
  EraseResult r;
  const board::BoardLink link{job.board, job.index};
  const uint32_t unlock = board::unlockWord(job.deviceId);
  const bool chip = job.mode == EraseMode::Chip;
  const int32_t first = chip ? 0 : job.firstSector;
  const int32_t last = chip ? SectorCount - 1 : job.lastSector;
  auto stopAsked = [&job] { return job.control.stop != nullptr && job.control.stop->load(std::memory_order_relaxed); };

  // Tested before the plan is announced, so a job stopped this early never calls changing.
  if (stopAsked()) {
    r.outcome = EraseOutcome::Stopped;
    co_return r;
  }
  if (job.control.changing) {
    WritePlan plan;
    plan.chipErase = chip;
    for (int32_t s = first; s <= last; ++s) {
      SectorPlan sector;
      sector.sector = s;
      sector.action = SectorAction::Erase;
      plan.sectors.push_back(sector);
    }
    job.control.changing(plan);
  }
  {
    Stopwatch watch(pace.clock(), r.eraseSeconds);
    // The chip erase is a single step; sectors 3..5 make three.
    PhaseProgress progress(job.control, PhaseErase, chip ? 1 : last - first + 1);
    if (chip) {
      // The last chance to stop: the chip erase is one command, and the flag is not read again
      // until it is over.
      if (stopAsked()) {
        r.outcome = EraseOutcome::Stopped;
        co_return r;
      }
      progress.show();
      co_await board::eraseChip(pace, link, unlock);
      r.chipErased = true;
      for (int32_t s = 0; s < SectorCount; ++s) r.sectorsErased.push_back(s);
      progress.step();
    } else {
      for (int32_t s = first; s <= last; ++s) {
        if (stopAsked()) {
          r.outcome = EraseOutcome::Stopped;
          co_return r;
        }
        progress.show();
        co_await board::flashCommand(pace, link, unlock, static_cast<uint8_t>(s), board::SectorEraseSettleMs);
        // Added only once the command has completed, so after a stop the list holds no sector that
        // was merely due.
        r.sectorsErased.push_back(s);
        progress.step();
      }
    }
  }
  if (!job.check) co_return r;

  int64_t reads = 0;
  const LoopContext c{pace, link, job.delayTicks, job.control.stop, reads};
  // A mask of ones makes verifyMasked compare every byte of the sector.
  const std::vector<uint8_t> all(board::SectorSize, 1);
  const std::vector<uint8_t> erased(board::SectorSize, board::ErasedByte);
  PhaseProgress progress(job.control, PhaseVerify, int64_t{last - first + 1} * board::SectorSize);
  Stopwatch watch(pace.clock(), r.checkSeconds);
  for (int32_t s = first; s <= last; ++s) {
    board::VerifyResult v;
    try {
      v = co_await verifyMasked(c, static_cast<uint32_t>(s) * board::SectorSize, all, erased, progress);
    } catch (const board::Stopped& stopped) {
      // The bytes checked in the interrupted sector still count: a stop 100 bytes into the second
      // sector gives SectorSize + 100.
      r.check.checked += stopped.done;
      r.outcome = EraseOutcome::Stopped;
      co_return r;
    }
    r.check.checked += v.checked;
    // Later sectors add to the count but do not replace the first mismatch.
    if (v.mismatches > 0 && !r.check.first) r.check.first = v.first;
    r.check.mismatches += v.mismatches;
  }
  r.checked = true;
  r.outcome = r.check.mismatches == 0 ? EraseOutcome::Done : EraseOutcome::NotErased;
  co_return r;
}

}  // namespace

// Not a coroutine itself, so a bad range throws from the call, before any task exists. Sectors
// 5..5 are a range of one and 5..4 is refused; in chip mode the sector numbers are ignored.
board::BoardTask<EraseResult> eraseAndCheck(board::Pacer& pace, EraseJob job) {
  if (job.mode == EraseMode::Sector &&
      (job.firstSector < 0 || job.lastSector >= SectorCount || job.lastSector < job.firstSector)) {
    throw std::invalid_argument("sectors " + std::to_string(job.firstSector) + ".." + std::to_string(job.lastSector) +
                                " are no range of the flash's sectors 0.." + std::to_string(SectorCount - 1));
  }
  return erase(pace, std::move(job));
}

}  // namespace flash
