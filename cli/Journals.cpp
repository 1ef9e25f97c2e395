/*
 * Looks up the pending write journals of one board and returns them with the device ID they were
 * matched against.
 */
#include "cli/Journals.h"

#include "board/FlashProtocol.h"
#include "flash/Journal.h"
#include "platform/Clock.h"
#include "platform/UserError.h"

namespace cli {

JournalCheck checkJournals(board::Board& library, board::BoardIndex index, Output& out, bool warn) {
  JournalCheck check;
  check.deviceId = board::readDeviceId({library, index, platform::clock()});
  try {
    // A folder that cannot be had is recorded in folderError and does not throw, so pending is
    // then empty because nothing was searched.
    check.folder = flash::journalFolder();
  } catch (const platform::UserError& e) {
    check.folderError = e.message();
    if (warn) out.error("warning: cannot look for write journals: " + e.message());
    return check;
  }
  check.pending = flash::pendingJournals(check.folder, index, check.deviceId);
  if (warn && !check.pending.empty()) {
    out.error("warning: " + flash::pendingJournalsText(check.pending, index) + "; run vorlin-flash recover");
  }
  return check;
}

}  // namespace cli
