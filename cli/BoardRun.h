#pragma once

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "board/FlashOperations.h"
#include "cli/Options.h"
#include "cli/Output.h"
#include "flash/JobRun.h"

// Every command that reads or changes the flash of one board or several
// runs as the core's job (flash::JobRun); this words it. One board named
// alone (--board N) shows as the command always has: its progress line, its
// keys in the object, its summary, or its failure and exit status. A list
// or all show a progress line per board, then the table and --json's
// boards.
namespace cli {

// Runs the command's job. For one board alone, its result's keys go into
// the object and its lines and summary are said; for several, the table and
// the boards. Failure with the worst status when a board did not end done,
// planned or unchanged. `ended`, when given, gets the result of a job that
// reached its boards before any of it is worded.
flash::JobResult runBoardJob(const Options& o, Output& out, const board::StopFlag& stop,
                             const std::function<void(const flash::JobResult&)>& ended = {});

// The job's events on the command line: notes on stderr, and either one
// progress line (one board alone, a step per phase) or a line per board.
class BoardLines : public flash::JobEvents {
 public:
  BoardLines(Output& out, bool alone);
  ~BoardLines() override;
  BoardLines(const BoardLines&) = delete;
  BoardLines& operator=(const BoardLines&) = delete;

  // The boards' lines, once the boards are open.
  void begin(const std::vector<flash::BoardJobResult>& boards);
  void begin(const std::vector<int64_t>& boards);
  void end();
  void progress(const flash::ProgressEvent& e) override;
  void log(board::BoardIndex board, const QString& text) override;
  void warning(board::BoardIndex board, const QString& text) override;
  void critical(board::BoardIndex board, int32_t sector, bool begins, const QString& journal) override;

 private:
  Output& out_;
  bool alone_;
  std::optional<flash::Phase> phase_;
  std::map<board::BoardIndex, size_t> slots_;
};

// Several boards: the table, --json's boards, a line on stderr per board not
// done; Failure with the worst status when one is not.
void wordBoards(Output& out, const flash::JobResult& result);

// "1 board", "4 boards".
QString boardsText(size_t n);

// A result's image format in words ("Intel HEX"), from its "format" key.
QString formatWords(const QJsonObject& boardJson);

// What the flash holds when a second Ctrl+C ends the program inside a
// sector's critical section (sector -1: the chip erase).
QString criticalState(int32_t sector, const QString& journal);

}  // namespace cli
