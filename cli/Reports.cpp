/*
 * Links the core's records and board results to the command line's output. A record is built from
 * the options, log warnings go to stderr, and a lone board's report becomes result keys or a
 * thrown Failure.
 */
#include "cli/Reports.h"

#include "cli/Failure.h"
#include "cli/Session.h"
#include "cli/Wording.h"
#include "flash/JobRecord.h"

namespace cli {

flash::RunRecord commandRecord(const Options& o) {
  QStringList arguments;
  for (const std::string& a : o.arguments) arguments << qs(a);
  return flash::runRecord(qs(o.commandName), arguments);
}

void appendRecord(flash::RunLog& log, const flash::RunRecord& record, Output& out) {
  flash::appendRecord(log, record, [&out](const QString& text) { out.error(text); });
}

BoardReport oneBoard(Session& session) {
  BoardReport report;
  report.info.index = session.index();
  report.info = session.board().info();
  return report;
}

void finishOneBoard(Output& out, const BoardReport& report) {
  for (auto it = report.json.begin(); it != report.json.end(); ++it) out.result.insert(it.key(), it.value());
  out.result.insert("result", flash::resultWord(report.kind));
  // Thrown after the inserts above, so out.result carries the keys and result word of a failed
  // board too.
  if (report.kind == flash::ResultKind::Failed || report.kind == flash::ResultKind::Stopped) {
    throw Failure(flash::exitStatus(report.error), report.message);
  }
}

}  // namespace cli
