#pragma once

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <functional>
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
  // pacer on this scheduler's clock; both must outlive run(), or under
  // serve() the step at which the task is seen to have ended.
  template <typename T>
  void add(Pacer& pacer, BoardTask<T>& task) {
    addHandle(pacer, task.handle());
  }

  // Runs every added task to its end.
  void run();

  // What serve()'s hook is told between steps.
  struct Between {
    size_t tasks = 0;  // added and not ended
    size_t ended = 0;  // tasks seen to have ended since the hook was last told
  };

  // A loop that lives as long as `between` returns true, for a thread that
  // takes work as it comes: `between` is called on this thread before the
  // first step and after every step, and may add tasks (they make their
  // first calls at the next step). A task that ended is dropped from the
  // scheduler before the hook is told, so from then on its frame and pacer
  // may go. With no task left the loop does nothing but call the hook again:
  // the hook sleeps the thread until there is work. Settles are slept in
  // slices of at most sliceMs with the hook called between them, so work
  // added during another task's erase starts within a slice. Every task
  // here waits by its deadline (none counts as alone, as their number
  // changes), so several interleave as under run().
  void serve(const std::function<bool(const Between&)>& between, uint32_t sliceMs = 10);

 private:
  struct Entry {
    Pacer* pacer;
    std::coroutine_handle<> top;
    bool started = false;
  };
  void addHandle(Pacer& pacer, std::coroutine_handle<> top);
  // Whether any unfinished task waits; a paused task that does not is a
  // programming error.
  bool anyPending() const;
  // One step over tasks that all wait: resumes the one whose deadline passed
  // longest ago, or returns at once while a delay remains to spin out, or
  // sleeps (at most maxSleepMs) toward the nearest settle's end.
  void step(uint32_t maxSleepMs);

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
