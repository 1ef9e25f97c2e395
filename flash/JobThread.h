#pragma once

#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "board/BoardLibrary.h"
#include "board/FlashOperations.h"
#include "board/Scheduler.h"
#include "flash/JobRequest.h"
#include "flash/JobRun.h"
#include "flash/JobVocabulary.h"
#include "platform/Clock.h"

// Several jobs at once on one board thread, for a front end that takes jobs
// as they come (the C interface, the server): the thread is the only one
// that calls into the board library; every job is a JobRun opened, added to
// one board::Scheduler and finished there, so boards of different jobs are
// interleaved by their deadlines as the boards of one job are.
//
// Two jobs never share a board: a job naming a board another job of this
// thread holds is refused (ErrorKind::Busy, "board 0 is in use by job 3"),
// or with the request's `wait` queued until every board it names is free,
// without holding up the thread. Another process is kept off by the
// boards' locks (BoardSession), as for every job.
namespace flash {

class JobThread {
 public:
  // A started job, shared by the thread and whoever started it.
  class Job {
   public:
    // The job's number in its thread, from 1, as "in use by job N" names it.
    int64_t id() const { return id_; }
    // Asks the job to stop at its next safe point: only a store to its
    // lock-free flag, so a signal handler may call it.
    void stop() const noexcept { stop_->store(true); }
    bool ended() const;
    // Blocks until the job has ended. Not on the board thread while the job
    // runs (it would wait for itself): std::logic_error there.
    const JobResult& wait() const;
    // The result once ended.
    std::optional<JobResult> result() const;
    // Whether the caller is the board thread that runs the job: there a
    // handler must not wait for it.
    bool onBoardThread() const { return std::this_thread::get_id() == boardThread_; }

   private:
    friend class JobThread;
    int64_t id_ = 0;
    JobRequest request_;
    std::shared_ptr<JobEvents> events_;
    std::shared_ptr<board::StopFlag> stop_;
    std::thread::id boardThread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable ended_;
    std::optional<JobResult> result_;
  };
  using Handle = std::shared_ptr<const Job>;

  // Starts the board thread. The library and clock must outlive this
  // object; `holder` is what another process is told holds a board.
  JobThread(board::BoardLibrary& library, platform::Clock& clock, QString holder);

  // The board thread of the board library at `path` in this process, made
  // on first use and kept while anyone holds it: every caller that loads
  // the same file (however the path is spelled) shares the one thread, so
  // the library is never called from two threads at once, however many
  // contexts a program opens. A thread that is closing is waited for before
  // another is made. Throws board::LibraryLoadError.
  static std::shared_ptr<JobThread> forLibrary(const std::string& path, platform::Clock& clock, const QString& holder);
  // Stops every job (its stop flag set; a job not yet begun ends stopped
  // without any board call), waits for them to end and ends the thread.
  ~JobThread();
  JobThread(const JobThread&) = delete;
  JobThread& operator=(const JobThread&) = delete;

  // Hands the job to the board thread; from any thread, the board thread's
  // own included (an event handler). The events are told on the board
  // thread; both they and `stop` are kept as long as the job needs them.
  // Null events: none told; null stop: a flag of the job's own (Job::stop).
  Handle start(JobRequest request, std::shared_ptr<JobEvents> events = {}, std::shared_ptr<board::StopFlag> stop = {});

  // Runs work(library) on the board thread between two steps of the jobs
  // and returns its value or rethrows what it threw. On the board thread
  // itself it runs at once.
  template <typename F>
  std::invoke_result_t<F&, board::BoardLibrary&> call(F work) {
    using R = std::invoke_result_t<F&, board::BoardLibrary&>;
    if (onBoardThread()) return work(library_);
    auto task = std::make_shared<std::packaged_task<R()>>([&] { return work(library_); });
    std::future<R> done = task->get_future();
    post([task] { (*task)(); });
    return done.get();
  }

  bool onBoardThread() const { return std::this_thread::get_id() == threadId_; }

 private:
  // A job the thread has taken: running (its boards held) or waiting.
  struct Taken {
    std::shared_ptr<Job> job;
    std::vector<board::BoardIndex> boards;
    std::unique_ptr<JobRun> run;
    bool addFailed = false;
    QString failure;
  };

  void post(std::function<void()> work);
  void main();
  bool between(const board::Scheduler::Between& state);
  void takeIncoming();
  void admit(Taken taken);
  void admitWaiting();
  void finishEnded();
  bool finishEndedOnce();
  void endStoppedWaiting();
  // The boards the job names; "all" is asked of the library.
  std::vector<board::BoardIndex> boardsOf(const JobRequest& request);
  // The job of this thread that holds one of these boards, if any.
  const Taken* holder(const std::vector<board::BoardIndex>& boards, board::BoardIndex& board) const;
  void failEverything(const QString& why);
  static void publish(Job& job, JobResult result);

  JobThread(std::unique_ptr<board::BoardLibrary> library, platform::Clock& clock, QString holder);

  std::unique_ptr<board::BoardLibrary> ownLibrary_;
  board::BoardLibrary& library_;
  JobContext context_;
  board::Scheduler scheduler_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> incoming_;
  std::deque<std::function<void()>> calls_;
  // Every job not yet known to have ended, for closing to stop it from its
  // own thread: a job can hold the board thread inside its opening (waiting
  // for a board another process holds) where no step comes by.
  std::vector<std::weak_ptr<Job>> started_;
  bool closing_ = false;
  int64_t nextId_ = 1;
  // Set with anything in incoming_ or calls_ or closing_: the hook between
  // steps looks at it without the mutex.
  std::atomic<bool> pending_{false};

  // The board thread's own.
  std::vector<Taken> running_;
  std::deque<Taken> waiting_;
  QString broken_;

  std::thread::id threadId_;
  std::thread thread_;
};

}  // namespace flash
