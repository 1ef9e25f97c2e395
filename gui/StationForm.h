#pragma once

#include <QString>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "board/Board.h"
#include "board/FlashOperations.h"
#include "flash/Cycle.h"
#include "flash/DeviceList.h"
#include "flash/JobFile.h"
#include "flash/JobVocabulary.h"
#include "flash/Metrics.h"

class QCloseEvent;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;

namespace gui {

class JobRunner;

// The holder name another process is told while the station has a board.
inline const QString StationHolder = QStringLiteral("vorlin-flash-station");

// What one row of the station shows, kept apart from the table so a test
// (and the table's painting) read the same values.
struct StationRow {
  enum class State { Ready, InUse, Missing, Running, Passed, Failed, Stopped };
  flash::BoardInfo info;
  State state = State::Ready;
  QString status;                  // the status column's text
  std::optional<uint64_t> serial;  // the number it got or keeps
  bool serialVoid = false;
  std::optional<double> seconds;  // the board's last cycle
  // Red from a failure until the board passes, whatever happened between.
  bool red = false;
};

// The production station: one job file, the boards it names in rows, one
// cycle of the job at a time on every ready board (or the failed ones),
// the ledger's counters. Board work runs on the process's board thread;
// what the cycle says reaches the window as queued calls, so the window
// stays alive through a cycle and Stop is taken at once.
class StationForm : public QWidget {
  Q_OBJECT

 public:
  // board: the board library, every call to it made on the board thread;
  // libraryPath names it in results. operatorMode: the job given is the
  // only one and cannot be edited.
  StationForm(board::Board& board, QString libraryPath, bool operatorMode, QWidget* parent = nullptr);
  ~StationForm() override;

  // Loads the job file, lists its boards and shows the ledger's counters;
  // offers to resolve reservations a crashed cycle left. Errors go to the
  // error box; false when the job could not be opened.
  bool openJob(const QString& path);
  // Lists the boards again (which are present, which another process holds).
  void refreshBoards();

  bool cycleRunning() const { return running_; }
  const std::vector<StationRow>& rows() const { return rows_; }
  const std::optional<flash::JobFile>& job() const { return job_; }

  // Each cycle's boards are added to the line's figures in this file
  // (node_exporter's textfile format); null: none kept.
  void setMetricsFile(std::unique_ptr<flash::MetricsFile> file) { metrics_ = std::move(file); }

  void StartClick();
  void RetryClick();
  void StopClick();
  void JobClick();

  // For the bench: told, on the window's thread, how long each event of a
  // cycle took from the board thread to the window.
  void setEventLatencyProbe(std::function<void(std::chrono::nanoseconds)> probe) { latencyProbe_ = std::move(probe); }

  QLabel* JobLabel;
  QPushButton* JobButton;
  QTableWidget* BoardTable;
  QLabel* PassedValue;
  QLabel* FailedValue;
  QLabel* TotalValue;
  QLabel* YieldValue;
  QLabel* LastCycleValue;
  QLabel* MeanCycleValue;
  QPushButton* StartButton;
  QPushButton* RetryButton;
  QPushButton* StopButton;
  QPlainTextEdit* LogMemo;

 signals:
  // A cycle (or a board listing) ended and the window shows its outcome.
  void cycleEnded();
  void boardsListed();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  friend class StationEvents;
  struct Shared;

  void buildLayout();
  void log(const QString& line);
  void showRows();
  void showRow(std::size_t row);
  void showCounters();
  void updateButtons();
  StationRow* rowOf(board::BoardIndex index);
  void offerResolve();
  // Runs one cycle on the boards on the board thread.
  void runCycleOn(const std::vector<board::BoardIndex>& boards);
  // Recovers, as the main window offers, the journals a failed board's
  // write left; false when one is still pending.
  bool recoverFailed(const std::vector<board::BoardIndex>& boards);

  // From the cycle, on the window's thread.
  void onProgress(const flash::ProgressEvent& event);
  void onSerial(board::BoardIndex board, uint64_t number, bool kept);
  void onBoardEnded(const flash::BoardJobResult& result);
  void onCycleEnded(const flash::CycleResult& result);
  void onListed(const std::vector<flash::BoardInfo>& boards, const std::vector<QString>& inUse, const QString& error);

  board::Board& board_;
  QString libraryPath_;
  bool operatorMode_;
  std::optional<flash::JobFile> job_;
  std::vector<StationRow> rows_;
  std::vector<StationRow> rowsBefore_;  // as they were when the cycle began
  bool running_ = false;
  bool listing_ = false;
  bool closeAfterCycle_ = false;
  std::shared_ptr<Shared> shared_;
  JobRunner* recovery_;
  std::function<void(std::chrono::nanoseconds)> latencyProbe_;
  std::unique_ptr<flash::MetricsFile> metrics_;
};

}  // namespace gui
