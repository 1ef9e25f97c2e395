/*
 * Drives a production job over the boards of a library and shows each board as a table row.
 * Opening a job lists the boards and offers to resolve ledger entries left open; Start and Retry
 * then pick rows and run one cycle on them. Board work runs on the board thread with its own copy
 * of the job, and results come back as calls queued to the window, so rows, counters and buttons
 * change on the window's thread. The flags running_ and listing_ decide which actions are
 * accepted, and a shared stop flag and work count let the window stop that work and outlive it.
 */
#include "gui/StationForm.h"

#include <QCloseEvent>
#include <QColor>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "board/Ticks.h"
#include "flash/BoardChoice.h"
#include "flash/BoardLock.h"
#include "flash/BoardSession.h"
#include "flash/SerialLedger.h"
#include "flash/WriteEngine.h"
#include "gui/BoardThread.h"
#include "gui/ErrorBox.h"
#include "gui/FileDialogs.h"
#include "gui/JobRunner.h"
#include "gui/LogView.h"
#include "gui/StationJobDialog.h"
#include "gui/WindowSession.h"
#include "gui/WindowSettings.h"
#include "platform/Clock.h"
#include "platform/TextForms.h"

namespace gui {

namespace {

// Window geometry is read under this key in the constructor and written under it in closeEvent;
// changing the key forgets the remembered geometry.
constexpr const char* GeometryKey = "station/geometry";

// The order must match the header labels given to BoardTable. ColumnCount is the table's width, so
// a new column goes before it and needs a label too.
enum Column { SlotColumn, NameColumn, DeviceColumn, SerialColumn, StatusColumn, TimeColumn, ColumnCount };

// A failed board's row until it passes.
const QColor FailedRowColor(255, 205, 205);

using Clock = std::chrono::steady_clock;

// One decimal, so 12.34 seconds read "12.3 s"; used for the cycle counters, the time column and
// the log alike.
QString secondsText(double seconds) { return QString::number(seconds, 'f', 1) + " s"; }

QString slotText(board::BoardIndex index) { return "slot " + platform::decimalText(index); }

}  // namespace

// What the window and its board-thread work share: the stop flag, and how
// many pieces of work are still on the board thread, so the window is not
// destroyed under them.
struct StationForm::Shared {
  // Set by StopClick and the destructor, read by the work on the board thread. Each cycle and each
  // resolving of the ledger clears it before it is posted.
  board::StopFlag stop{false};
  std::mutex mutex;
  std::condition_variable idle;
  // Guarded by mutex. It is a count rather than a flag because openJob starts a listing and may
  // add the resolving of reservations before that listing is done.
  int inFlight = 0;

  // Called on the window's thread before the work is posted. Counting from inside the work would
  // let the destructor see zero while the work still sat in the queue.
  void begin() {
    std::lock_guard lock(mutex);
    ++inFlight;
  }
  // Must be the last step of a piece of work, after its final post to the window: once the count
  // is zero the form may be destroyed.
  void end() {
    std::lock_guard lock(mutex);
    --inFlight;
    idle.notify_all();
  }
  void waitIdle() {
    std::unique_lock lock(mutex);
    // The condition is tested before the first wait too, so this returns at once when nothing is
    // in flight, and a spurious wake-up goes back to waiting.
    idle.wait(lock, [this] { return inFlight == 0; });
  }
};

// The cycle's events, told on the board thread, posted to the window. A
// board's progress comes faster than a window paints: the latest of each
// board waits for one queued call, so the board loop never waits on the
// window and the window never falls behind.
class StationEvents : public flash::CycleEvents, public std::enable_shared_from_this<StationEvents> {
 public:
  explicit StationEvents(StationForm* form) : form_(form) {}

  // Keeps the newest event of each board and queues a call only if none is waiting. If board 2
  // reports three times and board 0 once before the window gets to run, one call delivers two
  // events: the last of board 2 and the one of board 0.
  void progress(const flash::ProgressEvent& event) override {
    std::lock_guard lock(mutex_);
    latest_[event.board] = event;
    if (progressPosted_) return;
    progressPosted_ = true;
    // The queued call may run after the cycle let go of these events.
    post([self = shared_from_this()](StationForm& form) {
      std::map<board::BoardIndex, flash::ProgressEvent> events;
      {
        // The map is taken and the flag cleared under one lock, so an event arriving afterwards
        // finds the flag down and queues a new call. The rows are then painted without the lock,
        // and the board thread is not held up by it.
        std::lock_guard lock(self->mutex_);
        events.swap(self->latest_);
        self->progressPosted_ = false;
      }
      for (const auto& [board, e] : events) form.onProgress(e);
    });
  }
  void log(board::BoardIndex board, const QString& text) override {
    // A negative board index marks a line that belongs to no single board, and it goes out without
    // the slot prefix.
    const QString line = board < 0 ? text : slotText(board) + ": " + text;
    post([line](StationForm& form) { form.log(line); });
  }
  void serial(board::BoardIndex board, uint64_t number, bool kept) override {
    post([=](StationForm& form) { form.onSerial(board, number, kept); });
  }
  // The result is copied into the queued call, since the cycle carries on and may drop its own
  // before the window reads it.
  void boardEnded(const flash::BoardJobResult& result) override {
    post([result](StationForm& form) { form.onBoardEnded(result); });
  }

  // Posts a step to the window; the form outlives every post (it waits for
  // the board thread's work before it goes).
  void post(std::function<void(StationForm&)> step) {
    const Clock::time_point posted = Clock::now();
    // The queued call captures the form's pointer rather than this object, which may be gone by
    // the time the call runs. Qt drops calls still queued for a form once that form is destroyed.
    StationForm* form = form_;
    QMetaObject::invokeMethod(
        form,
        [form, step = std::move(step), posted] {
          // Measures how long the step waited in the window's event queue, from the post on the
          // sending thread to its start here.
          if (form->latencyProbe_) form->latencyProbe_(Clock::now() - posted);
          step(*form);
        },
        Qt::QueuedConnection);
  }

 private:
  StationForm* form_;
  std::mutex mutex_;
  std::map<board::BoardIndex, flash::ProgressEvent> latest_;
  bool progressPosted_ = false;
};

StationForm::StationForm(board::Board& board, QString libraryPath, bool operatorMode, QWidget* parent)
    : QWidget(parent),
      board_(board),
      libraryPath_(std::move(libraryPath)),
      operatorMode_(operatorMode),
      shared_(std::make_shared<Shared>()) {
  // The controls must exist first: log, showCounters and updateButtons all write to them. With no
  // job yet the counters show dashes and Job is the one button enabled.
  buildLayout();
  recovery_ = new JobRunner(this);
  connect(recovery_, &JobRunner::logged, this, [this](const QString& line) { log(line); });
  const QByteArray geometry = windowSettings()->value(GeometryKey).toByteArray();
  // Replaces the default size set at the end of buildLayout; without a stored geometry that
  // default stands.
  if (!geometry.isEmpty()) restoreGeometry(geometry);
  showCounters();
  updateButtons();
}

// The stop flag goes up first so that a running cycle ends at its next safe point instead of being
// waited out in full. Blocking the window's thread here cannot deadlock with the posts, because
// they only queue calls and do not wait for them.
StationForm::~StationForm() {
  shared_->stop.store(true);
  shared_->waitIdle();
}

void StationForm::buildLayout() {
  setWindowTitle(QStringLiteral("Vorlin Flash Station"));
  auto* top = new QVBoxLayout(this);

  auto* jobRow = new QHBoxLayout;
  JobLabel = new QLabel(QStringLiteral("No job open."), this);
  JobLabel->setObjectName("JobLabel");
  JobLabel->setWordWrap(true);
  JobLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
  jobRow->addWidget(JobLabel, 1);
  JobButton = new QPushButton(QStringLiteral("Job…"), this);
  JobButton->setObjectName("JobButton");
  JobButton->setAutoDefault(false);
  // An operator cannot change the job; JobClick tests the same flag, so the rule does not rest on
  // the hidden button alone.
  JobButton->setVisible(!operatorMode_);
  jobRow->addWidget(JobButton);
  top->addLayout(jobRow);

  BoardTable = new QTableWidget(0, ColumnCount, this);
  BoardTable->setObjectName("BoardTable");
  BoardTable->setHorizontalHeaderLabels({"Slot", "Board", "Device ID", "Serial", "Status", "Cycle time"});
  BoardTable->verticalHeader()->setVisible(false);
  // Rows are shown, never chosen: a cycle takes every ready board.
  BoardTable->setSelectionMode(QAbstractItemView::NoSelection);
  BoardTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
  BoardTable->setFocusPolicy(Qt::NoFocus);
  BoardTable->setWordWrap(false);
  BoardTable->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  BoardTable->horizontalHeader()->setSectionResizeMode(StatusColumn, QHeaderView::Stretch);
  top->addWidget(BoardTable, 3);

  auto* counters = new QGridLayout;
  // Places a caption in row 0 and its bold value in row 1 of the same grid column. The object name
  // is the handle by which the value label can be found from outside.
  const auto counter = [&](int column, const QString& name, const char* objectName) {
    auto* label = new QLabel(name, this);
    auto* value = new QLabel(QStringLiteral("–"), this);
    value->setObjectName(objectName);
    QFont bold = value->font();
    bold.setBold(true);
    value->setFont(bold);
    counters->addWidget(label, 0, column);
    counters->addWidget(value, 1, column);
    return value;
  };
  PassedValue = counter(0, "Passed", "PassedValue");
  FailedValue = counter(1, "Failed", "FailedValue");
  TotalValue = counter(2, "Total", "TotalValue");
  YieldValue = counter(3, "Yield", "YieldValue");
  LastCycleValue = counter(4, "Last cycle", "LastCycleValue");
  MeanCycleValue = counter(5, "Mean cycle", "MeanCycleValue");
  top->addLayout(counters);

  auto* buttons = new QHBoxLayout;
  StartButton = new QPushButton(QStringLiteral("Start (F5)"), this);
  StartButton->setObjectName("StartButton");
  RetryButton = new QPushButton(QStringLiteral("Retry failed (F6)"), this);
  RetryButton->setObjectName("RetryButton");
  StopButton = new QPushButton(QStringLiteral("Stop (Esc)"), this);
  StopButton->setObjectName("StopButton");
  for (QPushButton* b : {StartButton, RetryButton, StopButton}) {
    // Enter never starts anything: only the keys and the buttons do.
    b->setAutoDefault(false);
    buttons->addWidget(b);
  }
  buttons->addStretch(1);
  top->addLayout(buttons);

  LogMemo = new QPlainTextEdit(this);
  LogMemo->setObjectName("LogMemo");
  LogMemo->setReadOnly(true);
  // Zero means no limit in Qt, so the log keeps its lines for as long as the window lives.
  LogMemo->setMaximumBlockCount(0);
  top->addWidget(LogMemo, 2);

  connect(StartButton, &QPushButton::clicked, this, [this] { guarded([this] { StartClick(); }); });
  connect(RetryButton, &QPushButton::clicked, this, [this] { guarded([this] { RetryClick(); }); });
  connect(StopButton, &QPushButton::clicked, this, [this] { StopClick(); });
  connect(JobButton, &QPushButton::clicked, this, [this] { guarded([this] { JobClick(); }); });
  auto* f5 = new QShortcut(QKeySequence(Qt::Key_F5), this);
  connect(f5, &QShortcut::activated, this, [this] {
    // The shortcut belongs to the window, not to the button, and fires even while the button is
    // disabled; the button's state is therefore asked here.
    if (StartButton->isEnabled()) guarded([this] { StartClick(); });
  });
  auto* f6 = new QShortcut(QKeySequence(Qt::Key_F6), this);
  connect(f6, &QShortcut::activated, this, [this] {
    if (RetryButton->isEnabled()) guarded([this] { RetryClick(); });
  });
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  // Needs no test of the button: StopClick returns at once when nothing is running.
  connect(escape, &QShortcut::activated, this, [this] { StopClick(); });

  setTabOrder(StartButton, RetryButton);
  setTabOrder(RetryButton, StopButton);
  setTabOrder(StopButton, JobButton);
  resize(860, 560);
}

void StationForm::log(const QString& line) { appendLogLine(LogMemo, line); }

// --- the job -----------------------------------------------------------------

bool StationForm::openJob(const QString& path) {
  // Refused while work is under way, because that work's results would land in the rows of a
  // different job.
  if (running_ || listing_) return false;
  try {
    // Loaded into a local first: if the file cannot be read or is not valid, the exception leaves
    // the job that was open before in place, with its rows and label.
    flash::JobFile job = flash::loadJobFile(path);
    job_ = std::move(job);
  } catch (...) {
    showCurrentException();
    return false;
  }
  const flash::JobFile& job = *job_;
  // File names only: the paths are in the tooltip, where a long folder
  // does not push the job's name out of sight.
  QString text = "Job: <b>" + job.name.toHtmlEscaped() + "</b> — " + QFileInfo(job.path).fileName().toHtmlEscaped();
  QString tip = "Job file: " + job.path;
  if (job.serial) {
    const flash::SerialRule& s = *job.serial;
    // The label shows this text as HTML, hence the escaping of every name taken from the job file.
    text += "<br>Serial numbers " + QString::number(s.first) + "…" + QString::number(s.last) + " at 0x" +
            platform::hexText(s.address, 5) + " (" + QString::number(s.bytes) + " bytes, " +
            flash::serialFormatName(s.format) + "), ledger " + QFileInfo(s.ledger).fileName().toHtmlEscaped();
    tip += "\nLedger: " + s.ledger;
  }
  JobLabel->setText(text);
  JobLabel->setToolTip(tip);
  log("Opened job " + job.name + " (" + job.path + ").");
  // onListed carries old rows over by slot number, so results of the previous job would reappear
  // under the new one if they were not dropped here.
  rows_.clear();
  showRows();
  showCounters();
  // Only posts the listing and returns; the rows fill in when onListed runs. The question about
  // open reservations can therefore come up while the table is still empty.
  refreshBoards();
  offerResolve();
  return true;
}

// Reads the figures from the ledger each time instead of counting in the window, so they cover
// what the ledger holds and not just the cycles run since the start. A job without serial numbers
// has no ledger and shows dashes.
void StationForm::showCounters() {
  const auto none = [this] {
    for (QLabel* l : {PassedValue, FailedValue, TotalValue, YieldValue, LastCycleValue, MeanCycleValue}) {
      l->setText(QStringLiteral("–"));
    }
  };
  if (!job_ || !job_->serial) {
    none();
    return;
  }
  flash::LedgerCounters c;
  try {
    const flash::SerialLedger ledger(job_->serial->ledger);
    c = ledger.counters();
  } catch (const std::exception& e) {
    // An unreadable ledger costs only the display: dashes and a log line, no error box, since this
    // also runs at the end of each cycle.
    none();
    log("The counters cannot be read: " + QString::fromUtf8(e.what()));
    return;
  }
  PassedValue->setText(QString::number(c.passed));
  FailedValue->setText(QString::number(c.failed));
  TotalValue->setText(QString::number(c.total()));
  // The yield is a fraction, so 0.75 shows as "75.0 %". With no boards counted there is nothing to
  // divide, and a dash stands instead of a misleading 0 %.
  YieldValue->setText(c.total() == 0 ? QStringLiteral("–") : QString::number(100.0 * c.yield(), 'f', 1) + " %");
  LastCycleValue->setText(c.cycles == 0 ? QStringLiteral("–") : secondsText(c.lastCycleSeconds));
  MeanCycleValue->setText(c.cycles == 0 ? QStringLiteral("–") : secondsText(c.meanCycleSeconds));
}

// Asks the ledger for reservations without an outcome and, if the user agrees, has the boards read
// to settle them. Saying no changes nothing in the ledger, and the same question returns the next
// time the job is opened.
void StationForm::offerResolve() {
  if (!job_ || !job_->serial) return;
  std::vector<flash::Reservation> open;
  try {
    open = flash::SerialLedger(job_->serial->ledger).unresolved();
  } catch (...) {
    showCurrentException();
    return;
  }
  if (open.empty()) return;
  QStringList names;
  for (const flash::Reservation& r : open) {
    names << "serial " + QString::number(r.number) + " on " + slotText(r.board.index) + " (cycle " +
                 QString::number(r.cycle) + ")";
  }
  const QString what = "The ledger has " + QString::number(open.size()) +
                       (open.size() == 1 ? " reservation" : " reservations") +
                       " left without an outcome: " + names.join(", ") + ".";
  log(what);
  if (!askYesNo(what + " Resolve them now by reading their boards?")) {
    log("Nothing starts while a reservation is left; open the job again to resolve it.");
    return;
  }
  // Resolving counts as running, just like a cycle: Start, Retry and Job are disabled, Stop works
  // through the shared flag, and closing the window asks first.
  running_ = true;
  shared_->stop.store(false);
  updateButtons();
  auto events = std::make_shared<StationEvents>(this);
  // The work gets copies of the job and the library path, because the window's own members belong
  // to the window's thread and may change while the board thread is busy.
  const flash::JobFile job = *job_;
  board::Board* board = &board_;
  const QString library = libraryPath_;
  std::shared_ptr<Shared> shared = shared_;
  shared->begin();
  BoardThread::instance().post([=] {
    int committed = 0;
    int voided = 0;
    QString failure;
    try {
      flash::JobContext context{
          .clock = platform::clock(), .library = board, .libraryPath = library, .holder = StationHolder};
      // Each resolution is told as a log line of its board.
      for (const flash::Resolution& r : flash::resolveLedger(context, job, *events, shared->stop)) {
        ++(r.committed ? committed : voided);
      }
    } catch (const std::exception& e) {
      failure = QString::fromUtf8(e.what());
    }
    // The counts are made from what resolveLedger returns, so if it throws, the line reads 0
    // committed and 0 void and the error box gives the reason.
    events->post([committed, voided, failure](StationForm& form) {
      form.log("Reservations resolved: " + QString::number(committed) + " committed, " + QString::number(voided) +
               " void.");
      form.running_ = false;
      form.showCounters();
      form.updateButtons();
      if (!failure.isEmpty()) showError("The reservations could not be resolved: " + failure);
      emit form.cycleEnded();
      // A zero timer closes the window from the event loop, after this step has returned, rather
      // than in the middle of it.
      if (form.closeAfterCycle_) QTimer::singleShot(0, &form, &QWidget::close);
    });
    shared->end();
  });
}

void StationForm::JobClick() {
  if (operatorMode_ || running_) return;
  StationJobDialog dialog(job_, this);
  if (dialog.exec() != QDialog::Accepted) return;
  openJob(dialog.savedPath());
}

// --- the boards --------------------------------------------------------------

void StationForm::refreshBoards() {
  // Posts a reading of the boards to the board thread; onListed takes the answer and clears
  // listing_. Until then Start, Retry and Job stay disabled, and a second call returns here.
  if (!job_ || running_ || listing_) return;
  listing_ = true;
  updateButtons();
  // A job runs on every board the library lists.
  const std::optional<flash::BoardChoice> choice = job_->request.boards;
  board::Board* board = &board_;
  auto events = std::make_shared<StationEvents>(this);
  std::shared_ptr<Shared> shared = shared_;
  shared->begin();
  BoardThread::instance().post([=] {
    std::vector<flash::BoardInfo> boards;
    std::vector<QString> inUse;
    QString error;
    try {
      const int32_t highest = board->getHighestBoardIndex();
      // A board choice stored in the job is used when there is one; without it, every board up to
      // the library's highest index is taken.
      const flash::ResolvedBoards resolved =
          flash::resolveBoards(choice.value_or(flash::BoardChoice{flash::BoardChoice::Kind::All, {}}), highest);
      for (int64_t index : resolved.indices) {
        const flash::BoardInfo info = flash::boardInfo(*board, static_cast<board::BoardIndex>(index));
        boards.push_back(info);
        // Who holds the board, if anyone: its lock taken and let go at once.
        flash::BoardLock::Holder holder;
        // The lock lives only until the end of this loop pass, so looking does not keep the board
        // from others. The device ID takes part in the lock's path only if it could be read.
        const auto lock = flash::BoardLock::tryTake(
            flash::boardLockPath(info.index, info.deviceIdError == 0 ? std::optional(info.deviceId) : std::nullopt),
            StationHolder, &holder);
        inUse.push_back(lock ? QString() : flash::inUseText(holder));
      }
      for (int64_t index : resolved.missing) {
        flash::BoardInfo info;
        info.index = static_cast<board::BoardIndex>(index);
        // Nonzero errors make showRow print dashes for the name and the device ID of a board that
        // is not there.
        info.nameError = 1;
        info.deviceIdError = 1;
        boards.push_back(info);
        inUse.push_back(QStringLiteral("missing"));
      }
    } catch (const std::exception& e) {
      error = QString::fromUtf8(e.what());
    }
    events->post([boards, inUse, error](StationForm& form) { form.onListed(boards, inUse, error); });
    shared->end();
  });
}

void StationForm::onListed(const std::vector<flash::BoardInfo>& boards, const std::vector<QString>& inUse,
                           const QString& error) {
  listing_ = false;
  std::vector<StationRow> rows;
  for (std::size_t k = 0; k < boards.size(); ++k) {
    StationRow row;
    row.info = boards[k];
    // A row keeps what its board's last cycle left (red until it passes).
    if (const StationRow* old = rowOf(row.info.index)) {
      // The old row brings its state, serial, time and colour, and only the board's data is
      // replaced with the fresh reading. The pointer into rows_ holds because rows_ is not
      // replaced until all new rows are built.
      row = *old;
      row.info = boards[k];
    }
    // An empty text means the board is free, this word means it is absent, and anything else says
    // who holds it. A free board leaves InUse or Missing for Ready, while a row that was Failed
    // stays Failed and can still be retried.
    if (inUse[k] == QLatin1String("missing")) {
      row.state = StationRow::State::Missing;
      row.status = QStringLiteral("not present");
    } else if (!inUse[k].isEmpty()) {
      row.state = StationRow::State::InUse;
      row.status = inUse[k];
    } else if (row.state == StationRow::State::InUse || row.state == StationRow::State::Missing) {
      row.state = StationRow::State::Ready;
      row.status = QStringLiteral("ready");
    } else if (row.status.isEmpty()) {
      row.status = QStringLiteral("ready");
    }
    rows.push_back(row);
  }
  // Missing boards were added behind the present ones: with 0 and 2 present and 1 missing, the
  // order 0, 2, 1 becomes 0, 1, 2.
  std::sort(rows.begin(), rows.end(),
            [](const StationRow& a, const StationRow& b) { return a.info.index < b.info.index; });
  rows_ = std::move(rows);
  showRows();
  updateButtons();
  if (!error.isEmpty()) showError("The boards cannot be listed: " + error);
  emit boardsListed();
}

// Gives a pointer into rows_, or null for a board not listed. It is valid only until rows_ is
// replaced or reordered. Its distance from the start of rows_ is also the table row, since table
// and vector share one order.
StationRow* StationForm::rowOf(board::BoardIndex index) {
  for (StationRow& row : rows_) {
    if (row.info.index == index) return &row;
  }
  return nullptr;
}

void StationForm::showRows() {
  BoardTable->setRowCount(static_cast<int>(rows_.size()));
  for (std::size_t k = 0; k < rows_.size(); ++k) showRow(k);
}

void StationForm::showRow(std::size_t k) {
  const StationRow& row = rows_[k];
  const int r = static_cast<int>(k);
  const auto set = [&](int column, const QString& text) {
    QTableWidgetItem* item = BoardTable->item(r, column);
    // Cells are created on first use and reused afterwards; the table owns them once they are set.
    if (item == nullptr) {
      item = new QTableWidgetItem;
      BoardTable->setItem(r, column, item);
    }
    item->setText(text);
    // Status texts can be longer than the column and do not wrap, so the full message is repeated
    // in the tooltip.
    item->setToolTip(column == StatusColumn ? text : QString());
    item->setBackground(row.red ? QBrush(FailedRowColor) : QBrush());
  };
  set(SlotColumn, platform::decimalText(row.info.index));
  set(NameColumn, row.info.nameError == 0 ? row.info.name : QStringLiteral("–"));
  set(DeviceColumn, row.info.deviceIdError == 0 ? flash::deviceIdText(row.info.deviceId) : QStringLiteral("–"));
  set(SerialColumn,
      row.serial ? QString::number(*row.serial) + (row.serialVoid ? QStringLiteral(" (void)") : QString()) : QString());
  set(StatusColumn, row.status);
  set(TimeColumn, row.seconds ? secondsText(*row.seconds) : QString());
}

void StationForm::updateButtons() {
  bool anyReady = false;
  bool anyFailed = false;
  for (const StationRow& row : rows_) {
    // Passed, failed and stopped boards count as ready too: Start runs them again along with the
    // fresh ones.
    anyReady = anyReady || row.state == StationRow::State::Ready || row.state == StationRow::State::Passed ||
               row.state == StationRow::State::Failed || row.state == StationRow::State::Stopped;
    anyFailed = anyFailed || row.state == StationRow::State::Failed;
  }
  const bool idle = !running_ && !listing_ && job_.has_value();
  StartButton->setEnabled(idle && anyReady);
  RetryButton->setEnabled(idle && anyFailed);
  StopButton->setEnabled(running_);
  JobButton->setEnabled(!running_ && !listing_);
}

// --- a cycle -----------------------------------------------------------------

void StationForm::StartClick() {
  if (!job_ || running_ || listing_) return;
  std::vector<board::BoardIndex> boards;
  for (const StationRow& row : rows_) {
    if (row.state != StationRow::State::InUse && row.state != StationRow::State::Missing) {
      boards.push_back(row.info.index);
    }
  }
  // Boards in use are named in the log so that their absence from the cycle is explained; missing
  // ones already say so in their row.
  for (const StationRow& row : rows_) {
    if (row.state == StationRow::State::InUse) log(slotText(row.info.index) + " skipped: " + row.status + ".");
  }
  if (boards.empty()) {
    showError(QStringLiteral("No board is ready for a cycle."));
    return;
  }
  runCycleOn(boards);
}

void StationForm::RetryClick() {
  if (!job_ || running_ || listing_) return;
  std::vector<board::BoardIndex> boards;
  // Only failed boards are retried. A board that was stopped, or found in use during the cycle,
  // waits for the next Start.
  for (const StationRow& row : rows_) {
    if (row.state == StationRow::State::Failed) boards.push_back(row.info.index);
  }
  if (boards.empty()) return;
  if (!recoverFailed(boards)) return;
  runCycleOn(boards);
}

// Looks for a pending journal on each board and offers its recovery. One board left unrecovered
// returns false, and then RetryClick starts no cycle at all, not even on the other boards.
bool StationForm::recoverFailed(const std::vector<board::BoardIndex>& boards) {
  for (board::BoardIndex index : boards) {
    const StationRow* row = rowOf(index);
    const std::optional<uint32_t> id =
        row != nullptr && row->info.deviceIdError == 0 ? std::optional(row->info.deviceId) : std::nullopt;
    if (flash::findBoardJournals(index, id, false).named().empty()) continue;
    // Its write was cut off inside a sector: put back first, with the
    // core's checks, as the main window does after its refusal.
    const QString delay = QString::fromStdString(job_->request.delay);
    offerRecovery(*recovery_, board_, index, board::delayTicks(delay, platform::clock().counterFrequency()), delay,
                  [this](const QString& line) { log(line); });
    // The journals are looked up again instead of trusting an answer from the recovery: whether
    // the user declined or it failed, a journal still there blocks the retry.
    if (!flash::findBoardJournals(index, id, false).named().empty()) {
      log(slotText(index) + " still has a pending journal: the retry waits for its recovery.");
      return false;
    }
  }
  return true;
}

void StationForm::runCycleOn(const std::vector<board::BoardIndex>& boards) {
  running_ = true;
  // A stop left from the previous cycle would otherwise end this one at its start.
  shared_->stop.store(false);
  // Taken before any row is marked Running. onCycleEnded goes back to this copy when the cycle is
  // refused or gives no result for a row.
  rowsBefore_ = rows_;
  for (board::BoardIndex index : boards) {
    if (StationRow* row = rowOf(index)) {
      row->state = StationRow::State::Running;
      row->status = QStringLiteral("waiting");
      row->seconds.reset();
      // A failed board's number stays void in its row until it gets another.
      if (!row->red) row->serial.reset();
    }
  }
  showRows();
  updateButtons();
  log("Cycle on " + QString::number(boards.size()) + (boards.size() == 1 ? " board" : " boards") + " started.");

  // Names exactly the slots picked by Start or Retry, so the cycle does not fall back on the job's
  // own choice of boards.
  flash::BoardChoice choice{flash::BoardChoice::Kind::List, {}};
  for (board::BoardIndex index : boards) choice.indices.push_back(index);
  auto events = std::make_shared<StationEvents>(this);
  const flash::JobFile job = *job_;
  board::Board* board = &board_;
  const QString library = libraryPath_;
  std::shared_ptr<Shared> shared = shared_;
  shared->begin();
  BoardThread::instance().post([=] {
    flash::CycleResult result;
    try {
      flash::JobContext context{
          .clock = platform::clock(), .library = board, .libraryPath = library, .holder = StationHolder};
      result = flash::runCycle(context, job, choice, *events, shared->stop);
    } catch (const std::exception& e) {
      // runCycle words what a cycle can meet; anything else still reaches
      // the operator.
      result.error = flash::ErrorKind::Internal;
      result.message = QString::fromUtf8(e.what());
    }
    // Posted before end() is called: the form must still exist when the call is queued, and the
    // count is what keeps it alive.
    events->post([result](StationForm& form) { form.onCycleEnded(result); });
    shared->end();
  });
}

// Only raises the flag. running_ stays true until the work reports its end, so a stopped cycle
// still blocks a new Start while its boards reach their safe points.
void StationForm::StopClick() {
  if (!running_) return;
  shared_->stop.store(true);
  log(QStringLiteral("Stop: every board stops at its next safe point."));
}

void StationForm::onProgress(const flash::ProgressEvent& event) {
  StationRow* row = rowOf(event.board);
  // Progress is taken only for a row still running, so an event cannot overwrite the final status
  // of a board that has ended.
  if (row == nullptr || row->state != StationRow::State::Running) return;
  QString text = flash::phaseWord(event.phase);
  // With 512 of 2048 done the row reads "25 %" after the phase word. A total of zero shows the
  // word alone and avoids the division.
  if (event.total > 0) text += ' ' + QString::number(event.done * 100 / event.total) + " %";
  if (text == row->status) return;
  row->status = text;
  showRow(static_cast<std::size_t>(row - rows_.data()));
}

void StationForm::onSerial(board::BoardIndex board, uint64_t number, bool kept) {
  StationRow* row = rowOf(board);
  if (row == nullptr) return;
  // The number is shown as soon as it is assigned, before its outcome is known; onCycleEnded marks
  // it void if it was not committed.
  row->serial = number;
  row->serialVoid = false;
  log(slotText(board) + (kept ? ": keeps serial " : ": serial ") + QString::number(number) + ".");
  showRow(static_cast<std::size_t>(row - rows_.data()));
}

// Runs when the board ends and again from onCycleEnded with the cycle's result; it only assigns,
// so repeating it does no harm. Only a pass clears the red and only a failure sets it: a red board
// stopped during its retry stays red.
void StationForm::onBoardEnded(const flash::BoardJobResult& result) {
  StationRow* row = rowOf(result.info.index);
  if (row == nullptr) return;
  row->seconds = result.seconds;
  if (result.done()) {
    row->state = StationRow::State::Passed;
    row->status = QStringLiteral("PASS");
    // Tested before the general failure: a board held by someone else was not found bad, so it is
    // shown as in use and not painted red.
    row->red = false;
  } else if (result.error == flash::ErrorKind::Busy) {
    row->state = StationRow::State::InUse;
    row->status = result.message;
  } else if (result.kind == flash::ResultKind::Stopped) {
    row->state = StationRow::State::Stopped;
    row->status = "stopped: " + result.message;
  } else {
    row->state = StationRow::State::Failed;
    row->status = "FAIL: " + result.message;
    row->red = true;
  }
  showRow(static_cast<std::size_t>(row - rows_.data()));
}

void StationForm::onCycleEnded(const flash::CycleResult& result) {
  running_ = false;
  // Cycle number 0 without board results marks a refusal. The Running marks set by runCycleOn are
  // undone by restoring the rows as a whole.
  if (result.cycle == 0 && result.boards.empty()) {
    // Refused before any board was touched: the rows are as they were.
    rows_ = rowsBefore_;
    showRows();
    updateButtons();
    log("Cycle refused: " + result.message);
    showError(result.message);
    emit cycleEnded();
    return;
  }
  int passed = 0;
  int failed = 0;
  for (const flash::CycleBoardResult& b : result.boards) {
    onBoardEnded(b.result);
    StationRow* row = rowOf(b.result.info.index);
    if (row == nullptr) continue;
    if (b.serial) {
      row->serial = *b.serial;
      row->serialVoid = !b.committed;
    }
    const QString serial =
        b.serial ? "serial " + QString::number(*b.serial) + (b.committed ? QString() : QStringLiteral(" (void)"))
                 : QStringLiteral("no serial");
    if (b.result.done()) {
      ++passed;
      log(slotText(row->info.index) + ": PASS, " + serial + (b.kept ? " kept" : QString()) + ", " +
          secondsText(b.result.seconds) + ".");
    } else {
      // Everything that did not pass counts here, stopped boards included: two passes, one failure
      // and one stop are logged as 2 passed, 2 failed.
      ++failed;
      QString line =
          slotText(row->info.index) + ": " +
          (b.result.kind == flash::ResultKind::Stopped ? QStringLiteral("stopped") : QStringLiteral("FAIL")) + ", " +
          serial + ": " + b.result.message;
      // The core's message usually names it already.
      if (b.result.firstMismatch && !b.result.message.contains(platform::hexText(b.result.firstMismatch->address, 5))) {
        line += "; first differing address 0x" + platform::hexText(b.result.firstMismatch->address, 5);
      }
      log(line + ".");
    }
    showRow(static_cast<std::size_t>(row - rows_.data()));
  }
  // Rows the cycle has no result for go back to what they were.
  for (StationRow& row : rows_) {
    // A row left Running would keep its last progress text, and neither Start's nor Retry's button
    // would count it as a board to run.
    if (row.state != StationRow::State::Running) continue;
    for (const StationRow& before : rowsBefore_) {
      if (before.info.index == row.info.index) row = before;
    }
  }
  showRows();
  log("Cycle " + QString::number(result.cycle) + " ended: " + QString::number(passed) + " passed, " +
      QString::number(failed) + " failed, " + secondsText(result.seconds) + ".");
  // Reached when the cycle did get a number but brought no board results; the refusal above has
  // already returned.
  if (!result.message.isEmpty() && result.error != flash::ErrorKind::None && result.boards.empty()) {
    log(result.message);
  }
  // Read after the cycle is over, so that the figures include what it wrote to the ledger.
  showCounters();
  if (metrics_ && job_) {
    try {
      metrics_->recordCycle(flash::metricsJobOfCycle(*job_), result);
    } catch (const flash::JobError& e) {
      // The boards' work stands; the line's figures miss this cycle.
      log("The line's figures were not updated: " + e.message());
      showError("The line's figures were not updated: " + e.message());
    }
  }
  updateButtons();
  emit cycleEnded();
  if (closeAfterCycle_) QTimer::singleShot(0, this, &QWidget::close);
}

// --- closing -----------------------------------------------------------------

void StationForm::closeEvent(QCloseEvent* event) {
  if (running_) {
    // Ignored before the question is asked, so the window stays open on both answers; agreeing
    // only stops the boards and leaves the closing to the end of the cycle.
    event->ignore();
    if (closeAfterCycle_) return;  // asked already; closes when the cycle ends
    if (!askYesNo(QStringLiteral("A cycle is running. Stop every board at its next safe point and close?"))) return;
    closeAfterCycle_ = true;
    StopClick();
    return;
  }
  // Reached only when the window really closes. A listing still under way does not hold the close
  // back; the destructor waits for it.
  windowSettings()->setValue(GeometryKey, saveGeometry());
  QWidget::closeEvent(event);
}

}  // namespace gui
