#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace gui {

// The one thread that calls the board library once the windows are up. The
// library's thread safety is unknown, so every window hands its board work
// here and it runs one piece after another, never two at once; its waits
// and sleeps happen on this thread, where no event loop can delay them.
class BoardThread {
 public:
  // The process's board thread, started on first use.
  static BoardThread& instance();

  BoardThread();
  ~BoardThread();
  BoardThread(const BoardThread&) = delete;
  BoardThread& operator=(const BoardThread&) = delete;

  // Queues work; pieces run in the order they were posted. Work must not
  // throw (JobRunner hands its errors back to the window that asked).
  void post(std::function<void()> work);

  std::thread::id id() const { return thread_.get_id(); }

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace gui
