#pragma once

#include <coroutine>
#include <utility>
#include <vector>

#include "board/BoardTask.h"
#include "board/Pacer.h"
#include "platform/Clock.h"

namespace board {

// Runs board tasks on the calling thread, one board call at a time. Each task
// waits through its own pacer; the scheduler resumes the task whose deadline
// came first once the counter has reached it, spins on the counter while any
// task waits out a delay, and sleeps the thread only while every unfinished
// task waits out an erase. With one task this is the blocking loops' timing
// exactly: each delay a spin on the counter, each settle one sleepMs of the
// settle time.
//
// A task that throws ends alone; the others run on. Its exception comes out
// of its result().
class Scheduler {
 public:
  explicit Scheduler(platform::Clock& clock) : clock_(clock) {}

  // The task must have been made with this pacer (each task its own), the
  // pacer on this scheduler's clock; both must outlive run().
  template <typename T>
  void add(Pacer& pacer, BoardTask<T>& task) {
    addHandle(pacer, task.handle());
  }

  // Runs every added task to its end.
  void run();

 private:
  struct Entry {
    Pacer* pacer;
    std::coroutine_handle<> top;
  };
  void addHandle(Pacer& pacer, std::coroutine_handle<> top);
  bool step(int64_t reading, bool& anySpin);

  platform::Clock& clock_;
  std::vector<Entry> entries_;
};

// One task alone, to its end: its value, or what it threw.
template <typename T>
T runAlone(Pacer& pacer, BoardTask<T> task) {
  Scheduler scheduler(pacer.clock());
  scheduler.add(pacer, task);
  scheduler.run();
  return task.result();
}

}  // namespace board
