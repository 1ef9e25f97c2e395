/*
 * Puts the bytes a sector held outside a new image back from the journal of an interrupted write,
 * and words the outcome for the user. The work runs as one coroutine, from refusals that cost
 * nothing to steps that change flash: the journal file, the board's identity, a double read of the
 * sector, and only then programming or an erase. Each way it returns sets the outcome in a single
 * RecoverResult, which the text functions read afterwards. The journal is removed only when torn
 * or once its bytes were seen to match, so a failed attempt can be repeated.
 */
#include "flash/Recovery.h"

#include <QStringList>

#include "board/RangeTasks.h"
#include "flash/DurableFile.h"
#include "flash/Journal.h"
#include "flash/MaskedLoops.h"
#include "flash/VerifyText.h"
#include "platform/TextForms.h"
#include "platform/UserError.h"

namespace flash {
namespace {

constexpr size_t SectorBytes = board::SectorSize;

// No flag at all counts as never asked. Relaxed order is enough, since no other data is read on
// the strength of the flag.
bool stopAsked(const board::StopFlag* stop) { return stop != nullptr && stop->load(std::memory_order_relaxed); }

QString hex(uint32_t value, int digits) { return "0x" + platform::hexText(value, digits); }

QString sectorText(int32_t sector) {
  const uint32_t base = static_cast<uint32_t>(sector) * board::SectorSize;
  return QString("sector %1 (%2..%3)").arg(sector).arg(hex(base, 5), hex(base + board::SectorSize - 1, 5));
}

// The job is taken by value so that its strings and callbacks live in the coroutine's frame across
// suspensions. The pacer and job.board are references and must outlive the task.
board::BoardTask<RecoverResult> recover(board::Pacer& pace, RecoverJob job) {
  RecoverResult r;
  r.journalPath = job.journalPath;
  r.boardName = job.boardName;
  if (isTornJournal(job.journalPath)) {
    // The rename to its own name comes before the erase: this one's never
    // began.
    r.outcome = RecoverOutcome::Torn;
    removeTornJournal(job.journalPath);
    co_return r;
  }
  LoadedJournal loaded;
  try {
    loaded = readJournal(job.journalPath);
  } catch (const platform::UserError& e) {
    r.outcome = RecoverOutcome::Unreadable;
    r.problem = e.message();
    const std::optional<JournalMarker> marker = markerOf(job.journalPath);
    // Left empty otherwise, and recoverResultText() then leaves the writer out.
    if (marker && marker->seen == JournalMarker::Seen::Unseen) r.writtenBy = markerWriterText(*marker);
    co_return r;
  }
  if (!loaded.entry) {
    // Under its own name a journal was whole once: what it kept is not to
    // be trusted now, nor is it to be thrown away by a tool.
    r.problem = loaded.damagedBecause;
    if (job.force) {
      r.setAsidePath = setJournalAside(job.journalPath);
      r.outcome = RecoverOutcome::SetAside;
    } else {
      r.outcome = RecoverOutcome::Damaged;
    }
    co_return r;
  }
  // Points into `loaded`, which stays in the coroutine's frame to the end, so this reference and
  // the span `old` below remain valid over each co_await.
  const JournalEntry& entry = *loaded.entry;
  r.sector = entry.sector;
  r.imageRanges = entry.imageRanges;
  // Refused even with force, unlike another name.
  if (entry.boardIndex != job.index || entry.deviceId != job.deviceId) {
    r.outcome = RecoverOutcome::OtherBoard;
    co_return r;
  }
  // A journal that records no name passes. With force a differing name goes on too, and the caller
  // is warned further down.
  const bool otherName = entry.boardName && *entry.boardName != job.boardName;
  if (otherName) {
    r.journalName = *entry.boardName;
    if (!job.force) {
      r.outcome = RecoverOutcome::OtherName;
      co_return r;
    }
  }

  const board::BoardLink link{job.board, job.index};
  const uint32_t base = static_cast<uint32_t>(entry.sector) * board::SectorSize;
  // 1 marks a byte to keep or restore, 0 a byte of the image. The index a - base is not checked,
  // so the journal's ranges must lie within its sector. For sector 3, the range 0x30010..0x3001F
  // clears entries 0x10..0x1F and leaves 65520 bytes marked.
  std::vector<uint8_t> outside(SectorBytes, 1);
  for (const AddressRange& range : entry.imageRanges) {
    for (uint32_t a = range.first; a <= range.last(); ++a) outside[a - base] = 0;
  }
  const std::span<const uint8_t> old(entry.oldBytes);
  // Only this context carries the stop flag. The other passes none, so programming and verifying
  // have no stop to act on halfway through a sector.
  const LoopContext stoppable{pace, link, job.delayTicks, job.control.stop, r.read};
  const LoopContext critical{pace, link, job.delayTicks, nullptr, r.read};
  int64_t outsideCount = 0;
  for (uint8_t m : outside) outsideCount += m;

  // What is there now decides whether this journal may be put back at all,
  // so it is read twice alike before anything is judged.
  std::vector<uint8_t> now(SectorBytes, board::ErasedByte);
  PhaseProgress reading(job.control, PhasePlanRead, 2 * outsideCount);
  try {
    r.unstable = co_await readTwice(stoppable, base, outside, now, reading);
  } catch (const board::Stopped&) {
    r.outcome = RecoverOutcome::Stopped;
    co_return r;
  }
  if (r.unstable) {
    r.outcome = RecoverOutcome::UnstableReads;
    co_return r;
  }
  std::vector<uint8_t> differ(SectorBytes, 0);
  int64_t differing = 0;
  for (size_t i = 0; i < SectorBytes; ++i) {
    // The image's bytes are left out: they are written again later, whatever they hold now.
    if (outside[i] == 0 || now[i] == old[i]) continue;
    differ[i] = 1;
    ++differing;
    // Programming only turns 1 bits into 0. With an old byte of 0x5A, a byte read as 0xFF or 0x5B
    // still has all the 1 bits needed and can be programmed back; 0x00 has lost them, and only an
    // erase brings them back.
    if ((now[i] & old[i]) != old[i]) {
      // Set together with the first count, so it has a value whenever r.rewritten is above 0;
      // notRestorableText() relies on that.
      if (!r.firstRewritten) r.firstRewritten = board::Mismatch{base + static_cast<uint32_t>(i), old[i], now[i]};
      ++r.rewritten;
    }
  }
  if (r.rewritten > 0 && !job.force) {
    r.outcome = RecoverOutcome::Rewritten;
    co_return r;
  }
  if ((r.rewritten > 0 || otherName) && job.warn) {
    // notRestorableText() picks its words by outcome, and r has no final one yet, so a copy
    // carries it. When both reasons hold, only the changed bytes are told.
    RecoverResult why = r;
    why.outcome = r.rewritten > 0 ? RecoverOutcome::Rewritten : RecoverOutcome::OtherName;
    job.warn(notRestorableText(why));
  }

  // Nothing needs programming, as when the write stopped before its erase; r.restored stays 0.
  if (differing == 0) {
    // That read was the verify.
    r.verify.checked = outsideCount;
    removeJournal(job.journalPath);
    r.outcome = RecoverOutcome::Restored;
    co_return r;
  }

  if (r.rewritten == 0) {
    // Every byte holds its old value or more 1 bits: programming the old
    // value puts it back, no erase needed.
    PhaseProgress restoring(job.control, PhaseRestore, differing);
    // Bytes that already match are skipped, as `differ` marks only the others.
    co_await programMasked(critical, base, differ, old, restoring, r.restored);
  } else {
    // Forced over bytes no interrupted write left: what is there now is
    // read twice alike, whole, before it is erased, as any erase of the
    // write engine.
    const std::vector<uint8_t> all(SectorBytes, 1);
    // Only whether the two reads agree matters here; these bytes are not used afterwards.
    std::vector<uint8_t> twice(SectorBytes);
    PhaseProgress second(job.control, PhaseSecondRead, 2 * board::SectorSize);
    try {
      // Thrown so that a stop asked before this read ends in the same handler as one during it.
      // Past this block no stop is looked at any more.
      if (stopAsked(job.control.stop)) throw board::Stopped(0);
      r.unstable = co_await readTwice(stoppable, base, all, twice, second);
    } catch (const board::Stopped&) {
      r.outcome = RecoverOutcome::Stopped;
      co_return r;
    }
    if (r.unstable) {
      r.outcome = RecoverOutcome::UnstableReads;
      co_return r;
    }
    // Told before the erase, because from then on the sector lacks its old bytes and this journal
    // is what they are restored from. The matching call with false follows the verify.
    if (job.control.critical) job.control.critical(entry.sector, true, job.journalPath);
    co_await board::flashCommand(pace, link, board::unlockWord(job.deviceId), static_cast<uint8_t>(entry.sector),
                                 board::SectorEraseSettleMs);
    r.erased = true;
    std::vector<uint8_t> restore(SectorBytes, 0);
    int64_t toRestore = 0;
    for (size_t i = 0; i < SectorBytes; ++i) {
      // After the erase, a byte whose old value is ErasedByte is already right and needs no
      // programming. The image's bytes stay erased, ready for the next write.
      restore[i] = outside[i] != 0 && old[i] != board::ErasedByte;
      toRestore += restore[i];
    }
    PhaseProgress restoring(job.control, PhaseRestore, toRestore);
    co_await programMasked(critical, base, restore, old, restoring, r.restored);
  }
  PhaseProgress verifying(job.control, PhaseVerify, outsideCount);
  // Compares all bytes outside the image, not just the ones programmed, so a neighbour that
  // changed on the way shows up too.
  r.verify = co_await verifyMasked(critical, base, outside, old, verifying);
  // Comes before the result is judged, so a mismatch also ends the critical stretch.
  if (r.erased && job.control.critical) job.control.critical(entry.sector, false, job.journalPath);
  if (r.verify.mismatches != 0) {
    r.outcome = RecoverOutcome::VerifyMismatch;
    co_return r;
  }
  // Comes last: if the run dies earlier, the journal is still pending and recovery can start over.
  removeJournal(job.journalPath);
  r.outcome = RecoverOutcome::Restored;
  co_return r;
}

}  // namespace

board::BoardTask<RecoverResult> recoverJournal(board::Pacer& pace, RecoverJob job) {
  return recover(pace, std::move(job));
}

// For Rewritten, r.firstRewritten must have a value, as it is dereferenced unchecked.
QString notRestorableText(const RecoverResult& r) {
  const QString where = sectorText(r.sector);
  switch (r.outcome) {
    case RecoverOutcome::Rewritten:
      return where + QString(
                         " was changed since its journal: %1 byte%2 outside the image hold what an interrupted "
                         "write cannot have left, the first at %3 (%4, the journal has %5)")
                         .arg(r.rewritten)
                         .arg(r.rewritten == 1 ? "" : "s")
                         .arg(hex(r.firstRewritten->address, 5), hex(r.firstRewritten->read, 2),
                              hex(r.firstRewritten->expected, 2));
    case RecoverOutcome::OtherName:
      return QString("the journal of %1 was written for the board named \"%2\", this board is named \"%3\"")
          .arg(where, r.journalName, r.boardName);
    default:
      return {};
  }
}

// The remaining outcomes leave the journal file where it was.
bool recovered(RecoverOutcome outcome) {
  return outcome == RecoverOutcome::Restored || outcome == RecoverOutcome::Torn || outcome == RecoverOutcome::SetAside;
}

QString recoverResultText(const RecoverResult& r, const QString& delayText) {
  // The sector is still -1 when the journal was torn, damaged or unreadable; those texts name the
  // journal's path instead, as -1 would give a meaningless address range.
  const QString where = r.sector >= 0 ? sectorText(r.sector) : QString();
  const QString journal = "the journal " + r.journalPath;
  switch (r.outcome) {
    case RecoverOutcome::Restored: {
      QStringList spans;
      for (const AddressRange& range : r.imageRanges) spans << hex(range.first, 5) + ".." + hex(range.last(), 5);
      return where + ": every byte outside the image holds its old value again (" + platform::decimalText(r.restored) +
             " bytes restored" + (r.erased ? ", the sector erased again" : "") + "); the image's bytes at " +
             spans.join(", ") + " need writing again";
    }
    case RecoverOutcome::Torn:
      return journal +
             " was never completed (a write stopped before giving it its own name), so its erase never began: "
             "removed, nothing to put back";
    case RecoverOutcome::Damaged:
      return damagedJournalText(r.journalPath, r.problem) + "; nothing was sent to the board, the journal is kept";
    case RecoverOutcome::SetAside:
      return damagedJournalText(r.journalPath, r.problem) + "; nothing was written from it; set aside as " +
             r.setAsidePath + ": the sector it was for may not hold its old bytes outside the image";
    case RecoverOutcome::Unreadable:
      return unreadableJournalText(r.journalPath, r.problem) + "; nothing was sent to the board, the journal is kept" +
             (r.writtenBy.isEmpty() ? QString() : "; " + r.writtenBy);
    case RecoverOutcome::OtherBoard:
      return journal + " belongs to another board or device ID; nothing done";
    case RecoverOutcome::OtherName:
    case RecoverOutcome::Rewritten:
      return notRestorableText(r) + "; nothing was changed in " + where + ", " + journal + " is kept";
    // Needs r.unstable to be set, which recover() ensures before it gives this outcome.
    case RecoverOutcome::UnstableReads:
      return unstableReadText(*r.unstable, sectorText(r.unstable->sector), delayText) + "; nothing was erased, " +
             journal + " is kept";
    case RecoverOutcome::VerifyMismatch:
      return verifyFailureText(r.verify) + " outside the image in " + where + "; " + journal + " is kept";
    case RecoverOutcome::Stopped:
      return "before " + where + " was changed; " + journal + " is kept";
  }
  // The switch names each outcome and has no default, so a compiler can warn when a new one is
  // added without a text.
  return {};
}

QString recoveredSummaryText(int64_t journals, board::BoardIndex index) {
  if (journals == 0) return QString("No journal is pending for board %1: nothing to recover.").arg(index);
  return QString("Recovered %1 journal%2 of board %3; write the image again.")
      .arg(journals)
      .arg(journals == 1 ? "" : "s")
      .arg(index);
}

}  // namespace flash
