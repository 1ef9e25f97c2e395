#pragma once

#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "board/FlashOperations.h"
#include "cli/Options.h"
#include "cli/Output.h"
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

// What every record of this command carries: time, host, version, command
// and its arguments.
flash::RunRecord commandRecord(const Options& o);

// A file name for one board: {board} becomes its index, {id} its device ID
// in hex.
QString boardFileName(const std::string& pattern, const flash::BoardInfo& info);
bool namesEachBoard(const std::string& pattern);

// One board of the run and how it ended.
struct BoardReport {
  flash::BoardInfo info;
  bool runs = true;  // false: its session was refused (see ManyBoards), no traffic
  int exitCode = ExitDone;
  QString result = "done";  // a word or two, for the table
  QString error;            // why it failed, one line
  QString plan;
  int64_t bytes = 0;
  double seconds = 0;
  QJsonObject json;  // what a single-board run of the command reports
  QString file;
  QString sha256;
  std::optional<board::Mismatch> firstMismatch;

  void fail(int code, const QString& word, const QString& why) {
    exitCode = code;
    result = word;
    error = why;
  }
};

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

  // Each answering board's task on one thread; run(slot) is called with the
  // report's position, once the previous steps are done. A task's
  // exception ends that board alone: board::Stopped as Ctrl+C (stopped
  // names what the flash holds), any other as an internal failure.
  template <typename R>
  std::vector<std::optional<flash::BoardRun<R>>> run(
      const std::function<board::BoardTask<R>(board::Pacer&, size_t slot)>& make);

  // A board's progress on its own line.
  board::LoopControl control(size_t slot, const QString& what, int64_t total);
  std::function<void(const char*, int64_t, int64_t)> phaseProgress(size_t slot);

  // Ends the run: the table, --json's boards, one log line per board, and
  // Failure with the worst status when a board did not finish.
  void finish();

 private:
  const Options& o_;
  Output& out_;
  const board::StopFlag& stop_;
  std::unique_ptr<flash::RunLog> log_;
  Session session_;
  std::vector<BoardReport> reports_;
  std::vector<std::unique_ptr<flash::BoardSession>> boards_;  // null where refused
};

template <typename R>
std::vector<std::optional<flash::BoardRun<R>>> ManyBoards::run(
    const std::function<board::BoardTask<R>(board::Pacer&, size_t slot)>& make) {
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
  std::vector<flash::BoardRun<R>> runs = flash::runBoards<R>(platform::clock(), indices, bySlot);
  out_.endBoards();
  std::vector<std::optional<flash::BoardRun<R>>> bySlotRuns(reports_.size());
  for (size_t k = 0; k < runs.size(); ++k) {
    reports_[slotOf[k]].seconds = runs[k].seconds;
    bySlotRuns[slotOf[k]] = std::move(runs[k]);
  }
  return bySlotRuns;
}

// The outcome of an exception that ended a board's task: Ctrl+C (with what
// the flash holds) or an internal failure.
void reportTaskError(BoardReport& report, const std::exception_ptr& error, const QString& whatTheFlashHolds);

}  // namespace cli
