#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "board/Board.h"
#include "board/FlashOperations.h"

class QEventLoop;
class QLabel;
class QProgressBar;
class QPushButton;
class QShortcut;
class QTimer;

namespace gui {

// Where a job stands, as the progress bar shows it: the text ("Erasing
// sector 3 of 8", "Programming 2A3F0") and done of total units of its phase.
// A job that said which phases to expect (JobControl::expect) shows the
// percent and the time left of the whole job after every text; any other
// job, with figures, those of the phase at hand, measured from its first
// report.
struct JobProgress {
  QString phase;  // names the phase, e.g. "Programming"
  QString text;
  int64_t done = 0;
  int64_t total = 0;
  bool figures = false;  // add " · 41 % · 14 s left"
};

namespace detail {
struct JobState;
}

// What a job running on the board thread may do besides its board calls.
// It must not touch a widget: lines and progress go through here, to the
// window that runs it, in the order they were given.
class JobControl {
 public:
  explicit JobControl(std::shared_ptr<detail::JobState> state);

  // Set by Stop, Escape and a confirmed close; the board loops read it.
  const board::StopFlag* stopFlag() const;
  bool stopRequested() const;

  // A log line for the window.
  void log(const QString& line);
  // A phase the job will go through, with its units and the seconds one
  // unit is expected to take (see flash::ProgressMeter); called again when
  // the job knows better.
  void expect(const QString& phase, int64_t units, double secondsPerUnit);
  // The phase is over (see flash::ProgressMeter::complete).
  void phaseDone(const QString& phase);
  // done of total units of a phase, for the figures only: the bar's text
  // stays.
  void advance(const QString& phase, int64_t done, int64_t total);
  // The job waits up to `limit` for its board, which another process holds:
  // the bar counts the time down until the next report, or waited().
  void waitingForBoard(board::BoardIndex board, std::chrono::milliseconds limit);
  void waited();
  // How long this job waits for a board another process holds: its
  // runner's limit when the job began.
  std::chrono::milliseconds boardWaitLimit() const;
  // The latest progress; reports that come faster than the window takes
  // them replace each other, so a report costs the job next to nothing.
  void progress(const JobProgress& progress);
  // Runs a step on the window's thread and waits for it: for a change the
  // user must see at this very point of the run (a progress line that is
  // part of the run's described look).
  void onWindow(const std::function<void()>& step);

 private:
  std::shared_ptr<detail::JobState> state_;
};

// Hands a window's board work to the board thread and waits for it while the
// window stays alive. run() returns when the job has ended, with its error
// rethrown, so a handler reads its controls, runs its job and reports
// exactly as if the work had run inside it. Meanwhile the window's event loop
// runs: it repaints, moves, takes Stop and Escape; the operation controls of
// every window are disabled, since the board thread takes one job at a time.
class JobRunner : public QObject {
  Q_OBJECT

 public:
  // window: the form whose jobs these are; its Escape stops a job.
  explicit JobRunner(QWidget* window);
  ~JobRunner() override;

  // Controls disabled while any window's job runs, and given back their
  // state afterwards. afterJob runs after they are given back (a form that
  // derives a control's state from its inputs says so there).
  void setOperationControls(std::vector<QWidget*> controls, std::function<void()> afterJob = {});

  // what names the job for the close question ("An upload"); board is the
  // board it runs on. Runs work on the board thread and returns when it has
  // ended; rethrows what it threw. Only one job runs at a time: a handler
  // returns before its first step while anyBusy().
  void run(const QString& what, board::BoardIndex board, std::function<void(JobControl&)> work);

  bool busy() const { return state_ != nullptr; }
  // Whether a job of any window runs.
  static bool anyBusy();
  // Asks the running job to stop at its next safe point.
  void stop();

  // For a window's close request: true when it may close now. While a job
  // of this runner (or, with anyWindow, of any window) runs, asks whether to
  // stop it; on yes the job is stopped and the window closed once it has
  // ended.
  bool allowClose(bool anyWindow = false);

  // How long this window's jobs wait for a board another process holds
  // before their error box says so: a command-line read or another window's
  // job on the same board usually ends within the 30 s. A job keeps the
  // limit it began with.
  std::chrono::milliseconds boardWaitLimit() const { return boardWaitLimit_; }
  void setBoardWaitLimit(std::chrono::milliseconds limit) { boardWaitLimit_ = limit; }

 signals:
  void started();
  void progressed(const QString& text, int permille);
  void logged(const QString& line);
  void finished();

 private:
  friend struct detail::JobState;
  void drain();
  void beginJob();
  void endJob();
  // The bar's text and thousandths now; -1 thousandths for no figure.
  void showProgress();

  QWidget* window_;
  QShortcut* escape_ = nullptr;
  std::vector<QPointer<QWidget>> controls_;
  std::vector<bool> savedEnabled_;
  std::function<void()> afterJob_;
  std::shared_ptr<detail::JobState> state_;
  QEventLoop* loop_ = nullptr;
  QString what_;
  board::BoardIndex board_ = -1;
  bool closeAfterJob_ = false;
  std::chrono::milliseconds boardWaitLimit_{30'000};
  // Counts down a wait and the time left between the job's reports.
  QTimer* tick_ = nullptr;
};

// The job's phase and figures on a line of their own, and under it the bar
// and the Stop button; idle, the line and the bar are empty and Stop
// disabled (so it is no tab stop). The figures sit above the bar, not in it:
// in the main window's width they would not fit inside the bar.
class JobPanel : public QWidget {
  Q_OBJECT

 public:
  JobPanel(JobRunner& runner, QWidget* parent);

  QLabel* ProgressLabel;
  QProgressBar* ProgressBar;
  QPushButton* StopButton;
};

}  // namespace gui
