#pragma once

#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

#include "board/FlashOperations.h"
#include "cli/Options.h"
#include "cli/Ranges.h"
#include "flash/BoardResult.h"
#include "flash/DeviceList.h"
#include "flash/EraseCheck.h"
#include "flash/Image.h"
#include "flash/WriteEngine.h"

// One board's result as the command line words it: the same words, keys and
// exit status whether the board ran alone or among others. A reporter per
// command fills a BoardReport from the core's result; the one-board command
// then prints its summary or fails with the report's reason, the many-board
// run puts it in the table, --json's boards and the run log.
namespace cli {

struct BoardReport {
  flash::BoardInfo info;
  bool runs = true;  // false: refused before its traffic (it does not answer)
  flash::ResultKind kind = flash::ResultKind::Done;
  int exitCode = ExitDone;
  QString result = "done";  // a word or two, for the table
  QString error;            // why it failed or stopped, one line
  QString plan;             // one line, for the table and the log
  int64_t bytes = 0;
  double seconds = 0;
  QJsonObject json;  // the command's own keys, as a one-board run reports them
  QString file;
  QString sha256;
  std::optional<board::Mismatch> firstMismatch;

  // The board ended as the core said; word is the table's word for it.
  void settle(flash::BoardResult r, const QString& word, const QString& why = {});
  void fail(int code, const QString& word, const QString& why);
};

// What the flash holds when an erase ended before its check: a stop, or a
// board that stopped answering.
inline constexpr const char* EraseNoAnswerText = "while erasing; which sectors read 0xFF is not known: erase again";

// The keys a board's object carries besides its command's own: board, name,
// device_id, plan, ok, exit_code, result, error (when failed or stopped).
void putBoardKeys(QJsonObject& json, const BoardReport& report);

// The device ID as --json and the run log write it: "0x5A7100".
QString deviceIdText(uint32_t id);

// "sector 3" or "sectors 1, 2, 5".
QString sectorNames(const std::vector<int32_t>& sectors);

// Two reads that disagreed, with what to try.
QString unstableText(const flash::UnstableRead& u, const Options& o);

// The write's plan in one line (see flash::planSummary).
using flash::planSummary;

// start, end, bytes.
void putRange(QJsonObject& json, const FlashRange& range);

// The reporters. backup: this board's backup file name, empty for none.
void reportWrite(BoardReport& report, const flash::WriteResult& r, const Options& o, const flash::Image& image,
                 const QString& backup);
void reportErase(BoardReport& report, const flash::EraseResult& r, const Options& o);
void reportVerify(BoardReport& report, const board::VerifyResult& v, const flash::Image& image, const Options& o);
void reportBlankCheck(BoardReport& report, const board::VerifyResult& v, const FlashRange& range);
// A read whose bytes are in hand, before its file is written.
void reportRead(BoardReport& report, const FlashRange& range, const QString& file, const QString& format,
                const Options& o);

class Session;
class Output;

// The report of the session's board, before its reporter fills it.
BoardReport oneBoard(Session& session);
// A board run alone: its keys and result word into the command's object;
// Failure with the report's status and reason when it did not end done,
// planned or unchanged.
void finishOneBoard(Output& out, const BoardReport& report);

// The write's summary line when the board is done.
QString writeSummary(const Options& o, const flash::Image& image, const flash::WriteResult& r);

}  // namespace cli
