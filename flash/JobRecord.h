#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "board/Board.h"
#include "flash/RunLog.h"

// The record every board job leaves, whichever front end ran it: the run
// log's lines (RunRecord, one key set for all). The windows keep theirs in
// the state folder, and at their next start read back which job of a board
// did not end.
namespace flash {

// What every line of a run's record carries: the time now, the host, the
// version, the command and its arguments.
RunRecord runRecord(const QString& command, const QStringList& arguments);

// The windows' record: one line per board job and, before a job's first
// change of the flash, its "started" line.
inline constexpr const char* WindowLogName = "window.log.jsonl";

// WindowLogName in the state folder, the folder of the write journals
// (journalFolder()). Throws platform::UserError when the folder cannot be
// made.
QString windowLogPath();

// A flash range as the record gives it: "0x20100..0x201FF".
QString rangeText(uint32_t first, uint32_t last);

// The result of a record's line for a job a stop ended, from the front end's
// stop line: "Stopped: sector 1 written up to 1F9DF, sectors 2–7 erased"
// gives "stopped: sector 1 written up to 1F9DF, sectors 2–7 erased";
// "Stopped while verifying at 00011: …" gives "stopped while verifying at
// 00011: …".
QString stoppedResult(const QString& stopLine);

// The last job on a board that changed its flash and did not end: the log's
// last line for the board is that job's "started" line (the program went
// before the job ended), or a stop line straight after it.
struct UnfinishedJob {
  QString utc;
  QString command;
  board::BoardIndex board = 0;
  uint32_t deviceId = 0;
  QString plan;
  QString result;  // "started", or "stopped: what the flash holds"
  bool stopped() const { return result != QLatin1String("started"); }
};

// Every unfinished job a log holds, by board index and device ID. Lines that
// are not whole records are passed over. Throws platform::UserError when the
// log cannot be read; a log that does not exist holds none.
std::map<std::pair<board::BoardIndex, uint32_t>, UnfinishedJob> unfinishedJobs(const QString& logPath);

// "the last upload on board 0 stopped: sector 1 written up to 1F9DF, sectors
// 2–7 erased (2026-12-16T10:15:30.250Z)", or for a job that left only its
// "started" line "the last upload on board 0 did not end: it started
// 2026-12-16T10:15:30.250Z (PLAN) and left no result, so what the flash
// holds of it is not known"; then "; its journal is pending (PATH)" for the
// board's pending journals.
QString unfinishedJobText(const UnfinishedJob& job, const std::vector<QString>& pendingJournals);

}  // namespace flash
