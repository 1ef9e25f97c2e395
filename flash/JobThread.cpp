#include "flash/JobThread.h"

#include <algorithm>
#include <exception>
#include <map>
#include <utility>

#include "flash/JobWording.h"

namespace flash {

namespace {

JobResult refusal(ErrorKind kind, const QString& message) {
  JobResult result;
  result.error = kind;
  result.message = message;
  return result;
}

QString inUseText(board::BoardIndex board, int64_t job) {
  return QString("board %1 is in use by job %2").arg(board).arg(job);
}

QString waitingText(board::BoardIndex board, int64_t job) {
  return QString("waiting for board %1, in use by job %2").arg(board).arg(job);
}

QString failureText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return "an unknown failure";
  }
}

}  // namespace

bool JobThread::Job::ended() const {
  const std::lock_guard lock(mutex_);
  return result_.has_value();
}

const JobResult& JobThread::Job::wait() const {
  std::unique_lock lock(mutex_);
  if (!result_ && onBoardThread()) {
    throw std::logic_error("a job cannot be waited for on the board thread that runs it");
  }
  ended_.wait(lock, [&] { return result_.has_value(); });
  return *result_;
}

std::optional<JobResult> JobThread::Job::result() const {
  const std::lock_guard lock(mutex_);
  return result_;
}

JobThread::JobThread(board::BoardLibrary& library, platform::Clock& clock, QString holder)
    : library_(library),
      context_{
          .clock = clock, .library = &library, .libraryPath = fileText(library.path()), .holder = std::move(holder)},
      scheduler_(clock) {
  // Under the mutex, so the thread sees its own id once it looks.
  const std::lock_guard lock(mutex_);
  thread_ = std::thread([this] { main(); });
  threadId_ = thread_.get_id();
}

JobThread::JobThread(std::unique_ptr<board::BoardLibrary> library, platform::Clock& clock, QString holder)
    : JobThread(*library, clock, std::move(holder)) {
  ownLibrary_ = std::move(library);
}

std::shared_ptr<JobThread> JobThread::forLibrary(const std::string& path, platform::Clock& clock,
                                                 const QString& holder) {
  // Threads by the file their library was loaded from; an entry stays
  // until its thread has ended, after its last holder let go.
  struct Registry {
    std::mutex mutex;
    std::condition_variable gone;
    std::map<std::string, std::weak_ptr<JobThread>> threads;
  };
  static Registry& registry = *new Registry;  // never destroyed: threads may end after static destruction began

  std::unique_ptr<board::BoardLibrary> library = board::BoardLibrary::load(path);
  const std::string file = library->loadedFile();
  std::unique_lock lock(registry.mutex);
  for (;;) {
    const auto found = registry.threads.find(file);
    if (found == registry.threads.end()) break;
    if (std::shared_ptr<JobThread> thread = found->second.lock()) return thread;
    registry.gone.wait(lock);
  }
  std::shared_ptr<JobThread> thread(new JobThread(std::move(library), clock, holder), [file](JobThread* ending) {
    delete ending;
    const std::lock_guard lock(registry.mutex);
    registry.threads.erase(file);
    registry.gone.notify_all();
  });
  registry.threads[file] = thread;
  return thread;
}

JobThread::~JobThread() {
  {
    const std::lock_guard lock(mutex_);
    closing_ = true;
    pending_ = true;
    for (const std::weak_ptr<Job>& started : started_) {
      if (const std::shared_ptr<Job> job = started.lock()) job->stop_->store(true);
    }
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

JobThread::Handle JobThread::start(JobRequest request, std::shared_ptr<JobEvents> events,
                                   std::shared_ptr<board::StopFlag> stop) {
  auto job = std::make_shared<Job>();
  job->request_ = std::move(request);
  job->events_ = events ? std::move(events) : std::make_shared<JobEvents>();
  job->stop_ = stop ? std::move(stop) : std::make_shared<board::StopFlag>(false);
  {
    const std::lock_guard lock(mutex_);
    job->id_ = nextId_++;
    job->boardThread_ = threadId_;
    if (closing_) {
      publish(*job, refusal(ErrorKind::Stopped, "stopped before it began: the board thread is closing"));
      return job;
    }
    incoming_.push_back(job);
    std::erase_if(started_, [](const std::weak_ptr<Job>& j) {
      const std::shared_ptr<Job> live = j.lock();
      return !live || live->ended();
    });
    started_.push_back(job);
    pending_ = true;
  }
  wake_.notify_all();
  return job;
}

void JobThread::post(std::function<void()> work) {
  {
    const std::lock_guard lock(mutex_);
    if (closing_) throw std::logic_error("the board thread is closing");
    calls_.push_back(std::move(work));
    pending_ = true;
  }
  wake_.notify_all();
}

void JobThread::publish(Job& job, JobResult result) {
  {
    const std::lock_guard lock(job.mutex_);
    job.result_ = std::move(result);
  }
  job.ended_.notify_all();
}

void JobThread::main() {
  { const std::lock_guard lock(mutex_); }
  try {
    scheduler_.serve([this](const board::Scheduler::Between& state) { return between(state); });
    return;
  } catch (const std::exception& e) {
    failEverything(QString::fromUtf8(e.what()));
  } catch (...) {
    failEverything("an unknown failure");
  }
  // The scheduler cannot be trusted any more: from here on the thread only
  // answers calls and refuses jobs, until it is closed.
  for (;;) {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return pending_.load(); });
    pending_ = false;
    std::deque<std::shared_ptr<Job>> jobs = std::exchange(incoming_, {});
    std::deque<std::function<void()>> calls = std::exchange(calls_, {});
    const bool closing = closing_;
    lock.unlock();
    for (auto& call : calls) call();
    for (auto& job : jobs) publish(*job, refusal(ErrorKind::Internal, broken_));
    if (closing) return;
  }
}

void JobThread::failEverything(const QString& why) {
  broken_ = "the board thread failed: " + why;
  // Runs that never finished are dropped with whatever tasks they had: the
  // scheduler that held them is not run again.
  for (Taken& t : running_) publish(*t.job, refusal(ErrorKind::Internal, broken_));
  for (Taken& t : waiting_) publish(*t.job, refusal(ErrorKind::Internal, broken_));
  running_.clear();
  waiting_.clear();
}

bool JobThread::between(const board::Scheduler::Between& state) {
  if (pending_.load(std::memory_order_acquire)) takeIncoming();
  if (state.ended > 0) finishEnded();
  if (!waiting_.empty()) endStoppedWaiting();
  if (!running_.empty()) return true;
  // Nothing runs, so nothing waits either (a waiting job waits for a running
  // one): sleep until there is work.
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [&] { return pending_.load() || closing_; });
  // Closing with nothing left to take: every job has ended.
  return pending_.load();
}

void JobThread::takeIncoming() {
  std::unique_lock lock(mutex_);
  pending_ = false;
  std::deque<std::shared_ptr<Job>> jobs = std::exchange(incoming_, {});
  std::deque<std::function<void()>> calls = std::exchange(calls_, {});
  const bool closing = closing_;
  lock.unlock();

  for (auto& call : calls) call();
  for (auto& job : jobs) {
    if (closing) {
      publish(*job, refusal(ErrorKind::Stopped, "stopped before it began: the board thread is closing"));
      continue;
    }
    Taken taken;
    taken.job = std::move(job);
    try {
      taken.boards = boardsOf(taken.job->request_);
    } catch (...) {
      publish(*taken.job, refusal(ErrorKind::Internal, failureText(std::current_exception())));
      continue;
    }
    board::BoardIndex board = 0;
    if (const Taken* other = holder(taken.boards, board)) {
      const QString text = inUseText(board, other->job->id_);
      if (!taken.job->request_.wait) {
        publish(*taken.job, refusal(ErrorKind::Busy, text));
        continue;
      }
      try {
        taken.job->events_->log(board, waitingText(board, other->job->id_));
      } catch (...) {
        // A handler that throws ends nothing.
      }
      waiting_.push_back(std::move(taken));
      continue;
    }
    admit(std::move(taken));
  }
  // A job refused at once, or one whose boards all ended in opening, has no
  // task for the scheduler to see end.
  finishEnded();
}

std::vector<board::BoardIndex> JobThread::boardsOf(const JobRequest& request) {
  if (request.op == JobOp::List) return {};
  if (!request.boards) return {request.board};
  if (request.boards->kind != BoardChoice::Kind::All) return request.boards->indices;
  std::vector<board::BoardIndex> all;
  const int32_t highest = library_.getHighestBoardIndex();
  for (int32_t i = 0; i <= highest; ++i) all.push_back(i);
  return all;
}

const JobThread::Taken* JobThread::holder(const std::vector<board::BoardIndex>& boards,
                                          board::BoardIndex& board) const {
  for (const board::BoardIndex wanted : boards) {
    for (const Taken& t : running_) {
      if (std::find(t.boards.begin(), t.boards.end(), wanted) != t.boards.end()) {
        board = wanted;
        return &t;
      }
    }
  }
  return nullptr;
}

void JobThread::admit(Taken taken) {
  Job& job = *taken.job;
  // Stopped before its turn (a cancel, or the thread closing): not one call
  // for it.
  if (job.stop_->load()) {
    publish(job, refusal(ErrorKind::Stopped, "stopped before it began"));
    return;
  }
  try {
    taken.run = std::make_unique<JobRun>(context_, job.request_, *job.events_, *job.stop_);
    if (!taken.run->open()) {
      publish(job, taken.run->finish());
      return;
    }
  } catch (...) {
    publish(job, refusal(ErrorKind::Internal, failureText(std::current_exception())));
    return;
  }
  try {
    taken.run->addTo(scheduler_);
  } catch (...) {
    // Some of its boards may be on the scheduler already: they are stopped
    // and run to their end before the run goes.
    taken.addFailed = true;
    taken.failure = failureText(std::current_exception());
    job.stop_->store(true);
  }
  running_.push_back(std::move(taken));
}

void JobThread::finishEnded() {
  // Jobs admitted from the waiting ones may have ended in opening: round
  // again until nothing more ends.
  while (finishEndedOnce()) admitWaiting();
}

bool JobThread::finishEndedOnce() {
  bool freed = false;
  for (auto it = running_.begin(); it != running_.end();) {
    if (!it->run->ended()) {
      ++it;
      continue;
    }
    JobResult result;
    try {
      result = it->run->finish();
    } catch (...) {
      result = refusal(ErrorKind::Internal, failureText(std::current_exception()));
    }
    if (it->addFailed) {
      result.error = ErrorKind::Internal;
      result.message = it->failure;
    }
    publish(*it->job, std::move(result));
    it = running_.erase(it);
    freed = true;
  }
  return freed;
}

void JobThread::admitWaiting() {
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    board::BoardIndex board = 0;
    if (holder(it->boards, board) != nullptr) {
      ++it;
      continue;
    }
    Taken taken = std::move(*it);
    it = waiting_.erase(it);
    admit(std::move(taken));
    // What was admitted may hold boards later ones wait for: look again
    // from the first, in the order they came.
    it = waiting_.begin();
  }
}

void JobThread::endStoppedWaiting() {
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (!it->job->stop_->load()) {
      ++it;
      continue;
    }
    board::BoardIndex board = 0;
    const Taken* other = holder(it->boards, board);
    publish(*it->job,
            refusal(ErrorKind::Stopped, other != nullptr ? "stopped while " + waitingText(board, other->job->id_)
                                                         : QString("stopped before it began")));
    it = waiting_.erase(it);
  }
}

}  // namespace flash
