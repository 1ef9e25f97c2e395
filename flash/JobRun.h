#pragma once

#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/BoardLibrary.h"
#include "board/BoardTask.h"
#include "board/FlashOperations.h"
#include "board/Pacer.h"
#include "board/Scheduler.h"
#include "flash/BoardResult.h"
#include "flash/DeviceList.h"
#include "flash/JobRequest.h"
#include "flash/JobVocabulary.h"
#include "platform/Clock.h"

// The one way a job reaches boards: every board it names gets its session
// (lock, answer check, pending-journal rule) before any traffic, its own
// task on one thread, and a result value the moment it ends. One board is a
// list of one; the command line, the windows, the server and the C
// interface all come through here.
namespace flash {

// What a job says while it runs, on the thread that runs it. A handler must
// not call back into the job; a handler that throws ends nothing.
class JobEvents {
 public:
  virtual ~JobEvents() = default;
  virtual void progress(const ProgressEvent& event) { (void)event; }
  // A note or warning of one board (board -1: of the job as a whole), one
  // line, naming no front end's commands.
  virtual void log(board::BoardIndex board, const QString& text) {
    (void)board;
    (void)text;
  }
  // A board's result, as soon as it ended, while others may still run.
  virtual void boardEnded(const struct BoardJobResult& result) { (void)result; }
};

// One board's part of a job as it ended.
struct BoardJobResult {
  BoardInfo info;
  bool ran = true;  // false: refused before any traffic of its own
  ResultKind kind = ResultKind::Done;
  ErrorKind error = ErrorKind::None;
  QString message;  // why it failed or stopped, one line; empty when done
  FlashState flashState = FlashState::Untouched;
  std::vector<SectorFlashState> sectors;  // with FlashState::Partial: each sector the job touched
  QString word = "done";                  // a word or two for a table ("differs", "in use")
  QString plan;                           // one line
  int64_t bytes = 0;
  double seconds = 0;
  QString file;
  QString sha256;  // of the bytes the board holds or gave, only when done
  std::optional<board::Mismatch> firstMismatch;
  // The board's complete result object, as --json prints it, the run log
  // records it and the server and the C interface pass it on:
  // "board", "name", "device_id", "result", "flash_state", "ok", "error"…
  // and the operation's own keys.
  QJsonObject json;
};

// The job's end: a result per board, in board order. A job refused as a
// whole (a bad request, a library that cannot be used, a board that does not
// exist) has no boards and says why in error and message; nothing was sent
// to any board then.
struct JobResult {
  std::vector<BoardJobResult> boards;
  ErrorKind error = ErrorKind::None;  // the refusal, else the worst board's
  QString message;
  // {"boards":[…]} plus, for a refusal, "error": {"kind", "message"}.
  QJsonObject json() const;
};

// What every job of one process shares: the board library (every call into
// it from the thread that runs the jobs) and the clock that paces them.
struct JobContext {
  board::BoardLibrary& library;
  platform::Clock& clock;
  // Who holds a board's lock, for another process's "in use" message
  // ("vorlin-flash write", "Vorlin Flash Uploader").
  QString holder = "vorlin-flash";
};

// Runs the job to its end on the calling thread and returns its result.
// Never throws for what a job can meet (a refusal, a board that stops
// answering, a file that cannot be written, a stop): each is a result.
JobResult runJob(JobContext& context, const JobRequest& request, JobEvents& events, const board::StopFlag& stop);

// The same, in steps, for a thread that runs several jobs at once on one
// scheduler (the C interface's board thread, the server): open() checks the
// request and opens each board's session, addTo() hands the boards' tasks to
// the scheduler, and once the scheduler has run them finish() gives the
// result. All three on the thread that makes every board call.
class JobRun {
 public:
  JobRun(JobContext& context, const JobRequest& request, JobEvents& events, const board::StopFlag& stop);
  ~JobRun();
  JobRun(const JobRun&) = delete;
  JobRun& operator=(const JobRun&) = delete;

  // False when the job was refused as a whole (see JobResult); then addTo
  // adds nothing.
  bool open();
  void addTo(board::Scheduler& scheduler);
  // Whether every board's task has ended.
  bool ended() const;
  JobResult finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The boards as the list command gives them, without opening any for work:
// {"boards":[{"board":0,"name":…,"device_id":"0x5A7100","journals_pending":[…]}…]}.
QJsonObject boardsJson(board::Board& library);

}  // namespace flash
