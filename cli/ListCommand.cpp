// list: the boards the library reports.
#include <QJsonArray>
#include <QStringList>
#include <algorithm>

#include "cli/BoardList.h"
#include "cli/CommandTable.h"
#include "cli/Failure.h"
#include "cli/OptionKinds.h"
#include "cli/Reports.h"
#include "cli/ServerClient.h"
#include "cli/Session.h"
#include "flash/BoardSession.h"
#include "flash/DeviceList.h"

namespace cli {

void listOptions(CLI::App&, Options&) {}

namespace {

// The server's list, as the library's would be said.
void listOnServer(const Options& o, Output& out) {
  const QJsonArray all = serverBoards(serverSocket(*o.server)).value("boards").toArray();
  QJsonArray boards;
  for (const QJsonValue& value : all) {
    const QJsonObject entry = value.toObject();
    const int64_t index = entry.value("index").toInteger();
    if (o.boardGiven) {
      const BoardChoice choice = o.boards.value_or(BoardChoice{BoardChoice::Kind::List, {o.board}});
      if (choice.kind != BoardChoice::Kind::All &&
          std::find(choice.indices.begin(), choice.indices.end(), index) == choice.indices.end()) {
        continue;
      }
    }
    flash::BoardInfo info;
    info.index = index;
    QString id = entry.value("device_id").toString();
    if (id.startsWith("0x")) id.remove(0, 2);
    info.deviceId = id.toUInt(nullptr, 16);
    info.name = entry.value("name").toString();
    info.nameError = entry.value("name_error").toInt();
    out.data(flash::deviceEntry(info));
    boards.append(entry);
  }
  out.result.insert("boards", boards);
  if (all.isEmpty()) out.summary("The board library reports no board.");
}

}  // namespace

void listCommand(const Options& o, Output& out, const board::StopFlag& stop) {
  if (o.server) {
    listOnServer(o, out);
    return;
  }
  Session session(o, out, stop, false);
  QJsonArray boards;
  std::vector<flash::BoardInfo> infos;
  if (o.boardGiven) {
    // --board N, a list or all: those boards, as the other commands take it.
    const int32_t highest = session.library().getHighestBoardIndex();
    const BoardChoice choice = o.boards.value_or(BoardChoice{BoardChoice::Kind::List, {o.board}});
    const ResolvedBoards resolved = resolveBoards(choice, highest);
    if (!resolved.missing.empty()) {
      QStringList missing;
      for (const int64_t i : resolved.missing) missing << QString::number(i);
      throw Failure(ExitBoard,
                    QString(resolved.missing.size() == 1 ? "board %1 does not exist" : "boards %1 do not exist")
                            .arg(missing.join(", ")) +
                        (highest < 0 ? QString(": the library reports no board")
                                     : QString(": the library reports boards 0..%1").arg(highest)));
    }
    for (const int64_t index : resolved.indices) infos.push_back(flash::boardInfo(session.library(), index));
  } else {
    infos = flash::listBoards(session.library());
  }
  for (const flash::BoardInfo& info : infos) {
    out.data(flash::deviceEntry(info));
    QJsonObject entry{{"index", static_cast<qint64>(info.index)}, {"device_id", deviceIdText(info.deviceId)}};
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
      // The same journals for a program that reads --json: a change to this
      // board is refused over each of them.
      QJsonArray journals;
      for (const QString& j : flash::findBoardJournals(info.index, info.deviceId, false).named()) journals.append(j);
      if (!journals.isEmpty()) entry.insert("journals_pending", journals);
    }
    boards.append(entry);
  }
  out.result.insert("boards", boards);
  if (infos.empty()) out.summary("The board library reports no board.");
}

}  // namespace cli
