/*
 * Builds the fields a job's record carries and reads such records back to find jobs that never
 * finished. The scan goes through a log line by line and keeps, for a pair of board index and
 * device ID, the last job whose start or stop stands unanswered; unfinishedJobText then words it
 * for the user. Writing and reading meet in the result text: the lower-case "stopped" that
 * stoppedResult puts in front is the prefix the scan tests for, so both must change together.
 */
#include "flash/JobRecord.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include "flash/Journal.h"
#include "platform/Clock.h"
#include "platform/TextForms.h"
#include "platform/UserError.h"
#include "platform/Version.h"

namespace flash {

RunRecord runRecord(const QString& command, const QStringList& arguments) {
  RunRecord r;
  r.utc = utcText(platform::clock().utcNow());
  r.host = hostName();
  r.version = platform::VersionText;
  r.command = command;
  r.arguments = arguments;
  return r;
}

QString windowLogPath() { return journalFolder() + WindowLogName; }

QString rangeText(uint32_t first, uint32_t last) {
  return "0x" + platform::hexText(first, 5) + "..0x" + platform::hexText(last, 5);
}

// "Stopped: sector 1." leaves ": sector 1" and gives "stopped: sector 1". A line without that
// first word, say "Cancelled.", gets a space instead and gives "stopped Cancelled", so the result
// begins with "stopped" either way.
QString stoppedResult(const QString& stopLine) {
  static const QLatin1String stopped("Stopped");
  QString rest = stopLine.startsWith(stopped) ? stopLine.mid(stopped.size()) : " " + stopLine;
  if (rest.endsWith('.')) rest.chop(1);
  // "Stopped: what" reads "stopped: what"; "Stopped while …: what" keeps its
  // words.
  return "stopped" + rest;
}

namespace {

bool isStarted(const QString& result) { return result == QLatin1String("started"); }
bool isStopped(const QString& result) { return result.startsWith(QLatin1String("stopped")); }

}  // namespace

std::map<std::pair<board::BoardIndex, uint32_t>, UnfinishedJob> unfinishedJobs(const QString& logPath) {
  std::map<std::pair<board::BoardIndex, uint32_t>, UnfinishedJob> last;
  QFile file(logPath);
  if (!file.exists()) return {};
  if (!file.open(QIODevice::ReadOnly)) {
    throw platform::UserError("Cannot read " + logPath + ": " + file.errorString());
  }
  // The last line of each board, and whether the one before it was its job's
  // "started" line: a stop right after a start changed the flash.
  std::map<std::pair<board::BoardIndex, uint32_t>, bool> startedBefore;
  while (!file.atEnd()) {
    // A line cut short or otherwise no JSON object parses to an empty object and is skipped, so it
    // neither ends a job nor counts as the line before the next one.
    const QByteArray line = file.readLine();
    const QJsonObject o = QJsonDocument::fromJson(line).object();
    if (o.isEmpty() || !o.value("board").isDouble() || !o.value("result").isString()) continue;
    bool ok = false;
    // The first two characters, the "0x", are dropped before the hex digits are read; an absent ID
    // leaves an empty string, which fails to parse.
    const uint32_t id = o.value("device_id").toString().remove(0, 2).toUInt(&ok, 16);
    if (!ok) continue;
    const auto key = std::make_pair(static_cast<board::BoardIndex>(o.value("board").toInteger()), id);
    const QString result = o.value("result").toString();
    // Read before it is overwritten: "started" then "stopped: …" keeps the job, but a second
    // "stopped" line finds false here and erases it.
    const bool afterStart = startedBefore[key];
    startedBefore[key] = isStarted(result);
    if (isStarted(result) || (afterStart && isStopped(result))) {
      last[key] = UnfinishedJob{.utc = o.value("utc").toString(),
                                .command = o.value("command").toString(),
                                .board = key.first,
                                .deviceId = id,
                                .plan = o.value("plan").toString(),
                                .result = result};
    } else {
      last.erase(key);
    }
  }
  // Without this check a read error would pass off the jobs gathered so far as the whole answer.
  if (file.error() != QFileDevice::NoError) {
    throw platform::UserError("Cannot read " + logPath + ": " + file.errorString());
  }
  return last;
}

QString unfinishedJobText(const UnfinishedJob& job, const std::vector<QString>& pendingJournals) {
  const QString which = "the last " + job.command + " on board " + QString::number(job.board);
  QString text = job.stopped() ? which + ' ' + job.result + " (" + job.utc + ")"
                               : which + " did not end: it started " + job.utc +
                                     (job.plan.isEmpty() ? QString() : " (" + job.plan + ")") +
                                     " and left no result, so what the flash holds of it is not known";
  if (!pendingJournals.empty()) {
    QStringList paths;
    for (const QString& path : pendingJournals) paths << path;
    // The joined paths are filled in last, so a percent sign in a path is not taken for a
    // placeholder.
    text += pendingJournals.size() == 1
                ? "; its journal is pending (" + paths.front() + ")"
                : QString("; its %1 journals are pending (%2)").arg(pendingJournals.size()).arg(paths.join(", "));
  }
  return text;
}

}  // namespace flash
