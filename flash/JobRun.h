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
#include "flash/BoardSession.h"
#include "flash/DeviceList.h"
#include "flash/JobRequest.h"
#include "flash/JobResults.h"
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
  // A warning about one board's work that changes nothing about its flash
  // (a journal that could not be removed after its sector verified).
  virtual void warning(board::BoardIndex board, const QString& text) { log(board, "warning: " + text); }
  // A sector's critical section begins or ends (see WriteControl::critical):
  // from its beginning the sector is finished whatever a stop says.
  virtual void critical(board::BoardIndex board, int32_t sector, bool begins, const QString& journal) {
    (void)board;
    (void)sector;
    (void)begins;
    (void)journal;
  }
  // A board's result, as soon as it ended, while others may still run.
  virtual void boardEnded(const BoardJobResult& result) { (void)result; }
};

// A board's own bytes beside a write's image (a station cycle's serial
// number), and the keys its result and run log lines carry for them.
struct BoardExtra {
  // Programmed and verified with the image; none may overlap it.
  std::vector<Segment> segments;
  QJsonObject keys;
};

// What every job of one process shares: the board library (every call into
// it from the thread that runs the jobs) and the clock that paces them.
struct JobContext {
  platform::Clock& clock;
  // Null: each job loads the library its request names (else
  // $ZENDRA_LIBRARY, else libzendra.so) after checking its own options and
  // files, and refuses with NoBoard when it cannot be used.
  board::Board* library = nullptr;
  // The library's path as the results name it ("library"), with library.
  QString libraryPath = {};
  // Who holds a board's lock, for another process's "in use" message:
  // this, a space and the operation's name ("vorlin-flash write").
  QString holder = "vorlin-flash";
  // How a front end's user sees a board's file name pattern refused, a
  // request key as the front end spells it ("-o", "--backup").
  QString outputKey = "output";
  QString backupKey = "backup";
  // The request's delay in counter ticks for one board, once its session is
  // open and before any of its traffic: a front end that knows more (a
  // board's saved calibration for "auto", a warning below its certified
  // delay) says it here. It may throw JobError: that board is then refused
  // with it. Null: the delay in microseconds, "auto" refused.
  std::function<int64_t(const BoardSession& session, const std::string& delay)> boardDelay = nullptr;
  // A write's per-board bytes: asked once for each board whose session is
  // open, with its delay in ticks, before any traffic of the job's own (it
  // may read the board through the session). It may throw JobError: that
  // board is then refused with it. Null: the image alone.
  std::function<BoardExtra(const BoardSession& session, int64_t delayTicks)> boardExtra = nullptr;
  // Keys every board's result object and run log line carries (a cycle's
  // "job" and "cycle"), refused boards' too.
  QJsonObject boardKeys = {};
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
  // The boards as open() left them: the refused ones with their results.
  const std::vector<BoardJobResult>& boards() const;
  // The library the job uses (after open()).
  board::Board* library() const;
  void addTo(board::Scheduler& scheduler);
  // Whether every board's task has ended.
  bool ended() const;
  JobResult finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The boards as the list command gives them, without opening any for work:
// {"boards":[{"index":0,"name":…,"device_id":"0x5A7100"}…]} (a failing name
// call gives "name_error" in place of "name").
QJsonObject boardsJson(board::Board& library);

// The kind of a board session's refusal: no board (missing, silent), busy,
// journal pending, or a folder that cannot be used (file).
ErrorKind refusalKind(SessionRefusal why);

// Helpers of a run the front ends word the same way.
// Whether a file pattern names each board's file apart ({board} or {id}).
bool namesEachBoard(const std::string& pattern);
// {board} becomes the board's index, {id} its device ID in hex.
QString boardFileName(const std::string& pattern, const BoardInfo& info);
// The run log the request names (log, else $VORLIN_FLASH_LOG when set and
// not empty), opened and checked before any traffic; null when none.
// JobError (File) when it cannot be written.
std::unique_ptr<class RunLog> openRunLog(const JobRequest& request);
// Appends a record to the log; a torn last line it cut back first (left by
// a run that died while writing) is told to warn. Throws platform::UserError
// when the log cannot take the record.
void appendRecord(RunLog& log, const struct RunRecord& record, const std::function<void(const QString&)>& warn);

}  // namespace flash
