// serve: jobs from local clients over a Unix socket, all on one board thread.
//
// One thread (this one) owns the socket, the clients and the job table and
// never waits on the board thread: the board thread only appends its events
// to a client's outgoing queue and wakes the loop; what must ask the board
// thread (the board list, whether a start was taken or refused) runs on a
// second thread, the lane, which answers into the client's queue.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "board/BoardLibrary.h"
#include "cli/CommandTable.h"
#include "cli/Failure.h"
#include "cli/MetricsOption.h"
#include "cli/ServeProtocol.h"
#include "cli/Wording.h"
#include "flash/JobResults.h"
#include "flash/JobRun.h"
#include "flash/JobThread.h"
#include "platform/Clock.h"
#include "platform/UnixSocket.h"

namespace cli {
namespace {

using Clock = std::chrono::steady_clock;

// Written by the signal handlers and by any thread that has something for
// the loop; the loop reads it empty.
int wakeFd = -1;
// A count and not a flag: the loop compares it with stopsHeard_, so a second signal is still
// noticed after the first was dealt with.
std::atomic<int> signalsSeen{0};

// Adds one to the eventfd's counter, which makes wakeFd readable; several wakes before the loop
// looks merge into one. The result can be ignored: a nonblocking write is refused only when the
// counter is full, and then the loop is due to wake anyway.
void wake() noexcept {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeFd, &one, sizeof(one));
}

// Keeps to an atomic add and a write(), which a signal handler may use. The count rises before the
// wake, so the woken loop finds it.
extern "C" void onStopSignal(int) {
  signalsSeen.fetch_add(1, std::memory_order_relaxed);
  wake();
}

// A client's outgoing lines beyond this many bytes stop the reading of its
// requests until it reads its answers: a flood costs the server no memory.
constexpr qint64 OutgoingLimit = 4 << 20;
// Requests of one client waiting for the lane, likewise.
constexpr int LaneLimit = 32;

// One connection, shared by the loop, the lane and the board thread. The fields above the mutex
// belong to the loop's thread, except the atomic atLane; those below it are touched under the
// mutex. Sinks and lane work hold shared pointers, so the object can outlive its connection: fd is
// -1 from then on.
struct Client {
  int number = 0;
  int fd = -1;
  platform::PeerCredentials peer;
  QString user;
  // The start of a line whose newline has not arrived yet, kept from one read to the next.
  QByteArray in;
  bool skipping = false;  // the rest of a line too long to take
  Clock::time_point lastHeard = Clock::now();
  bool closeWhenFlushed = false;
  // Requests posted to the lane and not yet done: raised by the loop, lowered by the lane. It
  // pauses reading at LaneLimit and keeps the client from being closed as idle.
  std::atomic<int> atLane{0};

  std::mutex mutex;
  std::deque<QByteArray> out;
  // How much of out.front() has been sent, so that a partial send resumes at the right byte.
  qsizetype outOffset = 0;
  // The sum of the queued lines' full sizes; a half-sent line counts whole until its last byte is
  // gone.
  qint64 outBytes = 0;
  int queuedEvents = 0;
  bool gone = false;

  // From any thread. An event is dropped when maxEvents are unread.
  enum class Line { Answer, Event, Result };
  // False means the line was not queued, because the client is gone or the event limit is reached.
  // Answers and results pass the limit: with maxEvents 10000 and 10000 events unread, the next
  // event is refused but a result still goes in.
  bool push(QByteArray line, Line kind, int maxEvents) {
    bool wasEmpty = false;
    {
      const std::lock_guard lock(mutex);
      if (gone) return false;
      if (kind == Line::Event && queuedEvents >= maxEvents) return false;
      wasEmpty = out.empty();
      outBytes += line.size();
      if (kind == Line::Event) ++queuedEvents;
      out.push_back(std::move(line));
    }
    // Only the step from empty to filled needs a wake, since the loop already polls for POLLOUT
    // while lines are queued. It comes after the lock is released, so the woken loop does not run
    // into it.
    if (wasEmpty) wake();
    return true;
  }
};

QJsonObject clientJson(const platform::PeerCredentials& peer, const QString& user) {
  return {{"pid", static_cast<qint64>(peer.pid)}, {"uid", static_cast<qint64>(peer.uid)}, {"user", user}};
}

// One job's events on their way to its client, as the core's objects with
// the job's number. Until the start is answered they wait here, so a client
// hears of its job before its first event.
class JobSink final : public flash::JobEvents {
 public:
  JobSink(std::shared_ptr<Client> client, int maxEvents) : client_(std::move(client)), maxEvents_(maxEvents) {}

  void progress(const flash::ProgressEvent& event) override { send(flash::eventJson(event)); }
  void log(board::BoardIndex board, const QString& text) override { send(flash::logEventJson(board, text)); }
  // Queued as an ordinary event, so it can be dropped like one. The job's final result is another
  // line, sent by finishJobs outside the event limit.
  void boardEnded(const flash::BoardJobResult& result) override {
    QJsonObject event = result.json;
    event.insert("event", "result");
    send(event);
  }

  // Queues the start's answer, then what came before it.
  void announce(int64_t job, const QByteArray& answerLine) {
    // Held to the end, so an event from the board thread cannot slip in between the answer and the
    // early events.
    const std::lock_guard lock(mutex_);
    job_ = job;
    // For a notification the answer is an empty line: flush sends zero bytes for it and takes it
    // off the queue, so the client sees nothing.
    client_->push(answerLine, Client::Line::Answer, maxEvents_);
    announced_ = true;
    for (QJsonObject& event : early_) pass(event);
    early_.clear();
  }

  int64_t dropped() const {
    const std::lock_guard lock(mutex_);
    return dropped_;
  }

 private:
  void send(QJsonObject event) {
    const std::lock_guard lock(mutex_);
    if (!announced_) {
      // The wait before the start is answered has the same bound as the client's queue; events
      // beyond it are counted, not kept.
      if (static_cast<int>(early_.size()) < maxEvents_) {
        early_.push_back(std::move(event));
      } else {
        ++dropped_;
      }
      return;
    }
    pass(event);
  }
  // The caller holds mutex_. The job's number is added here because early events arrive before
  // announce has set it.
  void pass(QJsonObject& event) {
    event.insert("job", static_cast<qint64>(job_));
    if (client_->push(rpc::notification("event", event), Client::Line::Event, maxEvents_)) return;
    // The old value is tested, so one failed push sends the notice and later ones just count. The
    // notice goes as an Answer because the event limit that refused the event would refuse it too.
    if (dropped_++ == 0) {
      // Told once; the job goes on and its result comes as always.
      client_->push(
          rpc::notification("events_dropped", {{"job", static_cast<qint64>(job_)},
                                               {"message", QString("more than %1 events unread: this job's events are "
                                                                   "dropped until they are read; its result is kept")
                                                               .arg(maxEvents_)}}),
          Client::Line::Answer, maxEvents_);
    }
  }

  std::shared_ptr<Client> client_;
  int maxEvents_;
  // Guards the fields below. It is held while push takes the client's mutex, so the order is sink
  // first, then client; taking them the other way round could deadlock.
  mutable std::mutex mutex_;
  int64_t job_ = 0;
  bool announced_ = false;
  std::vector<QJsonObject> early_;
  int64_t dropped_ = 0;
};

// A job's row in the table, used by the loop's thread alone. What the board thread shares are the
// objects behind stop and sink, not the row.
struct Job {
  flash::JobThread::Handle handle;
  std::shared_ptr<board::StopFlag> stop;
  std::shared_ptr<JobSink> sink;
  std::weak_ptr<Client> client;
  QJsonObject owner;
  QString op;
  // A write's label in the line's figures (--metrics-file); empty for
  // other jobs.
  QString metricsJob;
  QJsonValue boards;
  // Set once the start has been answered. Until then finishJobs passes the job over, even if it
  // has ended, so its result cannot come before its answer.
  bool announced = false;
  bool ended = false;
  QJsonObject result;
  Clock::time_point endedAt;
};

// One thread for what must wait on the board thread.
class Lane {
 public:
  Lane() : thread_([this] { main(); }) {}
  // Work already posted still runs: main returns only when it finds the queue empty, and join
  // waits for that.
  ~Lane() {
    {
      const std::lock_guard lock(mutex_);
      closing_ = true;
    }
    ready_.notify_all();
    thread_.join();
  }
  void post(std::function<void()> work) {
    {
      const std::lock_guard lock(mutex_);
      work_.push_back(std::move(work));
    }
    ready_.notify_all();
  }

 private:
  void main() {
    for (;;) {
      std::unique_lock lock(mutex_);
      // Closing alone does not end the thread. With three items queued at closing, the wait passes
      // at once three times and the fourth pass finds the queue empty and returns.
      ready_.wait(lock, [&] { return closing_ || !work_.empty(); });
      if (work_.empty()) return;
      std::function<void()> work = std::move(work_.front());
      work_.pop_front();
      // Released before the work runs, which may wait long on the board thread; otherwise post
      // would block the loop for as long.
      lock.unlock();
      work();
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> work_;
  bool closing_ = false;
  // Declared last because it starts in the constructor and uses the mutex, the condition and the
  // queue at once; they must be built before it.
  std::thread thread_;
};

// What the board thread says of a finished call, or a failure's text.
QString failureText(std::exception_ptr failure) {
  // Rethrowing is what gives access to the type behind the pointer, which must not be null; the
  // caller passes current_exception() from inside a catch.
  try {
    std::rethrow_exception(failure);
  } catch (const platform::UserError& e) {
    return e.message();
  } catch (const std::exception& e) {
    return QString::fromLocal8Bit(e.what());
  } catch (...) {
    return "an unknown failure";
  }
}

// Runs the whole service from one loop. A start goes to the board thread and into jobs_; the lane
// waits until it was taken and puts its id in admitted_; finishJobs then answers it, releases its
// held events and, once it has ended, sends its result. Tables and connections are changed only on
// the loop's thread, so they have no lock. The lane and the board thread hand things over through
// admitted_ and the clients' queues, each with its own mutex.
class Server {
 public:
  // Checks the group and opens the metrics file before run opens the socket, so a bad option fails
  // while no client can connect.
  Server(const Options& o, Output& out) : settings_(o.serve), out_(out) {
    limits_.maxLine = settings_.maxLine;
    if (settings_.allowGroup) {
      group_ = platform::groupId(qs(*settings_.allowGroup));
      if (!group_) throw Failure(ExitUsage, "--allow-group: no group is named " + qs(*settings_.allowGroup));
    }
    libraryPath_ = o.library.value_or(board::BoardLibrary::configuredPath());
    if (o.metricsFile) {
      try {
        metrics_ = std::make_unique<flash::MetricsFile>(qs(*o.metricsFile));
      } catch (const flash::JobError& e) {
        throw Failure(e.kind(), e.message());
      }
    }
  }

  // The socket is taken before the board library is loaded; a library that does not load closes it
  // again before the failure is passed on.
  int run() {
    listen();
    try {
      thread_ = flash::JobThread::forLibrary(libraryPath_, platform::clock(), "vorlin-flash serve");
    } catch (const board::LibraryLoadError& e) {
      closeListener();
      throw Failure(ExitBoard, QString::fromLocal8Bit(e.what()));
    }
    out_.note("serving on " + where_ + " for " + platform::userName(::getuid()) +
              (settings_.allowGroup ? " and group " + qs(*settings_.allowGroup) : QString()) + ", board library " +
              qs(libraryPath_));
    loop();
    // Every job has ended and every client has had its results.
    lane_.reset();
    // After the lane, whose remaining work still calls the board thread through pointers of its
    // own.
    thread_.reset();
    out_.result.insert("socket", where_);
    // Counts each job handed to the board thread, including those it then refused as a whole.
    out_.result.insert("jobs", static_cast<qint64>(nextOrder_));
    return ExitDone;
  }

 private:
  // A socket passed in from outside wins over --socket, and --socket over the standard path.
  // socketPath_ is set only for a socket opened here, since closeListener needs it for removal.
  void listen() {
    if (const std::optional<int> fd = platform::activatedSocket()) {
      listener_.fd = *fd;
      activated_ = true;
      where_ = "the socket passed by the service manager";
      return;
    }
    QString path;
    bool ownFolder = false;
    if (settings_.socket) {
      path = qs(*settings_.socket);
    } else if (const std::optional<QString> standard = platform::defaultSocketPath()) {
      path = *standard;
      ownFolder = true;
    } else {
      throw Failure(ExitUsage,
                    "XDG_RUNTIME_DIR is not set, so there is no private folder for the socket: give --socket PATH");
    }
    try {
      listener_ = platform::listenUnix(path, ownFolder, group_);
    } catch (const platform::UserError& e) {
      throw Failure(ExitFile, e.message());
    }
    socketPath_ = path;
    where_ = path;
  }

  // May be called again: the fd of -1 makes later calls return, as each further stop signal does.
  // A socket passed by the service manager is closed here, but its path is left in place.
  void closeListener() {
    if (listener_.fd < 0) return;
    if (!activated_) platform::removeListeningSocket(socketPath_, listener_);
    ::close(listener_.fd);
    listener_.fd = -1;
  }

  // --- the loop ---

  void loop() {
    for (;;) {
      if (signalsSeen.load() > stopsHeard_) heardStop();
      // allEnded is true for an empty table, so an idle server leaves at once. A job whose start
      // is unanswered is in the table and not ended, and so keeps the loop going.
      if (stopping_ && allEnded() && outstanding_ == 0) break;
      std::vector<pollfd> fds;
      // The order of the slots matters below: wakeFd is 0, the listener is 1 while open, then come
      // the clients in the order of clients_. So the first client is at fds[2], or at fds[1] once
      // the listener is closed.
      fds.push_back({wakeFd, POLLIN, 0});
      if (listener_.fd >= 0) fds.push_back({listener_.fd, POLLIN, 0});
      const size_t firstClient = fds.size();
      for (const auto& c : clients_) {
        // A client that is neither read nor written stays in the list with no events: poll reports
        // a hangup or an error all the same.
        short events = 0;
        if (reading(*c)) events |= POLLIN;
        if (hasOutput(*c)) events |= POLLOUT;
        fds.push_back({c->fd, events, 0});
      }
      // Jobs are looked at for their end now and then; everything else
      // wakes the loop.
      const int timeout = anyRunning() ? 5 : 1000;
      // After EINTR the revents are still the zeros set above, so nothing is served in this round
      // and the next one looks at the signal count.
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
        throw Failure(ExitInternal, "poll failed: " + QString::fromLocal8Bit(std::strerror(errno)));
      }
      if (fds[0].revents & POLLIN) {
        uint64_t count = 0;
        // One read takes all the wakes so far. It must come before finishJobs looks at admitted_:
        // an id added later then makes wakeFd readable again and is not left until the timeout.
        [[maybe_unused]] const ssize_t n = ::read(wakeFd, &count, sizeof(count));
      }
      if (listener_.fd >= 0 && (fds[1].revents & POLLIN)) accept();
      // Clients by number: accept() may have added some past the fds.
      std::vector<std::shared_ptr<Client>> polled(clients_.begin(),
                                                  clients_.begin() + static_cast<long>(fds.size() - firstClient));
      for (size_t i = 0; i < polled.size(); ++i) {
        const short revents = fds[firstClient + i].revents;
        Client& c = *polled[i];
        if (revents & POLLOUT) flush(c);
        if (revents & POLLIN) readFrom(c);
        // When bytes are waiting as well, readFrom takes them first, and a later read that returns
        // 0 drops the client.
        if ((revents & (POLLHUP | POLLERR)) && !(revents & POLLIN)) drop(c, false);
      }
      // Before closeIdle on purpose: the end of a job does not renew lastHeard, so after a job of
      // 90 s with a limit of 60 s the client is let go in this same round. Its result is in the
      // queue by then and goes out ahead of the closing.
      finishJobs();
      closeIdle();
      // Closed clients leave the list only here. Removing them earlier would break the match
      // between polled and fds, and the Client references in use during the round.
      std::erase_if(clients_, [](const std::shared_ptr<Client>& c) { return c->fd < 0; });
    }
    finalFlush();
  }

  // Holding back POLLIN is how a client is slowed: its unread requests stay in the kernel until
  // its queue is below 4194304 bytes and fewer than 32 of its requests are at the lane.
  bool reading(const Client& c) const {
    const std::lock_guard lock(const_cast<Client&>(c).mutex);
    return !c.closeWhenFlushed && c.outBytes < OutgoingLimit && c.atLane.load() < LaneLimit;
  }
  static bool hasOutput(Client& c) {
    const std::lock_guard lock(c.mutex);
    return !c.out.empty();
  }
  bool allEnded() const {
    return std::all_of(jobs_.begin(), jobs_.end(), [](const auto& j) { return j.second.ended; });
  }
  bool anyRunning() const { return !allEnded(); }

  void heardStop() {
    // Read once, so a signal that arrives during this method leaves the count above stopsHeard_
    // and is heard in the next round. Two signals seen together give one note.
    const int seen = signalsSeen.load();
    if (stopsHeard_ == 0) {
      out_.note("stopping: every job ends at its next safe point, then the server exits");
    } else {
      out_.note("still stopping: the jobs end at their safe points first");
    }
    stopsHeard_ = seen;
    stopping_ = true;
    // Setting a flag that is already set changes nothing, so this may run for each signal. No job
    // can be missed: start refuses once stopping_ is set, on this same thread.
    for (auto& [id, job] : jobs_) {
      if (!job.ended) job.stop->store(true);
    }
    closeListener();
  }

  // --- clients ---

  void accept() {
    // Takes one connection a round; poll reports the listener again while more are waiting. A
    // failure, such as a client that has already left, is passed over.
    const int fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    // A small kernel buffer: what a client has not read waits in its queue
    // here, where --max-queued-events bounds it.
    const int sendBuffer = 32 << 10;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer));
    auto c = std::make_shared<Client>();
    c->fd = fd;
    c->number = ++clientCount_;
    QString refusal;
    try {
      c->peer = platform::peerCredentials(fd);
      c->user = platform::userName(c->peer.uid);
      // Admission comes before the count, so a user who may not enter is told that, even when the
      // server is full.
      if (!admitted(c->peer)) {
        refusal = QString("user %1 (%2) may not use this server: it serves %3")
                      .arg(c->user)
                      .arg(c->peer.uid)
                      .arg(platform::userName(::getuid()) +
                           (settings_.allowGroup ? " and the group " + qs(*settings_.allowGroup) : QString()));
      } else if (static_cast<int>(clients_.size()) >= settings_.maxClients) {
        refusal = QString("the server has %1 clients already (--max-clients)").arg(settings_.maxClients);
      }
    } catch (const platform::UserError& e) {
      refusal = e.message();
    }
    if (!refusal.isEmpty()) {
      // Told before any of its bytes are read, and let go.
      const QByteArray line = rpc::errorAnswer(rpc::Error(rpc::Refused, refusal, flash::ErrorKind::Usage));
      // A single try without waiting: a client that does not take the refusal must not hold up the
      // others.
      [[maybe_unused]] const ssize_t n = ::send(fd, line.constData(), static_cast<size_t>(line.size()), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
      return;
    }
    clients_.push_back(std::move(c));
  }

  bool admitted(const platform::PeerCredentials& peer) const {
    // The server's own user needs no group. Without --allow-group nobody else enters, root
    // included.
    if (peer.uid == ::getuid()) return true;
    return group_ && platform::peerInGroup(peer, *group_);
  }

  // Sends until the queue is empty or the kernel takes no more. Of a 100-byte line with 60 bytes
  // taken, outOffset becomes 60 and the next call sends the other 40. The lock is held throughout,
  // which is short because the send does not wait.
  void flush(Client& c) {
    std::unique_lock lock(c.mutex);
    while (!c.out.empty()) {
      QByteArray& line = c.out.front();
      const ssize_t n = ::send(c.fd, line.constData() + c.outOffset, static_cast<size_t>(line.size() - c.outOffset),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        // drop takes the same mutex, which is not recursive; calling it with the lock held would
        // hang the loop.
        lock.unlock();
        drop(c, false);
        return;
      }
      c.outOffset += n;
      if (c.outOffset < line.size()) return;
      c.outBytes -= line.size();
      // Only events count against the event limit; an event is the only
      // line that starts this way.
      if (line.startsWith("{\"jsonrpc\":\"2.0\",\"method\":\"event\"")) --c.queuedEvents;
      c.out.pop_front();
      c.outOffset = 0;
    }
    if (c.closeWhenFlushed) {
      lock.unlock();
      drop(c, true);
    }
  }

  // One recv of at most 65536 bytes a round, so a busy client cannot keep the others waiting.
  // Lines are cut at the newline: "ab\ncd" handles "ab" and leaves "cd" in c.in for the next read.
  void readFrom(Client& c) {
    char buffer[65536];
    const ssize_t n = ::recv(c.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    // A return of 0 means the client has ended its sending side. It is dropped with whatever it is
    // still owed, so a client has to keep that side open until its answers are in.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      drop(c, false);
      return;
    }
    if (n < 0) return;
    c.lastHeard = Clock::now();
    qsizetype from = 0;
    const QByteArrayView got(buffer, n);
    while (from < got.size()) {
      const qsizetype end = got.indexOf('\n', from);
      const QByteArrayView part = got.sliced(from, (end < 0 ? got.size() : end) - from);
      if (!c.skipping) c.in.append(part);
      // Tested after the append, newline not counted: a line of exactly maxLine bytes passes.
      // Testing while the line is still growing bounds c.in to maxLine plus one buffer.
      if (!c.skipping && c.in.size() > limits_.maxLine) {
        reply(c, rpc::errorAnswer(
                     rpc::Error(rpc::InvalidRequest,
                                QString("the line is longer than %1 bytes: skipped to its end").arg(limits_.maxLine))));
        c.in.clear();
        c.skipping = true;
      }
      if (end < 0) break;
      // This newline ends the skipped line, so the next byte starts a normal one.
      if (c.skipping) {
        c.skipping = false;
      } else {
        QByteArray line = std::exchange(c.in, {});
        if (line.endsWith('\r')) line.chop(1);
        if (!line.trimmed().isEmpty()) handle(c, line);
      }
      from = end + 1;
      if (c.fd < 0) return;
    }
  }

  // The client is gone (or let go): its running jobs stop at their safe
  // points; their results stay in the table.
  void drop(Client& c, bool flushed) {
    // Makes a second drop harmless, as when flush drops a client that is then read in the same
    // round.
    if (c.fd < 0) return;
    {
      const std::lock_guard lock(c.mutex);
      // Set under the same lock as the clear: a push from another thread is either cleared here or
      // refused, and no line stays queued for a closed connection.
      c.gone = true;
      c.out.clear();
    }
    ::close(c.fd);
    // The kernel may give the number to the next connection, so it must not be used again through
    // this client.
    c.fd = -1;
    int stopped = 0;
    for (auto& [id, job] : jobs_) {
      if (job.ended || job.client.lock().get() != &c) continue;
      job.stop->store(true);
      ++stopped;
    }
    if (stopped > 0 && !flushed) {
      out_.note(QString("client %1 (%2, process %3) went away: its %4 stop at their next safe point")
                    .arg(c.number)
                    .arg(c.user)
                    .arg(c.peer.pid)
                    .arg(stopped == 1 ? QString("job") : QString("%1 jobs").arg(stopped)));
    }
  }

  void closeIdle() {
    const auto now = Clock::now();
    for (const auto& c : clients_) {
      // A client with a request at the lane is still waiting for the server, however long it has
      // been silent.
      if (c->fd < 0 || c->closeWhenFlushed || c->atLane.load() > 0) continue;
      if (now - c->lastHeard < std::chrono::seconds(settings_.idleSeconds)) continue;
      const bool busy = std::any_of(jobs_.begin(), jobs_.end(),
                                    [&](const auto& j) { return !j.second.ended && j.second.client.lock() == c; });
      if (busy) continue;
      reply(*c, rpc::errorAnswer(rpc::Error(
                    rpc::Refused, QString("nothing asked for %1 s: disconnected").arg(settings_.idleSeconds))));
      // Stops further reading; flush closes the connection once the message above has been sent.
      c->closeWhenFlushed = true;
    }
  }

  void finalFlush() {
    // Every client gets what it is owed, for a while at most.
    const auto until = Clock::now() + std::chrono::seconds(5);
    // The five seconds are shared by all clients. The poll's 100 ms keeps the limit in view when
    // none of them reads.
    while (Clock::now() < until) {
      std::vector<pollfd> fds;
      std::vector<std::shared_ptr<Client>> waiting;
      for (const auto& c : clients_) {
        if (c->fd >= 0 && hasOutput(*c)) {
          fds.push_back({c->fd, POLLOUT, 0});
          waiting.push_back(c);
        }
      }
      if (fds.empty()) break;
      if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) break;
      for (size_t i = 0; i < fds.size(); ++i) {
        // A hangup goes to flush as well: its send fails and drops the client, which takes it out
        // of the next round's list.
        if (fds[i].revents & (POLLOUT | POLLHUP | POLLERR)) flush(*waiting[i]);
      }
    }
    for (const auto& c : clients_) {
      if (c->fd >= 0) {
        ::close(c->fd);
        c->fd = -1;
      }
    }
    clients_.clear();
  }

  void reply(Client& c, const QByteArray& line) { c.push(line, Client::Line::Answer, settings_.maxQueuedEvents); }

  // --- requests ---

  void handle(Client& c, const QByteArray& line) {
    // Declared outside the try, so the catch still knows the id and whether an answer is wanted
    // when a later step throws.
    rpc::Request request;
    try {
      request = rpc::parseLine(line, limits_);
      if (request.method == "version") {
        rpc::noParams(request.params, request.method);
        answer(c, request, rpc::versionJson());
      } else if (request.method == "boards") {
        rpc::noParams(request.params, request.method);
        boards(c, request);
      } else if (request.method == "start") {
        start(c, request);
      } else if (request.method == "cancel") {
        cancel(c, request);
      } else if (request.method == "jobs") {
        rpc::noParams(request.params, request.method);
        answer(c, request, QJsonObject{{"jobs", jobsJson()}});
      } else {
        throw rpc::Error(rpc::MethodNotFound,
                         "no method '" + request.method + "' (boards, start, cancel, jobs, version)");
      }
    } catch (rpc::Error& e) {
      // Errors thrown while checking parameters carry no id and take the request's. A
      // notification's failure stays unanswered, except when the line was no valid request, as
      // JSON-RPC has it.
      if (e.id.isNull()) e.id = request.id;
      if (!request.notification || e.code == rpc::ParseError || e.code == rpc::InvalidRequest) {
        reply(c, rpc::errorAnswer(e));
      }
    }
  }

  void answer(Client& c, const rpc::Request& request, const QJsonValue& result) {
    if (!request.notification) reply(c, rpc::answer(request.id, result));
  }

  // Finds the owning pointer for work that outlives this round. Clients are removed only at the
  // end of a round, so one being served is in the list.
  std::shared_ptr<Client> shared(Client& c) const {
    for (const auto& s : clients_) {
      if (s.get() == &c) return s;
    }
    return {};
  }

  void boards(Client& c, const rpc::Request& request) {
    std::shared_ptr<Client> client = shared(c);
    std::shared_ptr<flash::JobThread> thread = thread_;
    const int maxEvents = settings_.maxQueuedEvents;
    // Raised before the post, so reading sees the request at once; the lane lowers it when the
    // work is done.
    ++client->atLane;
    lane_->post([client, thread, request, maxEvents] {
      QByteArray line;
      try {
        const QJsonObject list = thread->call([](board::BoardLibrary& library) { return flash::boardsJson(library); });
        line = rpc::answer(request.id, list);
      } catch (...) {
        // A failure becomes the answer: an exception that left the lane's thread would end the
        // whole process.
        line =
            rpc::errorAnswer(rpc::Error(rpc::Refused, "the board list failed: " + failureText(std::current_exception()),
                                        flash::ErrorKind::NoBoard, request.id));
      }
      if (!request.notification) client->push(line, Client::Line::Answer, maxEvents);
      --client->atLane;
      // Needed besides the push: atLane has just fallen, which may let the loop read this client
      // again, and push does not wake it when lines were already queued.
      wake();
    });
  }

  void start(Client& c, const rpc::Request& request) {
    if (stopping_) {
      throw rpc::Error(rpc::Refused, "the server is stopping: it takes no new job", flash::ErrorKind::Stopped);
    }
    flash::JobRequest job = rpc::startRequest(request.params, clientFolder(c.peer));
    if (job.op == flash::JobOp::List) {
      throw rpc::Error(rpc::InvalidParams, "op: list is the method boards, not a job");
    }
    job.commandArguments = {QString::fromUtf8(QJsonDocument(request.params).toJson(QJsonDocument::Compact))};
    std::shared_ptr<Client> client = shared(c);
    Job entry;
    entry.stop = std::make_shared<board::StopFlag>(false);
    entry.sink = std::make_shared<JobSink>(client, settings_.maxQueuedEvents);
    entry.client = client;
    entry.owner = clientJson(c.peer, c.user);
    entry.op = flash::jobOpName(job.op);
    // What the row needs from the request is taken here and just below, before job is moved into
    // the board thread's start.
    if (job.op == flash::JobOp::Write) entry.metricsJob = flash::metricsJobOfImage(qs(job.file));
    const QJsonObject asJson = flash::jobRequestJson(job);
    entry.boards = asJson.contains("boards") ? asJson.value("boards") : QJsonValue(0);
    const bool waits = job.wait;
    // The job can run and send events from here on, before its number is known to the table; the
    // sink holds them until announce.
    entry.handle = thread_->start(std::move(job), entry.sink, entry.stop);
    const int64_t id = entry.handle->id();
    ++nextOrder_;
    const QByteArray accepted = rpc::answer(request.id, QJsonObject{{"job", static_cast<qint64>(id)}});
    if (waits) {
      // A job that waits for its boards is taken at once; a refusal comes
      // as its result.
      entry.announced = true;
      entry.sink->announce(id, request.notification ? QByteArray() : accepted);
      jobs_.emplace(id, std::move(entry));
      return;
    }
    jobs_.emplace(id, std::move(entry));
    // Once the board thread has taken the job it is running, or it was
    // refused as a whole (a busy board, a file it cannot read) and nothing
    // reached a board: then the start is answered with the error.
    ++outstanding_;
    ++client->atLane;
    std::shared_ptr<flash::JobThread> thread = thread_;
    // The capture of this is good for as long as the lane runs, since run resets the lane while
    // the server still exists. The lane leaves jobs_ alone and hands over just the id.
    lane_->post([this, thread, id, client] {
      try {
        // Calls taken in the same turn as the job run before it; a second
        // call comes after it was taken.
        thread->call([](board::BoardLibrary&) { return 0; });
        thread->call([](board::BoardLibrary&) { return 0; });
      } catch (...) {
        // A closing thread ends the job stopped; its result says so.
      }
      const std::lock_guard lock(admittedMutex_);
      admitted_.push_back(id);
      --client->atLane;
      wake();
    });
    (void)accepted;
    // Coming after the post is no race: the map is read by finishJobs, which runs on this thread
    // in a later step of the round.
    pendingAnswers_[id] = {request.id, request.notification};
  }

  // Looked up at each start, so a client that has changed folder is followed. The name is empty
  // when the link cannot be read.
  QString clientFolder(const platform::PeerCredentials& peer) const {
    // The folder the client ran in, as its relative names mean; a process
    // of another user may not let us see it.
    const QString link = QFile::symLinkTarget(QString("/proc/%1/cwd").arg(peer.pid));
    return link;
  }

  // The right to cancel follows the user, not the connection: a job of uid 1000 can be cancelled
  // from any connection of uid 1000, or by the server's own user. A job that has ended is no error
  // and is answered as ended.
  void cancel(Client& c, const rpc::Request& request) {
    const int64_t id = rpc::jobParam(request.params);
    const auto it = jobs_.find(id);
    if (it == jobs_.end()) throw rpc::Error(rpc::InvalidParams, QString("job: there is no job %1").arg(id));
    Job& job = it->second;
    const uid_t owner = static_cast<uid_t>(job.owner.value("uid").toInteger());
    if (c.peer.uid != owner && c.peer.uid != ::getuid()) {
      throw rpc::Error(rpc::Refused, QString("job %1 is %2's: only they or the server's user may cancel it")
                                         .arg(id)
                                         .arg(job.owner.value("user").toString()));
    }
    if (!job.ended) job.stop->store(true);
    answer(c, request, QJsonObject{{"job", static_cast<qint64>(id)}, {"state", job.ended ? "ended" : "stopping"}});
  }

  QJsonArray jobsJson() const {
    QJsonArray list;
    for (const auto& [id, job] : jobs_) {
      // The sink keeps the Client object alive as long as the job is listed, so the open fd is
      // what tells whether the client is still connected.
      QJsonObject entry{{"job", static_cast<qint64>(id)},
                        {"op", job.op},
                        {"boards", job.boards},
                        {"client", job.owner},
                        {"connected", !job.client.expired() && job.client.lock()->fd >= 0}};
      if (job.ended) {
        entry.insert("state", "ended");
        entry.insert("result", job.result);
      } else {
        entry.insert("state", job.stop->load() ? "stopping" : "running");
      }
      const int64_t dropped = job.sink->dropped();
      if (dropped > 0) entry.insert("events_dropped", static_cast<qint64>(dropped));
      list.append(entry);
    }
    return list;
  }

  // --- jobs ending ---

  void finishJobs() {
    std::vector<int64_t> admitted;
    {
      const std::lock_guard lock(admittedMutex_);
      // Swapped out under the lock and worked through after it, so the lane is not held up while
      // the answers are made.
      admitted.swap(admitted_);
    }
    for (const int64_t id : admitted) {
      --outstanding_;
      Job& job = jobs_.at(id);
      const auto [requestId, notification] = pendingAnswers_.at(id);
      pendingAnswers_.erase(id);
      const std::optional<flash::JobResult> result = job.handle->result();
      const std::shared_ptr<Client> client = job.client.lock();
      // An error with no board in the result means that nothing was started. No result yet, or one
      // with boards, means that the job was accepted.
      if (result && result->boards.empty() && result->error != flash::ErrorKind::None) {
        // Refused as a whole: not a job, an error.
        if (client && !notification) {
          reply(*client, rpc::errorAnswer(rpc::Error(rpc::Refused, result->message, result->error, requestId)));
        }
        // The row goes, so a refused job is not listed among the results. The reference job is
        // dead from here, hence the continue.
        jobs_.erase(id);
        continue;
      }
      job.announced = true;
      // Puts the answer and the held events in the queue before the loop below, which may send
      // this job's result in the same round.
      job.sink->announce(
          id, notification ? QByteArray() : rpc::answer(requestId, QJsonObject{{"job", static_cast<qint64>(id)}}));
    }
    for (auto& [id, job] : jobs_) {
      if (job.ended || !job.announced || !job.handle->ended()) continue;
      const std::optional<flash::JobResult> ended = job.handle->result();
      const flash::JobResult& result = *ended;
      job.ended = true;
      job.endedAt = Clock::now();
      job.result = result.json();
      recordMetrics(job, result);
      QJsonObject params = job.result;
      params.insert("job", static_cast<qint64>(id));
      params.insert("words", rpc::boardWords(result));
      // The result is already stored in the row, so it stays available through the jobs method
      // when the client has gone.
      if (const std::shared_ptr<Client> client = job.client.lock()) {
        client->push(rpc::notification("result", params), Client::Line::Result, settings_.maxQueuedEvents);
      }
    }
    // The table keeps the latest ended jobs.
    std::vector<int64_t> ended;
    for (const auto& [id, job] : jobs_) {
      if (job.ended) ended.push_back(id);
    }
    const auto keep = static_cast<size_t>(std::max(0, settings_.keptResults));
    // ended is in rising order of id, so the lowest ids go first: with 103 ended and 100 kept, i
    // runs over 0, 1 and 2. Adding keep to i avoids the wrap that size less keep would give with
    // fewer ended than kept. Running jobs are not counted.
    for (size_t i = 0; i + keep < ended.size(); ++i) jobs_.erase(ended[i]);
  }

  // A write's boards into the line's figures. The job has ended whatever
  // the file says, so a file that cannot take them is the server's warning,
  // on its own output, not the job's failure.
  void recordMetrics(const Job& job, const flash::JobResult& result) {
    if (!metrics_ || job.metricsJob.isEmpty()) return;
    try {
      metrics_->recordJob(job.metricsJob, result);
    } catch (const flash::JobError& e) {
      out_.error("warning: " + e.message());
    }
  }

  ServeSettings settings_;
  Output& out_;
  std::unique_ptr<flash::MetricsFile> metrics_;
  rpc::Limits limits_;
  std::optional<gid_t> group_;
  std::string libraryPath_;
  platform::ListeningSocket listener_;
  bool activated_ = false;
  QString socketPath_;
  QString where_;
  std::shared_ptr<flash::JobThread> thread_;
  std::unique_ptr<Lane> lane_ = std::make_unique<Lane>();
  std::vector<std::shared_ptr<Client>> clients_;
  int clientCount_ = 0;
  std::map<int64_t, Job> jobs_;
  // By job id, the request's id and whether it was a notification; an entry lives from start until
  // finishJobs answers it.
  std::map<int64_t, std::pair<QJsonValue, bool>> pendingAnswers_;
  std::mutex admittedMutex_;
  // Ids of jobs the board thread has taken or refused, added by the lane and emptied by
  // finishJobs, both under admittedMutex_.
  std::vector<int64_t> admitted_;
  int outstanding_ = 0;
  int64_t nextOrder_ = 0;
  int stopsHeard_ = 0;
  bool stopping_ = false;
};

}  // namespace

// The ranges are checked while the command line is parsed, so the server can use the numbers as
// they are. A line limit, for one, lies between 1024 and 67108864 bytes.
void serveOptions(CLI::App& serve, Options& o) {
  ServeSettings& s = o.serve;
  addMetricsFile(&serve, o);
  serve
      .add_option("--socket", s.socket,
                  "the socket to listen on (default $XDG_RUNTIME_DIR/vorlin-flash/socket, its folder 0700);\n"
                  "a stale socket of a server that is gone is replaced")
      ->type_name("PATH");
  serve
      .add_option("--allow-group", s.allowGroup,
                  "also admit users in this group (primary or supplementary); anyone else but the server's\n"
                  "own user is told why and disconnected before a request is read")
      ->type_name("NAME");
  serve.add_option("--max-clients", s.maxClients, "clients connected at once (default 64)")->check(CLI::Range(1, 4096));
  serve.add_option("--max-line", s.maxLine, "bytes of one request line (default 1048576)")
      ->check(CLI::Range(int64_t{1024}, int64_t{64} << 20));
  serve
      .add_option("--max-queued-events", s.maxQueuedEvents,
                  "a client's unread events before its jobs' events are dropped (it is told; the jobs go on and\n"
                  "their results are kept for jobs) (default 10000)")
      ->check(CLI::Range(1, 10'000'000));
  serve
      .add_option("--idle-seconds", s.idleSeconds,
                  "a client with no job running that sends nothing this long is disconnected (default 60)")
      ->check(CLI::Range(1, 86400 * 365));
  serve.add_option("--kept-results", s.keptResults, "ended jobs the jobs method lists (default 100)")
      ->check(CLI::Range(0, 100000));
}

void serveCommand(const Options& o, Output& out, const board::StopFlag&) {
  // Made before the handlers are installed and before the server starts its lane, since both write
  // to it.
  wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd < 0) throw Failure(ExitInternal, "eventfd: " + QString::fromLocal8Bit(std::strerror(errno)));
  // Both signals end the jobs at their safe points; a second one changes
  // nothing about that.
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  // Spares other calls an EINTR, but poll returns with it all the same, which the loop allows for.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  Server server(o, out);
  server.run();
}

}  // namespace cli
