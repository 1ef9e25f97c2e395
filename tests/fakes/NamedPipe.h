#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace fakes {

// A named pipe (mkfifo) that no one writes to. A reader that opens it waits
// for a writer for good; so that such a fault fails its test instead of
// hanging it, a watchdog opens the pipe for writing after a grace period,
// which lets the stuck open return (and read nothing), and notes that it had
// to.
class NamedPipe {
 public:
  explicit NamedPipe(const QString& path) : native_(QFile::encodeName(path)) {
    created_ = ::mkfifo(native_.constData(), 0600) == 0;
    if (created_) watchdog_ = std::thread([this] { watch(); });
  }
  ~NamedPipe() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
  }
  NamedPipe(const NamedPipe&) = delete;
  NamedPipe& operator=(const NamedPipe&) = delete;

  bool created() const { return created_; }
  // Whether a reader was still waiting on the pipe when the grace period ran out.
  bool readerWasStuck() const { return readerWasStuck_; }

 private:
  void watch() {
    using namespace std::chrono_literals;
    std::unique_lock<std::mutex> lock(mutex_);
    if (wake_.wait_for(lock, 3s, [this] { return done_; })) return;
    while (!done_) {
      // Succeeds only while someone has the pipe open for reading.
      const int fd = ::open(native_.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        readerWasStuck_ = true;
        ::close(fd);
        return;
      }
      wake_.wait_for(lock, 10ms, [this] { return done_; });
    }
  }

  QByteArray native_;
  bool created_ = false;
  std::atomic<bool> readerWasStuck_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread watchdog_;
};

}  // namespace fakes
