/*
 * A work queue with one consumer: post appends under the mutex and wakes loop, which runs each
 * piece with the mutex released, so work may itself post.
 */
#include "gui/BoardThread.h"

namespace gui {

BoardThread& BoardThread::instance() {
  static BoardThread thread;
  return thread;
}

BoardThread::BoardThread() : thread_([this] { loop(); }) {}

BoardThread::~BoardThread() {
  {
    const std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void BoardThread::post(std::function<void()> work) {
  {
    const std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  wake_.notify_one();
}

void BoardThread::loop() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return quit_ || !queue_.empty(); });
      // Returns only on an empty queue, so work posted before quit_ still runs before the
      // destructor's join ends.
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }
}

}  // namespace gui
