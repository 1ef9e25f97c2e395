// list: the boards the library reports.
#include <QJsonArray>

#include "cli/CommandTable.h"
#include "cli/OptionKinds.h"
#include "cli/Session.h"
#include "flash/BoardSession.h"
#include "flash/DeviceList.h"

namespace cli {

void listOptions(CLI::App&, Options&) {}

void listCommand(const Options& o, Output& out, const board::StopFlag& stop) {
  Session session(o, out, stop, false);
  QJsonArray boards;
  const std::vector<flash::BoardInfo> infos = flash::listBoards(session.library());
  for (const flash::BoardInfo& info : infos) {
    out.data(flash::deviceEntry(info));
    QJsonObject entry{{"index", static_cast<qint64>(info.index)}, {"device_id", static_cast<qint64>(info.deviceId)}};
    if (info.nameError == 0) {
      entry.insert("name", info.name);
    } else {
      entry.insert("name_error", static_cast<qint64>(info.nameError));
    }
    // list reads no flash, so it takes no board's lock; it warns of a
    // pending journal as every other command does.
    if (info.nameError == 0) {
      const QString warning = flash::pendingJournalsWarning(info.index, info.deviceId);
      if (!warning.isEmpty()) out.error(warning);
    }
    boards.append(entry);
  }
  out.result.insert("boards", boards);
  if (infos.empty()) out.summary("The board library reports no board.");
}

}  // namespace cli
