/*
 * Runs one board job at a time on the board thread while a nested event loop keeps the window
 * alive. JobRunner::run disables the operation controls of all runners, posts the work and loops
 * until the job has ended. The work speaks through JobControl, which writes into a JobState
 * guarded by its mutex and posts a drain to the window's thread. There drain() emits the log
 * lines, shows the progress, runs a requested window step and, once the job has ended, quits the
 * loop, in that order. JobPanel only listens to the runner's signals, and its Stop button raises
 * the flag the job polls.
 */
#include "gui/JobRunner.h"

#include <QEventLoop>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "flash/ProgressMeter.h"
#include "gui/BoardThread.h"
#include "gui/ErrorBox.h"
#include "platform/TextForms.h"

namespace gui {
namespace {

using Steady = std::chrono::steady_clock;

// The steady clock does not jump when the system time is set. Its zero point is arbitrary, so only
// differences between two readings mean anything.
double secondsNow() { return std::chrono::duration<double>(Steady::now().time_since_epoch()).count(); }

}  // namespace

namespace detail {

// What the board thread and the window share about one job. The board thread
// only adds; the window takes in drain().
struct JobState {
  board::StopFlag stop{false};
  std::mutex mutex;
  std::condition_variable changed;
  QPointer<JobRunner> runner;
  // True from the posting of a drain until that drain takes the lock. A burst of a thousand lines
  // in between therefore queues one call, not a thousand.
  bool drainPosted = false;
  std::vector<QString> lines;
  std::optional<JobProgress> progress;
  // Every report goes through the meter as it comes, so reports the window
  // never sees (a faster one replaced them) still count.
  flash::ProgressMeter meter;
  std::optional<JobProgress> shown;  // the last report, for the bar's text
  // Has a value only while the job waits for its board. It makes showProgress() count down instead
  // of showing the last report.
  std::optional<Steady::time_point> waitEnds;
  board::BoardIndex waitBoard = -1;
  // Set before the job is posted and never changed: read without the mutex.
  std::chrono::milliseconds boardWaitLimit{0};
  // Points at the argument of onWindow(), which stays valid because that call blocks until
  // windowStepDone is set.
  const std::function<void()>* windowStep = nullptr;
  bool windowStepDone = false;
  bool ended = false;
  std::exception_ptr error;

  // Called with the mutex held: makes sure the window drains soon.
  void wakeWindow() {
    // Wakes the waits that do not go through the event loop as well: run() after its loop has
    // ended, and the destructor. This has to come before the early return, since a posted drain
    // may not be delivered to either.
    changed.notify_all();
    if (drainPosted) return;
    drainPosted = true;
    QMetaObject::invokeMethod(
        runner.data(),
        [runner = runner] {
          // The call is queued, so it can arrive after the job has ended; drain() then finds no
          // state and returns.
          if (runner) runner->drain();
        },
        Qt::QueuedConnection);
  }
};

}  // namespace detail

namespace {

// Every living runner of the process, so that one job can disable the controls of all windows. The
// list has no lock: runners must be created, used and destroyed on the window's thread.
std::vector<JobRunner*>& runners() {
  static std::vector<JobRunner*> all;
  return all;
}

}  // namespace

// --- JobControl -------------------------------------------------------------

JobControl::JobControl(std::shared_ptr<detail::JobState> state) : state_(std::move(state)) {}

const board::StopFlag* JobControl::stopFlag() const { return &state_->stop; }

bool JobControl::stopRequested() const { return state_->stop.load(); }

void JobControl::log(const QString& line) {
  const std::lock_guard lock(state_->mutex);
  state_->lines.push_back(line);
  state_->wakeWindow();
}

void JobControl::progress(const JobProgress& progress) {
  const std::lock_guard lock(state_->mutex);
  state_->meter.report(progress.phase, progress.done, progress.total, secondsNow());
  // Any report ends a wait, so a job that gets its board and reports at once need not call
  // waited() first.
  state_->waitEnds.reset();
  state_->progress = progress;
  state_->wakeWindow();
}

void JobControl::expect(const QString& phase, int64_t units, double secondsPerUnit) {
  const std::lock_guard lock(state_->mutex);
  state_->meter.expect(phase, units, secondsPerUnit);
}

// Feeds the meter without waking the window. The new figures appear with the next report or at the
// latest with the one-second tick.
void JobControl::advance(const QString& phase, int64_t done, int64_t total) {
  const std::lock_guard lock(state_->mutex);
  state_->meter.report(phase, done, total, secondsNow());
}

void JobControl::phaseDone(const QString& phase) {
  const std::lock_guard lock(state_->mutex);
  state_->meter.complete(phase);
}

void JobControl::waitingForBoard(board::BoardIndex board, std::chrono::milliseconds limit) {
  const std::lock_guard lock(state_->mutex);
  state_->waitEnds = Steady::now() + limit;
  state_->waitBoard = board;
  // An empty report is enough to make drain() call showProgress(). As waitEnds is set, it is not
  // copied to shown, which keeps the text from before the wait.
  state_->progress = JobProgress{};  // wakes the bar
  state_->wakeWindow();
}

std::chrono::milliseconds JobControl::boardWaitLimit() const { return state_->boardWaitLimit; }

// Puts the text from before the wait back on the bar. Does nothing when a report has already ended
// the wait.
void JobControl::waited() {
  const std::lock_guard lock(state_->mutex);
  if (!state_->waitEnds) return;
  state_->waitEnds.reset();
  state_->progress = state_->shown.value_or(JobProgress{});
  state_->wakeWindow();
}

// Must be called from the board thread only: on the window's thread it would block the very drain
// it waits for. Lines logged before the step are emitted before it runs, because drain() takes
// them first.
void JobControl::onWindow(const std::function<void()>& step) {
  std::unique_lock lock(state_->mutex);
  state_->windowStep = &step;
  state_->windowStepDone = false;
  state_->wakeWindow();
  // The wait releases the mutex, which drain() needs to pick the step up and to mark it done.
  state_->changed.wait(lock, [this] { return state_->windowStepDone; });
  state_->windowStep = nullptr;
}

// --- JobRunner --------------------------------------------------------------

JobRunner::JobRunner(QWidget* window) : QObject(window), window_(window) {
  runners().push_back(this);
  // Escape belongs to the window's controls except while a job runs.
  escape_ = new QShortcut(QKeySequence(Qt::Key_Escape), window);
  escape_->setContext(Qt::WindowShortcut);
  escape_->setEnabled(false);
  connect(escape_, &QShortcut::activated, this, &JobRunner::stop);
  tick_ = new QTimer(this);
  // Between reports the seconds left still have to fall, so the text is built anew once a second.
  tick_->setInterval(1000);
  connect(tick_, &QTimer::timeout, this, &JobRunner::showProgress);
}

JobRunner::~JobRunner() {
  std::erase(runners(), this);
  // A window is not destroyed while its job runs (its close waits for the
  // job); should it be, the job still ends before what it refers to goes.
  if (state_) {
    state_->stop = true;
    std::unique_lock lock(state_->mutex);
    // The predicate runs again at each notification, so a step requested during this wait is
    // skipped too. Without that, the job would wait for a window that no longer drains, and this
    // wait would not end.
    state_->changed.wait(lock, [this] {
      if (state_->windowStep && !state_->windowStepDone) {
        state_->windowStepDone = true;  // the window is going: the step is skipped
        state_->changed.notify_all();
      }
      return state_->ended;
    });
  }
}

void JobRunner::setOperationControls(std::vector<QWidget*> controls, std::function<void()> afterJob) {
  controls_.assign(controls.begin(), controls.end());
  afterJob_ = std::move(afterJob);
  // Controls handed over while a job runs, as by a window opened meanwhile, are disabled at once.
  // Their state is remembered so that endJob() can give it back.
  if (anyBusy()) {
    savedEnabled_.clear();
    for (const auto& control : controls_) {
      savedEnabled_.push_back(control->isEnabled());
      control->setEnabled(false);
    }
  }
}

bool JobRunner::anyBusy() {
  return std::any_of(runners().begin(), runners().end(), [](const JobRunner* r) { return r->busy(); });
}

void JobRunner::stop() {
  // Only raises the flag. The job runs on until its work looks at the flag, and run() still waits
  // for that end.
  if (state_) state_->stop = true;
}

void JobRunner::beginJob() {
  // Asked before state_ is set, because this runner itself counts as busy from then on.
  const bool othersIdle = !anyBusy();
  state_ = std::make_shared<detail::JobState>();
  state_->runner = this;
  state_->boardWaitLimit = boardWaitLimit_;
  escape_->setEnabled(true);
  tick_->start();
  if (othersIdle) {
    for (JobRunner* runner : runners()) {
      runner->savedEnabled_.clear();
      for (const auto& control : runner->controls_) {
        // A control destroyed meanwhile is stored as false rather than left out, so that entry k
        // keeps belonging to control k.
        runner->savedEnabled_.push_back(control && control->isEnabled());
        if (control) control->setEnabled(false);
      }
    }
  }
  emit started();
}

void JobRunner::endJob() {
  // Comes first: busy() is read from state_, and anyBusy() below must no longer count this job.
  state_.reset();
  tick_->stop();
  escape_->setEnabled(false);
  if (!anyBusy()) {
    for (JobRunner* runner : runners()) {
      for (std::size_t k = 0; k < runner->controls_.size() && k < runner->savedEnabled_.size(); ++k) {
        if (runner->controls_[k]) runner->controls_[k]->setEnabled(runner->savedEnabled_[k]);
      }
      runner->savedEnabled_.clear();
      // After the states are given back, so what the form derives from its inputs overrides the
      // remembered state.
      if (runner->afterJob_) runner->afterJob_();
    }
  }
  emit finished();
  if (closeAfterJob_) {
    closeAfterJob_ = false;
    // Closing is left to the event loop, since run() is still using this object and may have an
    // error to rethrow.
    QTimer::singleShot(0, window_, &QWidget::close);
  }
}

void JobRunner::run(const QString& what, board::BoardIndex board, std::function<void(JobControl&)> work) {
  // Handlers return before their first step while a job runs (their
  // controls are disabled too); one that got here would go on as if its job
  // had run.
  if (anyBusy()) throw std::logic_error("JobRunner::run: a job is running already");
  what_ = what;
  board_ = board;
  beginJob();
  // A copy of its own: endJob() resets state_, and the lock and the error are still needed around
  // it.
  const std::shared_ptr<detail::JobState> state = state_;
  BoardThread::instance().post([state, work = std::move(work)] {
    JobControl control(state);
    std::exception_ptr error;
    try {
      work(control);
    } catch (...) {
      // An exception cannot cross threads by itself; it is carried over and rethrown by run() on
      // the window's thread.
      error = std::current_exception();
    }
    const std::lock_guard lock(state->mutex);
    state->error = error;
    // The end and its last wake-up happen under one hold of the mutex. A waiting destructor can
    // thus go on only after the drain has been posted to a runner that still exists.
    state->ended = true;
    state->wakeWindow();
  });

  QEventLoop loop;
  // Set before exec() so that even a job that ends at once can quit the loop: its drain is queued
  // and runs only inside exec().
  loop_ = &loop;
  loop.exec();
  loop_ = nullptr;
  // The loop also ends when the application quits; the job still ends first.
  for (;;) {
    drain();
    std::unique_lock lock(state->mutex);
    // A job can end with lines or a report not yet taken; another drain() takes them before the
    // job is closed.
    if (state->ended && state->lines.empty() && !state->progress) break;
    state->changed.wait(
        lock, [&] { return state->ended || (state->windowStep && !state->windowStepDone) || !state->lines.empty(); });
  }
  const std::exception_ptr error = state->error;
  endJob();
  // Last, so the handler that catches the error finds its controls enabled and no job running.
  if (error) std::rethrow_exception(error);
}

void JobRunner::drain() {
  const std::shared_ptr<detail::JobState> state = state_;
  if (!state) return;
  std::vector<QString> lines;
  bool progress = false;
  const std::function<void()>* step = nullptr;
  bool ended = false;
  {
    const std::lock_guard lock(state->mutex);
    // Cleared in the same hold of the mutex that takes the lines, so a line added right afterwards
    // posts a new drain and is not left lying.
    state->drainPosted = false;
    lines.swap(state->lines);
    progress = state->progress.has_value();
    // After a step is done its pointer stays set until the job's thread wakes; the flag keeps a
    // drain in that gap from running it twice.
    if (state->windowStep && !state->windowStepDone) step = state->windowStep;
    ended = state->ended;
  }
  // Signals and the step run without the mutex, so their receivers may take their time without
  // blocking the job's reports.
  for (const QString& line : lines) emit logged(line);
  if (progress) showProgress();
  if (step != nullptr) {
    (*step)();
    const std::lock_guard lock(state->mutex);
    state->windowStepDone = true;
    state->changed.notify_all();
  }
  if (ended && loop_ != nullptr) loop_->quit();
}

void JobRunner::showProgress() {
  const std::shared_ptr<detail::JobState> state = state_;
  if (!state) return;
  QString text;
  int permille = -1;
  {
    const std::lock_guard lock(state->mutex);
    if (state->progress && !state->waitEnds) state->shown = state->progress;
    state->progress.reset();
    if (state->waitEnds) {
      // Rounded up and not below zero: 12.3 s left reads "13 s left", and "0 s left" appears only
      // when the limit is reached.
      const auto left =
          std::chrono::ceil<std::chrono::seconds>(std::max(*state->waitEnds - Steady::now(), Steady::duration{}));
      text = "Waiting for board " + platform::decimalText(state->waitBoard) + " · " +
             platform::decimalText(left.count()) + " s left";
    } else if (state->shown && !state->shown->text.isEmpty()) {
      const JobProgress& p = *state->shown;
      const flash::ProgressMeter& meter = state->meter;
      text = p.text;
      if (meter.planned() || (p.figures && p.total > 0)) {
        permille = meter.permille();
        // Whole percent, cut off: 417 thousandths move the bar to 417 but read "41 %".
        text += " · " + platform::decimalText(permille / 10) + " %";
        if (const std::optional<double> left = meter.secondsLeft(secondsNow())) {
          text += " · " + platform::decimalText(static_cast<int64_t>(std::ceil(*left))) + " s left";
        }
      } else if (p.total > 0) {
        // Without figures the bar still moves, but the text stays as the job gave it.
        permille = meter.permille();
      }
    }
  }
  emit progressed(text, permille);
}

// On yes it still returns false: the window stays open now and is closed later by a new close
// request, which finds no job and gets true.
bool JobRunner::allowClose(bool anyWindow) {
  JobRunner* running = busy() ? this : nullptr;
  if (running == nullptr && anyWindow) {
    for (JobRunner* runner : runners()) {
      if (runner->busy()) running = runner;
    }
  }
  if (running == nullptr) return true;
  if (running->closeAfterJob_) return false;  // asked already; closes when the job ends
  const QString question =
      running->what_ + " is running on board " + platform::decimalText(running->board_) + ". Stop it and close?";
  if (!gui::askYesNo(question)) return false;
  running->stop();
  // The window that was asked closes once that job has ended.
  if (running == this) {
    closeAfterJob_ = true;
  } else {
    QPointer<QWidget> window = window_;
    // Connected for one end only, so a later job of that runner does not close this window. The
    // pointer covers a window that is gone before the posted close runs.
    connect(
        running, &JobRunner::finished, window_,
        [window] {
          if (window) QTimer::singleShot(0, window, &QWidget::close);
        },
        Qt::SingleShotConnection);
  }
  return false;
}

// --- JobPanel ---------------------------------------------------------------

JobPanel::JobPanel(JobRunner& runner, QWidget* parent)
    : QWidget(parent),
      ProgressLabel(new QLabel(this)),
      ProgressBar(new QProgressBar(this)),
      StopButton(new QPushButton(QStringLiteral("Stop"), this)) {
  setObjectName(QStringLiteral("JobPanel"));
  ProgressLabel->setObjectName(QStringLiteral("ProgressLabel"));
  ProgressBar->setObjectName(QStringLiteral("ProgressBar"));
  StopButton->setObjectName(QStringLiteral("StopButton"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 4, 8, 0);
  layout->setSpacing(2);
  layout->addWidget(ProgressLabel);
  auto* row = new QHBoxLayout;
  row->addWidget(ProgressBar, 1);
  row->addWidget(StopButton);
  layout->addLayout(row);
  // A long line is cut at the window's edge rather than widening the window.
  ProgressLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  ProgressBar->setFocusPolicy(Qt::NoFocus);
  // The range matches the thousandths that progressed() carries, so values go in unscaled.
  ProgressBar->setRange(0, 1000);
  ProgressBar->setValue(0);
  ProgressBar->setTextVisible(false);
  ProgressBar->setFormat(QString());
  StopButton->setEnabled(false);

  connect(StopButton, &QPushButton::clicked, &runner, &JobRunner::stop);
  connect(&runner, &JobRunner::started, this, [this] {
    ProgressBar->setRange(0, 1000);
    ProgressBar->setValue(0);
    ProgressBar->setFormat(QString());
    ProgressLabel->clear();
    StopButton->setEnabled(true);
  });
  connect(&runner, &JobRunner::progressed, this, [this](const QString& text, int permille) {
    // No figure, as during a wait for the board, shows as an empty bar.
    if (permille < 0) {
      ProgressBar->setValue(0);
    } else {
      ProgressBar->setValue(permille);
    }
    ProgressBar->setFormat(text);
    ProgressLabel->setText(text);
  });
  connect(&runner, &JobRunner::finished, this, [this] {
    StopButton->setEnabled(false);
    ProgressBar->setValue(0);
    ProgressBar->setFormat(QString());
    ProgressLabel->clear();
  });
}

}  // namespace gui
