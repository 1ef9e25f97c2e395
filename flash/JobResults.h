#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <vector>

#include "board/FlashOperations.h"
#include "flash/BoardResult.h"
#include "flash/DeviceList.h"
#include "flash/EraseCheck.h"
#include "flash/Image.h"
#include "flash/JobImage.h"
#include "flash/JobRequest.h"
#include "flash/JobVocabulary.h"
#include "flash/WriteEngine.h"

// One board's result as a value, and the words, keys and flash state of each
// operation's result: the same whether the board ran alone or among others,
// and whichever front end shows it. A reporter per operation fills a board's
// result from the engine's; the JSON of it is the object --json prints, the
// run log records and the server and the C interface pass on.
namespace flash {

// The version of the objects documented on the schema page; the job's
// result object carries it as "schema_version".
inline constexpr int SchemaVersion = 1;

// One board's part of a job as it ended.
struct BoardJobResult {
  BoardInfo info;
  bool ran = true;  // false: refused before any traffic of its own
  ResultKind kind = ResultKind::Done;
  ErrorKind error = ErrorKind::None;
  QString word = "done";  // a word or two for a table ("differs", "in use")
  QString message;        // why it failed or stopped, one line; empty when done
  FlashState flashState = FlashState::Untouched;
  std::vector<SectorFlashState> sectors;  // with FlashState::Partial: each sector the job touched
  QString plan;                           // one line
  int64_t bytes = 0;
  double seconds = 0;
  QString file;
  QString sha256;  // of the bytes the board holds or gave, only when done
  std::optional<board::Mismatch> firstMismatch;
  // What was done, in a line, when the board ended done, planned or
  // unchanged ("Wrote 256 bytes of top.hex (raw, 1 segment) to …"), and the
  // lines that come before it (a dry run's segments and plan).
  QString summary;
  QStringList details;
  // The operation's own keys while the board runs; once it ended (see
  // completeBoardJson) the board's whole result object: "board", "name",
  // "device_id", "result", "flash_state", "ok", "exit_code", "error"…
  QJsonObject json;

  // The board ended as the engine said; word is the table's word for it.
  void settle(BoardResult r, const QString& word, const QString& why = {});
  void fail(ErrorKind kind, const QString& word, const QString& why);
  bool done() const { return error == ErrorKind::None; }
};

// The job's end: a result per board, in board order. A job refused as a
// whole (a bad request, a library that cannot be used, a board that does not
// exist) has no boards and says why in error and message; nothing was sent
// to any board then.
struct JobResult {
  std::vector<BoardJobResult> boards;
  ErrorKind error = ErrorKind::None;  // the refusal, else the worst board's
  QString message;                    // the refusal, or which boards were not done
  // {"schema_version":1,"boards":[…]} plus, when not done, "error":
  // {"kind","message"}.
  QJsonObject json() const;
};

// The exit status of each kind, as the command line ends with it and every
// result object gives it ("exit_code"): the one table.
int exitStatus(ErrorKind kind);

// The keys every board's object carries besides its operation's own:
// board, name, device_id, plan, ok, exit_code, result, flash_state (and
// sectors when partial), error and error_kind when not done; plus the job's
// command and library and the board's seconds.
void completeBoardJson(BoardJobResult& result, const QString& command, const QString& library);

// The device ID as results write it: "0x5A7100".
QString deviceIdText(uint32_t id);

// "sector 3" or "sectors 1, 2, 5".
QString sectorNames(const std::vector<int32_t>& sectors);

// Two reads that disagreed, with what to try.
QString unstableText(const UnstableRead& u, const JobRequest& request);

// start, end, bytes.
void putRange(QJsonObject& json, const FlashRange& range);

// The reporters. backup: this board's backup file name, empty for none.
void reportWrite(BoardJobResult& result, const WriteResult& r, const JobRequest& request, const Image& image,
                 const QString& backup);
void reportErase(BoardJobResult& result, const EraseResult& r, const JobRequest& request);
void reportVerify(BoardJobResult& result, const board::VerifyResult& v, const Image& image, const JobRequest& request);
void reportBlankCheck(BoardJobResult& result, const board::VerifyResult& v, const FlashRange& range);
// A read whose bytes are in hand, before its file is written.
void reportRead(BoardJobResult& result, const FlashRange& range, const QString& file, const QString& format,
                const JobRequest& request);

// What the flash holds when an erase ended before its check: a stop, or a
// board that stopped answering.
inline constexpr const char* EraseNoAnswerText = "while erasing; which sectors read 0xFF is not known: erase again";

// The write's summary line when the board is done; backup: the board's
// backup file, empty for none.
QString writeSummary(const JobRequest& request, const Image& image, const WriteResult& r, const QString& backup);

}  // namespace flash
