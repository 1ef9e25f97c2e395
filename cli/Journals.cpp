#include "cli/Journals.h"

#include <QStringList>

#include "board/FlashProtocol.h"
#include "flash/Journal.h"
#include "platform/Clock.h"
#include "platform/UserError.h"

namespace cli {

JournalCheck checkJournals(board::Board& library, board::BoardIndex index, Output& out, bool warn) {
  JournalCheck check;
  check.deviceId = board::readDeviceId({library, index, platform::clock()});
  try {
    check.folder = flash::journalFolder();
  } catch (const platform::UserError& e) {
    check.folderError = e.message();
    if (warn) out.error("warning: cannot look for write journals: " + e.message());
    return check;
  }
  check.pending = flash::pendingJournals(check.folder, index, check.deviceId);
  if (warn && !check.pending.empty()) {
    QStringList paths;
    for (const QString& path : check.pending) paths << path;
    out.error(QString("warning: an interrupted write left %1 journal%2 for board %3 (%4): part of its flash is not "
                      "as before; run vorlin-flash recover")
                  .arg(check.pending.size())
                  .arg(check.pending.size() == 1 ? "" : "s")
                  .arg(index)
                  .arg(paths.join(", ")));
  }
  return check;
}

}  // namespace cli
