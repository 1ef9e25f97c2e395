#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <span>

#include "board/Board.h"
#include "board/FlashOperations.h"
#include "platform/Clock.h"

// The production record: one JSON line per board per command, appended to a
// log that is never rewritten, so every board that left the bench can be
// traced to the image, the host and the program that programmed it.
namespace flash {

struct RunRecord {
  QString utc;  // "2026-12-16T10:15:30.250Z"
  QString host;
  QString version;
  QString command;
  QStringList arguments;  // the command line as given, after the program name
  board::BoardIndex board = 0;
  QString name;
  uint32_t deviceId = 0;
  QString file;    // the image programmed or compared, or the file read into; empty for none
  QString sha256;  // of the bytes of the range programmed, compared or read; empty when none were
  QString plan;
  QString result;  // "started" on the line written before a board's flash is first changed
  std::optional<board::Mismatch> firstMismatch;
  std::optional<int> exitStatus;  // none yet on a "started" line
  double seconds = 0;
  // Keys a front end's job adds to each of its lines (a station cycle's
  // "job", "cycle" and "serial"); never one of the keys above.
  QJsonObject extra;

  // The line's object; keys as in the README.
  QJsonObject toJson() const;
};

// Lower-case hex SHA-256 of the bytes.
QString sha256Hex(std::span<const uint8_t> bytes);

// The host's name, as the log records it.
QString hostName();

// The time as the log records it: UTC, ISO 8601 with milliseconds and a Z.
QString utcText(const platform::DateTime& t);

// A log opened for appending (O_APPEND, created 0644 when missing). Each
// record goes out as one line, under an exclusive flock() that every run
// takes, and is fsynced before append() returns, so lines of several runs
// never interleave and a record that was reported written survives a crash.
// The log always ends with a whole line: a line torn by a run that died
// mid-write is cut back before the next record, and a write that comes up
// short is completed, or cut back when it cannot be. All calls but the lock
// go through platform::fileCalls().
class RunLog {
 public:
  // Throws platform::UserError "Cannot open log %s: reason".
  explicit RunLog(const QString& path);
  ~RunLog();
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  const QString& path() const { return path_; }

  // Whether the log takes a record, asked before any board is touched: a
  // log can open and still refuse every write (a full disk, /dev/full).
  // Under the lock it appends a test record's worth of bytes (no newline, so
  // a run that dies right then leaves a torn line that the next record cuts
  // back), syncs, and cuts them back at once. Throws platform::UserError
  // "Cannot write log %s: reason"; a log that is not a regular file cannot
  // be cut back or read, and is refused the same way before anything is
  // written to it.
  void checkWritable();

  // Throws platform::UserError "Cannot write log %s: reason", the log then
  // as it was before the call (or with a torn line before it cut back).
  // Returns how many bytes of a torn last line were cut back (0 mostly).
  int64_t append(const RunRecord& record);
  // The same for any one-line object: the ledger of serial numbers keeps
  // its lines this way too.
  int64_t appendJson(const QJsonObject& line);

 private:
  QString path_;
  int fd_ = -1;
};

}  // namespace flash
