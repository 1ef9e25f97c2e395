#pragma once

#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "board/FlashOperations.h"
#include "cli/Options.h"
#include "cli/Output.h"
#include "cli/Reports.h"
#include "cli/Session.h"
#include "flash/DeviceList.h"
#include "flash/Gang.h"
#include "flash/RunLog.h"

// The command line's side of a run on several boards: it checks the boards
// and the log before any traffic, hands each board's task to
// flash::runBoards, and words each board's outcome as a row of the table, an
// entry of --json's boards and a line of the run log.
namespace cli {

// The command's exit status from its boards': the most severe, in the order
// 3 (board), 75 (in use), 4 (file), 1 (flash disagrees), 130 (Ctrl+C), 70
// (internal); 0 when every board is done.
int worstExit(std::span<const int> codes);

// The log the options name (--log, else $VORLIN_FLASH_LOG when set and not
// empty), opened before any traffic; null when none is named. Exit 4 when it
// cannot be opened.
std::unique_ptr<flash::RunLog> openRunLog(const Options& o);

// Appends a record to the log; a torn last line it cut back first (left by
// a run that died while writing) is said on stderr. Throws
// platform::UserError when the log cannot take it.
void appendRecord(flash::RunLog& log, const flash::RunRecord& record, Output& out);

// What every record of this command carries: time, host, version, command
// and its arguments.
flash::RunRecord commandRecord(const Options& o);

// A file name for one board: {board} becomes its index, {id} its device ID
// in hex.
QString boardFileName(const std::string& pattern, const flash::BoardInfo& info);
bool namesEachBoard(const std::string& pattern);

// "1 board", "4 boards".
QString boardsText(size_t n);

class ManyBoards {
 public:
  // Opens the log, loads the library, resolves --board against it (exit 3
  // naming every board that does not exist) and opens each board's session
  // (lock, name and device ID, pending journals), in index order. A board
  // refused is reported with the refusal's status and gets no traffic: one
  // whose name call fails (exit 3), one another process holds (75), one
  // with a pending journal for a command that would change it (1). The
  // others run, each held until the run ends.
  ManyBoards(const Options& o, Output& out, const board::StopFlag& stop);

  std::vector<BoardReport>& reports() { return reports_; }
  board::Board& library() { return session_.library(); }
  // The session of a board that runs (reports()[slot].runs).
  const flash::BoardSession& board(size_t slot) const { return *boards_[slot]; }

  // Each answering board's task on one thread; make(pace, slot) is called
  // with the report's position, once the previous steps are done. As soon
  // as a board's task ends, word(report, value) words its result (a task's
  // exception ends that board alone: board::Stopped as a stop, with
  // ifStopped saying what the flash holds, any other as a failure) and its
  // line goes to the run log, while the other boards may still run.
  template <typename R>
  void run(const std::function<board::BoardTask<R>(board::Pacer&, size_t slot)>& make,
           const std::function<void(BoardReport&, const R&)>& word, const QString& ifStopped);
  template <typename R>
  requires std::is_void_v<R>
  void run(const std::function<board::BoardTask<R>(board::Pacer&, size_t slot)>& make,
           const std::function<void(BoardReport&)>& word, const QString& ifStopped);

  // The run log's "started" line for a board, synced, just before its flash
  // is first changed (see flash::WriteControl::changing). Failure (exit 4)
  // when the log cannot take it: then nothing is changed on that board.
  void started(size_t slot, const QString& plan);
  std::function<void(const flash::WritePlan&)> changing(size_t slot);

  // A board's progress on its own line.
  board::LoopControl control(size_t slot, const QString& what, int64_t total);
  std::function<void(const char*, int64_t, int64_t)> phaseProgress(size_t slot);

  // Ends the run: the table and --json's boards (each board's log line is
  // written already), and Failure with the worst status when a board is
  // not done.
  void finish();

 private:
  const Options& o_;
  Output& out_;
  const board::StopFlag& stop_;
  std::unique_ptr<flash::RunLog> log_;
  Session session_;
  std::vector<BoardReport> reports_;
  std::vector<std::unique_ptr<flash::BoardSession>> boards_;  // null where refused
  QString logProblem_;
  std::set<board::BoardIndex> logged_;  // boards whose result line is written

  // The board's line in the run log (result, or "started").
  void log(const BoardReport& report, const QString& result, std::optional<int> exitStatus);
  void ended(size_t slot, std::exception_ptr error, const std::function<void(BoardReport&)>& word,
             const QString& ifStopped);
  template <typename R>
  void runTasks(const std::function<board::BoardTask<R>(board::Pacer&, size_t slot)>& make,
                const flash::BoardEnded<R>& ended);
};

template <typename R>
void ManyBoards::runTasks(const std::function<board::BoardTask<R>(board::Pacer&, size_t slot)>& make,
                          const flash::BoardEnded<R>& ended) {
  std::vector<board::BoardIndex> indices;
  std::vector<size_t> slotOf;
  QStringList labels;
  for (size_t i = 0; i < reports_.size(); ++i) {
    if (!reports_[i].runs || reports_[i].exitCode != ExitDone) continue;
    indices.push_back(reports_[i].info.index);
    slotOf.push_back(i);
  }
  for (const BoardReport& r : reports_) labels << QString("board %1").arg(r.info.index);
  out_.beginBoards(labels);
  const flash::MakeBoardTask<R> bySlot = [&](board::Pacer& pace, board::BoardIndex index) -> board::BoardTask<R> {
    for (size_t k = 0; k < indices.size(); ++k) {
      if (indices[k] == index) return make(pace, slotOf[k]);
    }
    throw std::logic_error("a board task for a board not in the run");
  };
  flash::runBoards<R>(platform::clock(), indices, bySlot, [&](size_t position, flash::BoardRun<R>& run) {
    reports_[slotOf[position]].seconds = run.seconds;
    ended(slotOf[position], run);
  });
  out_.endBoards();
}

template <typename R>
void ManyBoards::run(const std::function<board::BoardTask<R>(board::Pacer&, size_t slot)>& make,
                     const std::function<void(BoardReport&, const R&)>& word, const QString& ifStopped) {
  runTasks<R>(make, [&](size_t slot, flash::BoardRun<R>& run) {
    ended(
        slot, run.error, [&](BoardReport& r) { word(r, *run.value); }, ifStopped);
  });
}

template <typename R>
requires std::is_void_v<R>
void ManyBoards::run(const std::function<board::BoardTask<R>(board::Pacer&, size_t slot)>& make,
                     const std::function<void(BoardReport&)>& word, const QString& ifStopped) {
  runTasks<R>(make, [&](size_t slot, flash::BoardRun<R>& run) { ended(slot, run.error, word, ifStopped); });
}

}  // namespace cli
