#pragma once

#include <QString>
#include <cstdint>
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
};

enum class RecoverOutcome {
  Restored,        // every byte outside the image holds its old value again; journal removed
  Torn,            // the journal was never completed, so its erase never began; journal removed
  OtherBoard,      // the journal names another board or device ID; nothing done
  UnstableReads,   // two reads of the sector disagreed: nothing erased, journal kept
  VerifyMismatch,  // journal kept
  Stopped,         // before an erase; journal kept
};

struct RecoverResult {
  RecoverOutcome outcome = RecoverOutcome::Restored;
  QString journalPath;
  QString tornBecause;
  int32_t sector = -1;
  // The image's bytes in the sector: they need writing again.
  std::vector<AddressRange> imageRanges;
  bool erased = false;  // the sector had to be erased again
  int64_t restored = 0;
  int64_t read = 0;
  std::optional<UnstableRead> unstable;
  board::VerifyResult verify;  // of the bytes outside the image
};

// Reads the journal (throws platform::UserError when it cannot be read, or
// removed once done) and puts the sector's bytes outside the image back:
// programs where clearing bits suffices, else reads the sector twice, erases
// it and restores; verifies; removes the journal.
board::BoardTask<RecoverResult> recoverJournal(board::Pacer& pace, RecoverJob job);

}  // namespace flash
