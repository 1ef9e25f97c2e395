/*
 * Runs one flash request over a list of boards and gathers what happened into one result.
 * JobRun::open() checks the request, opens the log and the sessions, and works out each board's
 * delay, file names, images and hashes; a JobError that reaches it refuses the job as a whole.
 * addTo() then makes one coroutine for each board still marked as ran; it awaits the engine call
 * and passes the outcome to State::ended(), which words, logs and tells it. finish() settles the
 * boards refused earlier and folds the error kinds into one. A slot number indexes results,
 * sessions and the other per-board vectors, so a refused board keeps its place.
 */
#include "flash/JobRun.h"

#include <QJsonArray>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>

#include "board/RangeTasks.h"
#include "board/Ticks.h"
#include "flash/BoardChoice.h"
#include "flash/BoardSession.h"
#include "flash/CheckedRead.h"
#include "flash/EraseCheck.h"
#include "flash/ImageFile.h"
#include "flash/ImageVerify.h"
#include "flash/JobFiles.h"
#include "flash/JobRecord.h"
#include "flash/JobWording.h"
#include "flash/RunLog.h"
#include "flash/VerifyText.h"
#include "flash/WriteEngine.h"
#include "platform/FileNames.h"
#include "platform/Files.h"
#include "platform/TextForms.h"
#include "platform/UserError.h"

namespace flash {
namespace {

// The word goes to BoardJobResult::fail() beside the kind from refusalKind(). It tells more than
// the kind: NoAnswer and NoBoard share one ErrorKind but have separate words here.
QString refusalWord(SessionRefusal why) {
  switch (why) {
    case SessionRefusal::NoAnswer:
      return "no answer";
    case SessionRefusal::InUse:
      return "in use";
    case SessionRefusal::JournalsPending:
      return "journal pending";
    case SessionRefusal::NoBoard:
      return "no board";
    case SessionRefusal::Folder:
      return "failed";
  }
  return "failed";
}

QString indicesText(const std::vector<int64_t>& indices) {
  QStringList parts;
  for (const int64_t i : indices) parts << QString::number(i);
  return parts.join(", ");
}

// Exactly one drops the plural: 1 gives "1 board", 0 gives "0 boards".
QString boardsText(size_t n) { return QString("%1 board%2").arg(n).arg(n == 1 ? "" : "s"); }

// The purpose goes into the SessionRequest when a board is opened. An operation without a case
// falls to Inspect, so a new one that changes flash has to be listed here.
BoardPurpose purposeOf(JobOp op) {
  switch (op) {
    case JobOp::Recover:
      return BoardPurpose::Recover;
    case JobOp::Write:
    case JobOp::Erase:
    case JobOp::Calibrate:
    case JobOp::Analyze:
    case JobOp::DescribedUpload:
      return BoardPurpose::Change;
    default:
      return BoardPurpose::Inspect;
  }
}

Phase phaseOf(const char* enginePhase) {
  // Made a QString so that the comparisons below go by the text of the phase name and not by its
  // address.
  const QString p = enginePhase;
  if (p == PhasePlanRead) return Phase::Plan;
  if (p == PhaseSecondRead) return Phase::BackupRead;
  if (p == PhaseErase) return Phase::Erase;
  if (p == PhaseProgram) return Phase::Program;
  if (p == PhaseRestore) return Phase::Restore;
  return Phase::Verify;  // the read-back of an erase or of the written sectors
}

// The request's delay in counter ticks; a bad value is a usage error naming
// the key. "auto" is a front end's to settle: it takes one board's saved
// calibration, which the core's flash jobs do not read.
int64_t delayTicksOf(const std::string& text, platform::Clock& clock) {
  // "auto" gets this far only when the context has no boardDelay, as prepare() skips the call
  // otherwise.
  if (text == "auto") {
    throw JobError(ErrorKind::Usage, "--delay auto takes one board's calibration: name one board with --board N");
  }
  try {
    return board::delayTicks(fileText(text), clock.counterFrequency());
  } catch (const platform::UserError& e) {
    // Wrapped in a JobError to keep the kind: a bare UserError reaching open() is filed as
    // ErrorKind::Internal, not Usage.
    throw JobError(ErrorKind::Usage, "--delay " + fileText(text) + ": " + e.message());
  }
}

}  // namespace

ErrorKind refusalKind(SessionRefusal why) {
  switch (why) {
    case SessionRefusal::NoBoard:
    case SessionRefusal::NoAnswer:
      return ErrorKind::NoBoard;
    case SessionRefusal::InUse:
      return ErrorKind::Busy;
    case SessionRefusal::JournalsPending:
      return ErrorKind::Journal;
    case SessionRefusal::Folder:
      return ErrorKind::File;
  }
  return ErrorKind::Internal;
}

// A pattern with {id} alone passes, although two boards may share a device ID. That clash can be
// seen only once the sessions are open, and perBoardNames() looks for it then.
bool namesEachBoard(const std::string& pattern) {
  return pattern.find("{board}") != std::string::npos || pattern.find("{id}") != std::string::npos;
}

// Each placeholder is replaced wherever it occurs: "b{board}/b{board}.bin" for index 2 gives
// "b2/b2.bin". A pattern with neither placeholder comes back unchanged.
QString boardFileName(const std::string& pattern, const BoardInfo& info) {
  QString name = fileText(pattern);
  name.replace("{board}", QString::number(info.index));
  name.replace("{id}", platform::hexText(info.deviceId, 4));
  return name;
}

std::unique_ptr<RunLog> openRunLog(const JobRequest& request) {
  std::string path;
  // A log named in the request wins over the environment even when it is an empty string: path
  // then stays empty and the job runs without a log.
  if (request.log) {
    path = *request.log;
  } else if (const char* env = std::getenv("VORLIN_FLASH_LOG"); env != nullptr && *env != '\0') {
    path = env;
  }
  if (path.empty()) return nullptr;
  try {
    auto log = std::make_unique<RunLog>(fileText(path));
    // Tried now because open() calls this ahead of openBoards(): a log that cannot be written
    // refuses the job before a session exists.
    log->checkWritable();
    return log;
  } catch (const platform::UserError& e) {
    throw JobError(ErrorKind::File, e.message() + "; nothing was sent to any board");
  }
}

void appendRecord(RunLog& log, const RunRecord& record, const std::function<void(const QString&)>& warn) {
  const int64_t torn = log.append(record);
  // The record is already in the log at this point; if append() throws, no warning is given and
  // the caller gets the exception.
  if (torn > 0) {
    warn(QString("warning: the log %1 ended in a torn line (%2 bytes, left by a run that did not end); it was cut "
                 "back before this run's record")
             .arg(log.path())
             .arg(torn));
  }
}

// What the steps of a job share. The request is copied, but context, events and stop are
// references, so the caller has to keep those three alive as long as the JobRun.
struct JobRun::State {
  JobContext& context;
  JobRequest request;
  JobEvents& events;
  const board::StopFlag& stop;

  // Set only when this job loads the library itself; library then points into it. It is declared
  // ahead of sessions because members are destroyed in reverse order: the sessions go first, while
  // their board library still exists.
  std::unique_ptr<board::BoardLibrary> ownLibrary;
  board::Board* library = nullptr;
  QString libraryPathText;
  std::unique_ptr<RunLog> log;
  // Text of a log failure. Once it is set, logLine() writes nothing more, and finish() counts the
  // job as failed with ErrorKind::File even if all boards are done.
  QString logProblem;
  std::set<board::BoardIndex> logged;  // boards whose result line is written
  // One entry for each board the request resolves to, refused ones included. It is not resized
  // after openBoards(), so tasks may hold references into it.
  std::vector<BoardJobResult> results;
  std::vector<std::unique_ptr<BoardSession>> sessions;  // null where refused
  // The answer of finish() when refused is set; the per-board results are then left out of it.
  JobResult refusal;
  bool refused = false;

  // What the operation prepared before any traffic.
  FlashRange range;
  ImageFormat format = ImageFormat::Raw;
  // Filled by prepare() for a verify or a write only; the code for those two operations
  // dereferences it without a test.
  std::optional<Image> image;
  int64_t ticks = 0;                // the request's delay, when it is plain microseconds
  std::vector<int64_t> boardTicks;  // each board's, once its session is open
  std::vector<QString> names;       // read: output files; write: backups
  std::vector<platform::OutputFile> files;
  // A read's buffers, one for each slot, sized in open(). They must not be resized while tasks
  // run, since each read fills its own across many suspensions.
  std::vector<std::vector<uint8_t>> bytes;
  // write: each board's image with its own bytes (context.boardExtra), and
  // the keys those add to its result and record.
  std::vector<Image> boardImages;
  std::map<board::BoardIndex, QJsonObject> extraKeys;

  // The tasks, once added to a scheduler.
  std::deque<board::Pacer> pacers;
  std::vector<board::BoardTask<void>> tasks;
  // Tasks handed to the scheduler that have not finished: addTo() counts up and the last statement
  // of task() counts down.
  size_t running = 0;
  // Taken once in addTo() and common to all boards, so a board's seconds include the time it spent
  // taking turns with the others.
  std::chrono::steady_clock::time_point start;

  State(JobContext& c, const JobRequest& r, JobEvents& e, const board::StopFlag& s)
      : context(c), request(r), events(e), stop(s), library(c.library), libraryPathText(c.libraryPath) {}

  const QString& libraryPath() const { return libraryPathText; }

  void loadLibrary() {
    if (library) return;
    try {
      ownLibrary = board::BoardLibrary::load(request.library.value_or(board::BoardLibrary::configuredPath()));
    } catch (const board::LibraryLoadError& e) {
      throw JobError(ErrorKind::NoBoard, QString::fromLocal8Bit(e.what()));
    }
    library = ownLibrary.get();
    libraryPathText = fileText(ownLibrary->path());
  }

  // Only notes the refusal. Nothing is thrown or told here; the caller learns of it from open()
  // giving false and from finish().
  void refuse(ErrorKind kind, const QString& message) {
    refused = true;
    refusal.error = kind;
    refusal.message = message;
  }

  // The run log's line for a board (result, or "started").
  void logLine(const BoardJobResult& r, const QString& result, std::optional<int> exitStatus) {
    if (exitStatus) logged.insert(r.info.index);
    if (!log || !logProblem.isEmpty()) return;
    RunRecord record = runRecord(request.command, request.commandArguments);
    record.board = r.info.index;
    record.name = r.info.name;
    record.deviceId = r.info.deviceId;
    record.file = r.file;
    // A hash claims the bytes are on the board: only a board that ended
    // done (its bytes verified, read or compared equal) has one.
    if (exitStatus == 0) record.sha256 = r.sha256;
    record.plan = r.plan;
    record.result = result;
    record.firstMismatch = r.firstMismatch;
    record.exitStatus = exitStatus;
    record.seconds = r.seconds;
    record.extra = keysOf(r.info.index);
    // A torn end of the log belongs to no board of this job, so the warning goes out under board
    // -1.
    appendRecord(*log, record, [this](const QString& text) { events.log(-1, text); });
  }

  QJsonObject keysOf(board::BoardIndex index) const {
    // The common keys go in first and the board's own after them. QJsonObject::insert() replaces
    // an existing key, so a board's own value wins over a common one of the same name.
    QJsonObject keys = context.boardKeys;
    const auto it = extraKeys.find(index);
    if (it != extraKeys.end()) {
      for (auto k = it->second.begin(); k != it->second.end(); ++k) keys.insert(k.key(), k.value());
    }
    return keys;
  }

  // The board's whole result object, with the keys the front end's job adds.
  void complete(BoardJobResult& r) {
    completeBoardJson(r, jobOpName(request.op), libraryPath());
    const QJsonObject keys = keysOf(r.info.index);
    // Inserted after completeBoardJson(), so a key given by the front end replaces a standard one
    // with the same name.
    for (auto k = keys.begin(); k != keys.end(); ++k) r.json.insert(k.key(), k.value());
  }

  // Each open board's own bytes merged into its image; a board whose bytes
  // cannot be had is refused with why.
  void addBoardExtras() {
    // Every slot gets a copy of the image, also without a boardExtra and for refused boards,
    // because open() and the write task read boardImages by slot.
    boardImages.assign(results.size(), *image);
    if (!context.boardExtra) return;
    for (size_t i = 0; i < results.size(); ++i) {
      // A refused board may have a null session, so it must be passed over before the session is
      // dereferenced below.
      if (!results[i].ran) continue;
      BoardExtra extra;
      try {
        extra = context.boardExtra(*sessions[i], boardTicks[i]);
      } catch (const JobError& e) {
        // Clearing ran keeps the board out of addTo() and leaves its log line and event to
        // finish(). The other boards go on.
        results[i].ran = false;
        results[i].fail(e.kind(), "failed", e.message());
        continue;
      }
      extraKeys[results[i].info.index] = extra.keys;
      Image& mine = boardImages[i];
      for (Segment& segment : extra.segments) {
        for (const Segment& s : mine.segments) {
          // Two segments clash when each starts below the end of the other. Against one from
          // 0x1000 with end() 0x1100, bytes starting at 0x10FF are refused, while bytes starting
          // at 0x1100 only touch it and pass, because 0x1100 < 0x1100 is false.
          if (segment.address < s.end() && s.address < segment.end()) {
            // Thrown outside the handler above, so it is not one board's refusal: it goes up to
            // open() and refuses the whole job before a task exists.
            throw JobError(ErrorKind::Usage, QString("the bytes at %1 of board %2 overlap the image")
                                                 .arg(platform::hexText(segment.address, 5))
                                                 .arg(results[i].info.index));
          }
        }
        // From here on the segment counts as part of the image, so the next segments of the same
        // board are checked against it too.
        mine.segments.push_back(std::move(segment));
      }
      // Puts the appended segments in their place by address before open() takes the hash and the
      // byte count from this image.
      std::sort(mine.segments.begin(), mine.segments.end(),
                [](const Segment& a, const Segment& b) { return a.address < b.address; });
    }
  }

  void logResult(BoardJobResult& r) {
    try {
      logLine(r, r.message.isEmpty() ? QString(resultWord(r.kind)) : QString(resultWord(r.kind)) + ": " + r.message,
              exitStatus(r.error));
    } catch (const platform::UserError& e) {
      // Noted and not thrown: the work on the board is over and its result stands. finish() adds
      // the log's failure to the job's result.
      logProblem = e.message();
    }
  }

  // The run log's synced "started" line, just before the board's flash is
  // first changed; a log that cannot take it changes nothing on the board.
  void started(size_t slot, const QString& plan) {
    BoardJobResult& r = results[slot];
    // Stored before logLine() runs, because the record takes its plan from the result.
    r.plan = plan;
    try {
      // The missing exit status marks a start and not a result. It also keeps the hash out of the
      // line, since an empty optional does not equal 0.
      logLine(r, "started", std::nullopt);
    } catch (const platform::UserError& e) {
      logProblem = e.message();
      throw JobError(ErrorKind::File,
                     e.message() + "; nothing was erased or programmed on board " + QString::number(r.info.index));
    }
  }

  // The returned callback outlives this call, so it holds index, phase and total by value. It also
  // uses this and the caller's stop flag, which must both last until the task has ended.
  board::LoopControl control(size_t slot, Phase phase, int64_t total) {
    const board::BoardIndex index = results[slot].info.index;
    return {[this, index, phase, total](int64_t done) {
              events.progress({index, phase, done, total, std::nullopt});
            },
            &stop};
  }

  WriteControl writeControl(size_t slot) {
    const board::BoardIndex index = results[slot].info.index;
    WriteControl c;
    // The sector a change is under way in, from the engine's critical
    // sections: the progress of that sector's steps names it.
    auto sector = std::make_shared<std::optional<int32_t>>();
    // This lambda and the critical one below hold the same shared_ptr, so the sector stored there
    // is the one read here, however the WriteControl is copied or moved.
    c.progress = [this, index, sector](const char* phase, int64_t done, int64_t total) {
      const Phase p = phaseOf(phase);
      // Planning, backup and verify steps are reported without a sector, even while a critical
      // section is open.
      const bool perSector = p == Phase::Program || p == Phase::Restore || p == Phase::Erase;
      events.progress({index, p, done, total, perSector ? *sector : std::nullopt});
    };
    c.stop = &stop;
    c.changing = [this, slot](const WritePlan& plan) { started(slot, planSummary(plan)); };
    // After a begin for sector 7 the erase, program and restore progress names 7, and the matching
    // end clears it. A begin with a negative number leaves progress without a sector, but the
    // event still passes the number on.
    c.critical = [this, index, sector](int32_t s, bool begins, const QString& journal) {
      *sector = begins && s >= 0 ? std::optional<int32_t>(s) : std::nullopt;
      events.critical(index, s, begins, journal);
    };
    return c;
  }

  // A board's task ended: its result worded, logged and told.
  // ifStopped(done) says what the flash holds when a stop or a silent board
  // ended the task (done: the units done, from board::Stopped, else -1);
  // silentAtEnd when the board stopped answering only after its last call.
  void ended(size_t slot, std::exception_ptr error, const std::function<void(BoardJobResult&)>& word,
             const std::function<QString(int64_t done)>& ifStopped, const QString& silentAtEnd = {});

  // Per-board file names from a pattern: refused before any traffic when
  // two boards share a device ID and the pattern names them by it alone.
  std::vector<QString> perBoardNames(const std::string& pattern, const QString& key) {
    std::vector<QString> list;
    std::set<QString> seen;
    for (const BoardJobResult& r : results) {
      // A refused board gets a name as well, so that the list can be indexed by slot.
      list.push_back(boardFileName(pattern, r.info));
      // Refused boards are left out of the clash test: no task will work for them, and their info
      // may hold nothing but the index.
      if (r.ran && !seen.insert(list.back()).second) {
        throw JobError(ErrorKind::Usage, key + " " + fileText(pattern) + " gives " + list.back() +
                                             " for two boards (the same device ID): use {board}");
      }
    }
    return list;
  }

  void tell(const BoardJobResult& r) {
    try {
      events.boardEnded(r);
    } catch (...) {  // NOLINT(bugprone-empty-catch): a handler's failure ends nothing, as JobEvents says
    }
  }

  void openBoards();
  void prepare();
  board::BoardTask<void> task(board::Pacer& pace, size_t slot);
};

namespace {

// The outcome of an exception that ended a board's task: a stop (with what
// the flash holds) or a failure.
void reportTaskError(BoardJobResult& report, const std::exception_ptr& error,
                     const std::function<QString(int64_t done)>& whatTheFlashHolds) {
  // Rethrown so that the handlers can sort it by type. The first match wins, so the particular
  // types stand before std::exception; bad_alloc, which derives from it, would otherwise lose its
  // own message.
  try {
    std::rethrow_exception(error);
  } catch (const board::Stopped& s) {
    report.fail(ErrorKind::Stopped, "stopped", "interrupted " + whatTheFlashHolds(s.done));
  } catch (const board::NoAnswer& silent) {
    // Silence brings no count of finished units, so -1 asks for the wording without one: a read
    // then says "while reading" and not "after reading" some number of bytes.
    report.fail(ErrorKind::NoBoard, "no answer", QString::fromStdString(silent.what()) + ' ' + whatTheFlashHolds(-1));
  } catch (const JobError& e) {
    report.fail(e.kind(), "failed", e.message());
  } catch (const std::bad_alloc&) {
    report.fail(ErrorKind::Internal, "failed", "out of memory");
  } catch (const std::exception& e) {
    report.fail(ErrorKind::Internal, "failed", QString::fromLocal8Bit(e.what()));
  } catch (...) {
    report.fail(ErrorKind::Internal, "failed", "an unknown exception");
  }
}

}  // namespace

// The common end of every operation in task(), reached once whether the engine call returned or
// threw. word() gets to describe the result only when there is no error and the board has answered
// once more.
void JobRun::State::ended(size_t slot, std::exception_ptr error, const std::function<void(BoardJobResult&)>& word,
                          const std::function<QString(int64_t done)>& ifStopped, const QString& silentAtEnd) {
  BoardJobResult& r = results[slot];
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const BoardSession& session = *sessions[slot];
  // Before its result is worded, a board that ran to its end is asked for
  // its device ID once more: one that went silent after its last call
  // claims nothing. A job that saw it go silent has said so already.
  if (!error && !session.stoppedAnswering()) {
    try {
      session.confirmAnswering();
    } catch (const board::NoAnswer& silent) {
      // Without a text for this case, the silence is treated as the error that ended the task. A
      // write supplies one, because its steps are over by now and "while writing" would not fit.
      if (silentAtEnd.isEmpty()) {
        error = std::current_exception();
      } else {
        r.fail(ErrorKind::NoBoard, "no answer", QString::fromStdString(silent.what()) + ' ' + silentAtEnd);
        logResult(r);
        complete(r);
        tell(r);
        return;
      }
    } catch (...) {
      error = std::current_exception();
    }
  }
  // word() can throw as well, for instance bad_alloc while it builds a text. That becomes this
  // board's failure instead of an exception out of the coroutine, which would skip the log line
  // and the event.
  try {
    if (error) {
      reportTaskError(r, error, ifStopped);
    } else {
      word(r);
    }
  } catch (...) {
    reportTaskError(r, std::current_exception(), ifStopped);
  }
  // A session that saw the board go silent overrules a result worded as done. A failure that
  // word() reported is left as it is.
  if (session.stoppedAnswering() && r.done()) {
    reportTaskError(r, std::make_exception_ptr(*session.stoppedAnswering()), ifStopped);
  }
  // Logged before it is told, so by the time boardEnded() is called the attempt to write the
  // board's line has been made.
  logResult(r);
  complete(r);
  tell(r);
}

void JobRun::State::openBoards() {
  loadLibrary();
  board::Board& library = *this->library;
  const int32_t highest = library.getHighestBoardIndex();
  // A request without a board list means the single index in request.board, so one board takes the
  // same path as several.
  const BoardChoice choice = request.boards.value_or(BoardChoice{BoardChoice::Kind::One, {request.board}});
  const ResolvedBoards resolved = resolveBoards(choice, highest);
  const std::vector<int64_t>& indices = resolved.indices;
  const std::vector<int64_t>& missing = resolved.missing;
  // One missing board refuses them all, before the first session is opened. With 3 and 4 missing
  // and highest 2 the text reads "boards 3, 4 do not exist: the library reports boards 0..2;
  // nothing was sent to any board".
  if (!missing.empty()) {
    const QString which = missing.size() == 1 ? "board " + indicesText(missing) + " does not exist"
                                              : "boards " + indicesText(missing) + " do not exist";
    throw JobError(ErrorKind::NoBoard, which +
                                           (highest < 0 ? QString(": the library reports no board")
                                                        : QString(": the library reports boards 0..%1").arg(highest)) +
                                           "; nothing was sent to any board");
  }
  if (indices.empty()) throw JobError(ErrorKind::NoBoard, "--board all: the library reports no board");
  const BoardPurpose purpose = purposeOf(request.op);
  // Sessions are opened one after another and stay in the vector until the JobRun is destroyed, so
  // the boards opened first remain held while later ones are waited for.
  for (const int64_t index : indices) {
    BoardJobResult report;
    // Set ahead of the open so that a board refused there still has its index in the result and
    // the log; a successful open replaces the whole info.
    report.info.index = index;
    const SessionRequest open{.board = library,
                              .libraryFile = library.libraryFile(),
                              .index = index,
                              .purpose = purpose,
                              .holder = context.holder + ' ' + jobOpName(request.op),
                              .wait = request.wait,
                              .stop = &stop,
                              .note = [this, index](const QString& text) { events.log(index, text); }};
    try {
      sessions.push_back(BoardSession::open(open));
      report.info = sessions.back()->info();
    } catch (const SessionError& e) {
      // The null keeps sessions in step with results. Code that uses a session tests ran first,
      // which is cleared here.
      sessions.push_back(nullptr);
      report.ran = false;
      report.fail(refusalKind(e.why()), refusalWord(e.why()), e.message());
      if (!e.journals().empty()) {
        QJsonArray journals;
        for (const QString& j : e.journals()) journals.append(j);
        report.json.insert("journals_pending", journals);
      }
    } catch (const board::Stopped&) {
      // Unlike a session refusal, a stop ends the whole job: the JobError leaves this loop, and
      // boards already opened get no task.
      throw JobError(
          ErrorKind::Stopped,
          QString("interrupted while waiting for board %1; nothing was sent to it or any later board").arg(index));
    }
    results.push_back(std::move(report));
  }
}

// Works from the request and its files alone, before the log or a session is opened, so what is
// refused here has not reached a board.
void JobRun::State::prepare() {
  const JobRequest& o = request;
  switch (o.op) {
    case JobOp::Read:
      range = flashRange(o);
      format = readOutputFormat(o);
      // A delay in figures is checked here even if boardDelay will set the ticks later, so a bad
      // one is refused before a session opens. "auto" is left to boardDelay when the context has
      // one.
      if (o.delay != "auto" || !context.boardDelay) ticks = delayTicksOf(o.delay, context.clock);
      break;
    case JobOp::Verify:
    case JobOp::Write:
      image = loadRequestImage(o);
      if (o.delay != "auto" || !context.boardDelay) ticks = delayTicksOf(o.delay, context.clock);
      break;
    case JobOp::BlankCheck:
      range = flashRange(o);
      if (o.delay != "auto" || !context.boardDelay) ticks = delayTicksOf(o.delay, context.clock);
      break;
    case JobOp::Erase:
      if (o.delay != "auto" || !context.boardDelay) ticks = delayTicksOf(o.delay, context.clock);
      break;
    default:
      // Only the five operations above get past this point, which is why the default cases in
      // open() and task() have nothing to do.
      throw JobError(ErrorKind::Usage,
                     QString(jobOpName(o.op)) + " is not a job the core runs on several boards at once");
  }
  // A file pattern must name each board's file apart ({board} or {id}),
  // unless one board is named: then a plain name names that board's file.
  const bool oneBoard = !o.boards || (o.boards->kind == BoardChoice::Kind::List && o.boards->indices.size() == 1);
  const auto requireEach = [&](const std::string& pattern, const QString& key) {
    // Judged from the request before the boards are counted, so asking for all boards needs a
    // placeholder even if the library reports just one.
    if (namesEachBoard(pattern) || oneBoard) return;
    throw JobError(ErrorKind::Usage, key + " " + fileText(pattern) +
                                         " names one file for several boards: put {board} (the index) or {id} (the "
                                         "device ID in hex) in it, e.g. " +
                                         key + " board{board}.bin");
  };
  if (o.op == JobOp::Read) requireEach(o.output, context.outputKey);
  if (o.op == JobOp::Write && o.backup) requireEach(*o.backup, context.backupKey);
}

// A coroutine: its locals live in its frame across co_await. The lambdas given to ended() capture
// them by reference, which holds because ended() calls them before it returns and does not keep
// them.
board::BoardTask<void> JobRun::State::task(board::Pacer& pace, size_t slot) {
  const JobRequest& o = request;
  BoardJobResult& me = results[slot];
  // Hides the member of the same name: that one is the request's delay, which boardDelay may have
  // replaced for this board.
  const int64_t ticks = boardTicks[slot];
  std::exception_ptr error;
  switch (o.op) {
    case JobOp::Read: {
      std::optional<UnstableRead> unstable;
      try {
        unstable =
            co_await readChecked(pace, {sessions[slot]->board(), me.info.index}, static_cast<uint32_t>(range.first),
                                 bytes[slot], ticks, control(slot, Phase::Read, range.size()), o.doubleRead);
      } catch (...) {
        // Only kept here, so that success and failure both go through the one call of ended()
        // below.
        error = std::current_exception();
      }
      ended(
          slot, error,
          [&](BoardJobResult& r) {
            // Two reads that disagree leave it open which bytes are true, so this returns before
            // the output is committed.
            if (unstable) {
              r.json.insert("unstable", QJsonObject{{"differing", static_cast<qint64>(unstable->differing)},
                                                    {"first_address", static_cast<qint64>(unstable->firstAddress)},
                                                    {"first_read", unstable->firstRead},
                                                    {"second_read", unstable->secondRead}});
              r.fail(ErrorKind::Flash, "unstable reads",
                     unstableReadText(*unstable, span(range.first, range.last), fileText(o.delay)) + "; " + r.file +
                         " was not written");
              return;
            }
            try {
              commitOutput(files[slot],
                           rangeFileBytes(format, bytes[slot], static_cast<uint32_t>(range.first), r.file));
            } catch (const JobError& e) {
              // Caught here to give the word "file failed"; left to ended(), it would be reported
              // as a plain "failed", as if the read had gone wrong.
              r.fail(e.kind(), "file failed", e.message());
              return;
            }
            // The hash is of the bytes read from flash, not of the file, so the same contents give
            // the same hash in every output format.
            r.sha256 = sha256Hex(bytes[slot]);
            r.settle({}, "done");
            r.summary = "Read " + count(range.size()) + " bytes from " + span(range.first, range.last) + " into " +
                        (o.output == "-" ? QString("standard output") : r.file) +
                        (format == ImageFormat::Raw ? QString() : " (" + formatText(format) + ")") + ".";
          },
          [&](int64_t done) {
            const QString rest = "the flash is unchanged and " + names[slot] + " was not written";
            return done < 0 ? "while reading; " + rest
                            : "after reading " + count(done) + " of " + count(range.size()) + " bytes; " + rest;
          });
      break;
    }
    case JobOp::Verify: {
      board::VerifyResult v;
      try {
        // All boards are compared with the one shared image; only a write has a copy for each
        // board.
        v = co_await verifyImage(pace, {sessions[slot]->board(), me.info.index}, image->segments, ticks,
                                 control(slot, Phase::Verify, image->byteCount()));
      } catch (...) {
        error = std::current_exception();
      }
      ended(
          slot, error, [&](BoardJobResult& r) { reportVerify(r, v, *image, o); },
          [&](int64_t done) {
            return (done < 0 ? QString("while comparing")
                             : "after comparing " + count(done) + " of " + count(image->byteCount()) + " bytes") +
                   "; the flash is unchanged";
          });
      break;
    }
    case JobOp::BlankCheck: {
      // A blank check is a verify against a buffer full of the erased value, as long as the range.
      // It belongs to the coroutine's frame, so it outlasts every suspension of the comparison.
      const std::vector<uint8_t> erased(static_cast<size_t>(range.size()), board::ErasedByte);
      board::VerifyResult v;
      try {
        v = co_await board::verifyRange(pace, {sessions[slot]->board(), me.info.index},
                                        static_cast<uint32_t>(range.first), erased, ticks,
                                        control(slot, Phase::Read, range.size()));
      } catch (...) {
        error = std::current_exception();
      }
      ended(
          slot, error, [&](BoardJobResult& r) { reportBlankCheck(r, v, range); },
          [&](int64_t done) {
            return (done < 0 ? QString("while checking")
                             : "after checking " + count(done) + " of " + count(range.size()) + " bytes") +
                   "; the flash is unchanged";
          });
      break;
    }
    case JobOp::Erase: {
      EraseJob job{sessions[slot]->board(), me.info.index, me.info.deviceId, EraseMode::Sector, 0, 0, true, 0, {}};
      job.mode = o.chip ? EraseMode::Chip : EraseMode::Sector;
      job.firstSector = static_cast<int32_t>(o.firstSector.value_or(0));
      job.lastSector = static_cast<int32_t>(o.lastSector.value_or(0));
      job.check = o.eraseCheck;
      job.delayTicks = ticks;
      // The same callbacks as a write gets, so an erase also carries the one that logs the
      // "started" line.
      job.control = writeControl(slot);
      EraseResult e;
      try {
        e = co_await eraseAndCheck(pace, std::move(job));
      } catch (...) {
        error = std::current_exception();
      }
      ended(
          slot, error, [&](BoardJobResult& r) { reportErase(r, e, o); }, [](int64_t) { return EraseNoAnswerText; });
      break;
    }
    case JobOp::Write: {
      WriteOptions options;
      options.erase = o.chipErase ? EraseMode::Chip : EraseMode::Sector;
      options.full = o.full;
      options.discardRest = o.discardRest;
      options.dryRun = o.dryRun;
      // For a write, names is filled only when a backup was asked for, so names[slot] must stay
      // behind this test.
      if (o.backup) options.backupPath = names[slot];
      WriteResult w;
      try {
        w = co_await writeImage(
            pace, sessions[slot]->writeJob(boardImages[slot].segments, ticks, options, writeControl(slot)));
      } catch (...) {
        error = std::current_exception();
      }
      ended(
          slot, error,
          [&](BoardJobResult& r) {
            reportWrite(r, w, o, boardImages[slot], o.backup ? names[slot] : QString());
            // Told from within word(), and so ahead of the boardEnded() event for this board.
            for (const QString& warning : w.warnings) events.warning(r.info.index, warning);
          },
          [](int64_t) {
            return QString("while writing; any journal left names the sectors to put back (vorlin-flash recover)");
          },
          "by the end of the write; what it read back may not be true: verify the image once the board answers");
      break;
    }
    default:
      break;
  }
  // Comes after ended() has logged and told the result, so JobRun::ended() does not turn true
  // while the last board's result is still being put together.
  --running;
}

JobRun::JobRun(JobContext& context, const JobRequest& request, JobEvents& events, const board::StopFlag& stop)
    : state_(std::make_unique<State>(context, request, events, stop)) {}

JobRun::~JobRun() = default;

bool JobRun::open() {
  State& s = *state_;
  const JobRequest& o = s.request;
  // The order matters: the request is checked first, then the log, then the boards. File names
  // come after that, because {id} needs the device ID a session has read.
  try {
    s.prepare();
    s.log = openRunLog(o);
    s.openBoards();
    // The request's delay is the starting value for each slot; boardDelay, where there is one,
    // replaces it below.
    s.boardTicks.assign(s.results.size(), s.ticks);
    for (size_t i = 0; i < s.results.size(); ++i) {
      if (!s.results[i].ran || !s.context.boardDelay) continue;
      try {
        s.boardTicks[i] = s.context.boardDelay(*s.sessions[i], o.delay);
      } catch (const JobError& e) {
        // One board's refusal when it runs among others; the job's when alone.
        if (!o.boards) throw;
        s.results[i].ran = false;
        s.results[i].fail(e.kind(), "failed", e.message());
      }
    }
    switch (o.op) {
      case JobOp::Read:
        s.names = s.perBoardNames(o.output, s.context.outputKey);
        for (const QString& name : s.names) s.files.push_back(openOutput(platform::nativeName(name).toStdString()));
        // Each board gets a buffer for the whole range at once, so the memory grows with the
        // number of boards: 4 boards and a range of 1 MiB take 4 MiB.
        s.bytes.assign(s.results.size(), std::vector<uint8_t>(static_cast<size_t>(s.range.size())));
        for (size_t i = 0; i < s.names.size(); ++i) {
          reportRead(s.results[i], s.range, s.names[i], formatText(s.format), o);
        }
        break;
      case JobOp::Verify: {
        // The hash of what is expected, the same for each board. It is not yet a claim about the
        // flash: logLine() copies it only for a board that ends with exit status 0.
        const QString sha = sha256Hex(s.image->joinedBytes());
        for (BoardJobResult& r : s.results) {
          r.file = fileText(o.file);
          r.sha256 = sha;
        }
        break;
      }
      case JobOp::Write: {
        if (o.backup) {
          s.names = s.perBoardNames(*o.backup, s.context.backupKey);
          for (const QString& b : s.names) checkOutputPlace(platform::nativeName(b).toStdString(), true);
        }
        // Has to come before the loop below, which reads the images made here, and after the
        // delays are settled, since boardExtra is given the board's ticks.
        s.addBoardExtras();
        for (size_t i = 0; i < s.results.size(); ++i) {
          BoardJobResult& r = s.results[i];
          r.file = fileText(o.file);
          r.sha256 = sha256Hex(s.boardImages[i].joinedBytes());
          r.bytes = s.boardImages[i].byteCount();
          // A first value for the plan; started() replaces it with the summary of the real plan
          // when the flash is about to change.
          r.plan = o.chipErase ? QString("chip erase") : QString("sector erase");
        }
        break;
      }
      default:
        break;
    }
  } catch (const JobError& e) {
    s.refuse(e.kind(), e.message());
  } catch (const platform::UserError& e) {
    // A UserError carries no kind of its own, so one that gets this far is filed as Internal. Code
    // that knows the kind wraps it in a JobError first.
    s.refuse(ErrorKind::Internal, e.message());
  }
  // Boards refused one by one do not count here: even if none is left to run, this gives true,
  // addTo() adds no task and finish() reports each refusal.
  return !s.refused;
}

void JobRun::addTo(board::Scheduler& scheduler) {
  State& s = *state_;
  if (s.refused) return;
  s.start = std::chrono::steady_clock::now();
  // With room for all boards reserved, push_back() does not reallocate, so a task already given to
  // the scheduler is not moved.
  s.tasks.reserve(s.results.size());
  for (size_t i = 0; i < s.results.size(); ++i) {
    if (!s.results[i].ran) continue;
    // The coroutine keeps this reference in its frame. A deque leaves existing elements where they
    // are when one is added at the end; a vector could move them.
    board::Pacer& pace = s.pacers.emplace_back(s.context.clock);
    // Counted before the task is made, so the count is right even if a task were to finish at
    // once: running is unsigned and must not go below zero.
    ++s.running;
    s.tasks.push_back(s.task(pace, i));
    scheduler.add(pace, s.tasks.back());
  }
}

// Read this before finish(), which moves the results out.
const std::vector<BoardJobResult>& JobRun::boards() const { return state_->results; }

// Null if the job was refused before a library was loaded. A library the job loaded itself is
// destroyed with the JobRun, so the pointer must not be kept longer.
board::Board* JobRun::library() const { return state_->library; }

// Tells something about the tasks only after addTo(); before it the count is still 0 and the
// answer is true.
bool JobRun::ended() const { return state_->refused || state_->running == 0; }

// To be called once, after the scheduler has run the tasks: the board results are moved into the
// value it returns.
JobResult JobRun::finish() {
  State& s = *state_;
  if (s.refused) return s.refusal;
  JobResult result;
  QStringList notDone;
  ErrorKind worst = ErrorKind::None;
  for (BoardJobResult& r : s.results) {
    // A board refused before the run (it does not answer, is in use) has
    // its line now.
    if (!r.ran) {
      r.sha256.clear();  // nothing went through it
      // These boards had no task and so did not pass through State::ended(); the same three steps
      // are made up for here.
      s.logResult(r);
      s.complete(r);
      s.tell(r);
    }
    worst = worseKind(worst, r.error);
    if (!r.done()) notDone << QString("board %1 (%2)").arg(r.info.index).arg(r.word);
  }
  // A log that failed makes the job fail with at least this kind, although each board's own result
  // keeps its error.
  if (!s.logProblem.isEmpty()) worst = worseKind(worst, ErrorKind::File);
  result.error = worst;
  if (worst != ErrorKind::None) {
    // With three boards and board 1 in use this gives "1 of 3 not done"-style text with the noun
    // added: "1 of 3 boards not done: board 1 (in use)". It stays empty when only the log failed,
    // and the log's text then stands alone.
    QString message = notDone.isEmpty() ? QString()
                                        : QString("%1 of %2 not done: %3")
                                              .arg(notDone.size())
                                              .arg(boardsText(s.results.size()), notDone.join(", "));
    if (!s.logProblem.isEmpty()) message += (message.isEmpty() ? "" : "; ") + s.logProblem;
    result.message = message;
  }
  result.boards = std::move(s.results);
  return result;
}

JobResult runJob(JobContext& context, const JobRequest& request, JobEvents& events, const board::StopFlag& stop) {
  JobRun run(context, request, events, stop);
  if (!run.open()) return run.finish();
  // Declared after run and so destroyed before it, while the pacers and tasks it was given still
  // exist.
  board::Scheduler scheduler(context.clock);
  run.addTo(scheduler);
  scheduler.run();
  return run.finish();
}

// Entries follow the order of listBoards(). With no boards the "boards" key is still there,
// holding an empty array.
QJsonObject boardsJson(board::Board& library) {
  QJsonArray boards;
  for (const BoardInfo& info : listBoards(library)) {
    QJsonObject entry{{"index", static_cast<qint64>(info.index)}, {"device_id", deviceIdText(info.deviceId)}};
    if (info.nameError == 0) {
      entry.insert("name", info.name);
    } else {
      entry.insert("name_error", static_cast<qint64>(info.nameError));
    }
    boards.append(entry);
  }
  return {{"boards", boards}};
}

}  // namespace flash
