#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "board/Board.h"
#include "board/BoardTask.h"
#include "board/FlashOperations.h"
#include "board/Pacer.h"
#include "flash/SectorImage.h"
#include "flash/WriteEngine.h"

// Putting a sector back together from the journal a write left behind (see
// pendingJournals()).
namespace flash {

struct RecoverJob {
  board::Board& board;
  board::BoardIndex index = 0;
  uint32_t deviceId = 0;
  QString journalPath;
  int64_t delayTicks = 0;
  WriteControl control;  // progress, stop (honoured before an erase), critical
  // Restore even where the sector holds what no interrupted write leaves, or
  // the journal names another board name; `warn` is told why first. A
  // damaged journal is never written from: with force it is set aside.
  bool force = false;
  std::function<void(const QString&)> warn;
  QString boardName;  // as the board's name call gives it now
};

enum class RecoverOutcome {
  Restored,        // every byte outside the image holds its old value again; journal removed
  Torn,            // a journal left under its temporary name: never whole, so its erase never began; removed
  Damaged,         // under its own name, the journal fails its checks: nothing sent, journal kept
  SetAside,        // Damaged, and force given: renamed aside (kept, no longer pending), nothing sent
  Unreadable,      // the journal cannot be read at all: nothing sent, journal kept
  OtherBoard,      // the journal names another board index or device ID; nothing done
  OtherName,       // the journal names another board name; nothing done, journal kept
  Rewritten,       // bytes outside the image hold what no interrupted write leaves; nothing done, kept
  UnstableReads,   // two reads of the sector disagreed: nothing erased, journal kept
  VerifyMismatch,  // journal kept
  Stopped,         // before an erase; journal kept
};

struct RecoverResult {
  RecoverOutcome outcome = RecoverOutcome::Restored;
  QString journalPath;
  // What is wrong with the journal (Damaged, SetAside) or why it cannot be
  // read (Unreadable).
  QString problem;
  // Unreadable, for a journal that cannot be looked at from here (another
  // user's private folder): who its marker says wrote it (markerWriterText).
  QString writtenBy;
  QString setAsidePath;  // SetAside: where the journal is now
  int32_t sector = -1;
  // The image's bytes in the sector: they need writing again.
  std::vector<AddressRange> imageRanges;
  bool erased = false;  // the sector had to be erased again
  int64_t restored = 0;
  int64_t read = 0;
  std::optional<UnstableRead> unstable;
  board::VerifyResult verify;  // of the bytes outside the image
  QString journalName;         // the board name the journal records (OtherName)
  QString boardName;           // the board's name now
  // Bytes outside the image with a bit 0 where the journal's old byte has a
  // 1: an erase, a program or a restore of an interrupted write only ever
  // leaves a byte as it was or with more 1 bits.
  int64_t rewritten = 0;
  std::optional<board::Mismatch> firstRewritten;  // expected: the journal's byte, read: now
};

// Why a journal's sector may not be restored: the sector's bytes changed
// since (Rewritten) or it names another board (OtherName); empty for other
// outcomes. "sector 1 (0x10000..0x1FFFF) was changed since its journal: 300
// bytes outside the image hold what an interrupted write cannot have left,
// the first at 0x10004 (0x00, the journal has 0x5A)".
QString notRestorableText(const RecoverResult& r);

// Reads the journal, reads the sector's bytes outside the image twice and
// puts them back where an interrupted write can have left them: every such
// byte must hold its old value or more 1 bits, so programming the old value
// restores it. Where any does not, nothing is sent (unless job.force; then
// the sector is read twice, erased and restored). Verifies; removes the
// journal. A torn journal (see tornJournals) is removed; a damaged or
// unreadable one is kept and nothing is sent. Throws platform::UserError
// when a journal cannot be removed or set aside.
board::BoardTask<RecoverResult> recoverJournal(board::Pacer& pace, RecoverJob job);

// Whether the journal is dealt with (Restored or Torn: removed; SetAside:
// no longer pending, though nothing was put back).
bool recovered(RecoverOutcome outcome);

// A journal's recovery in the user's words, for every front end: for
// Restored, Torn and SetAside what was done ("sector 3 (0x30000..0x3FFFF): every byte
// outside the image holds its old value again (65520 bytes restored); the
// image's bytes at 0x30010..0x3001F need writing again"); for the rest why
// nothing more was done and that the journal is kept; for Stopped the words
// after "stopped" ("before sector 3 (…) was changed; the journal … is
// kept"). delayText names the read delay, for reads that disagreed.
QString recoverResultText(const RecoverResult& r, const QString& delayText);

// "Recovered 2 journals of board 0; write the image again."; with none,
// that there was nothing to recover.
QString recoveredSummaryText(int64_t journals, board::BoardIndex index);

}  // namespace flash
