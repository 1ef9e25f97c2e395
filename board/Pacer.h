#pragma once

#include <array>
#include <coroutine>
#include <cstdint>

#include "platform/Clock.h"

namespace board {

// How late one kind of wait of a task ended: counts and ticks past the
// deadline. Kept as a tally (no list per wait), so a run of a million cycles
// costs no memory.
struct LatenessTally {
  int64_t count = 0;
  int64_t totalTicks = 0;
  int64_t maxTicks = 0;
  int64_t minTicks = 0;  // of the waits counted; 0 when none
  // Waits by lateness: [0] exactly on time, [k] from 2^(k-1) to 2^k - 1 ticks.
  std::array<int64_t, 64> byPowerOfTwo{};

  void record(int64_t lateTicks);
};

// The waits of one task. A task owns one pacer; every board-touching step of
// the task waits through it, and the scheduler resumes the task when the
// pacer's deadline has come. The wait starts when wait() or sleep() is
// called, not when the task is suspended.
class Pacer {
 public:
  enum class Kind { None, Spin, Settle };

  explicit Pacer(platform::Clock& clock) : clock_(clock) {}
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  struct Awaiter {
    Pacer& pacer;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) noexcept { pacer.waiting_ = h; }
    void await_resume() const noexcept {}
  };

  // A busy-wait of `ticks` counter ticks, with busyWait's rules: the
  // counter is read now and the deadline set `ticks` past that reading
  // (negative taken as 0, differences modulo 2^64); the task resumes at the
  // first later reading at or past it.
  Awaiter wait(int64_t ticks);

  // An erase's settle time: the scheduler sleeps the thread when no other
  // task has a board call to make.
  Awaiter sleep(uint32_t milliseconds);

  platform::Clock& clock() const { return clock_; }
  const LatenessTally& spins() const { return spins_; }
  const LatenessTally& settles() const { return settles_; }

  // For the scheduler.
  Kind pendingKind() const { return waiting_ ? kind_ : Kind::None; }
  uint64_t deadline() const { return deadline_; }
  uint32_t settleMs() const { return settleMs_; }
  // Set by the scheduler: a task driven alone sleeps its settle times as the
  // blocking loops do, one sleep each with no counter reading around it.
  void setAlone(bool alone) { alone_ = alone; }
  // Clears the pending wait, tallies its lateness and returns the task's
  // coroutine to resume.
  std::coroutine_handle<> release(int64_t lateTicks);

 private:
  platform::Clock& clock_;
  std::coroutine_handle<> waiting_;
  Kind kind_ = Kind::None;
  uint64_t deadline_ = 0;
  uint32_t settleMs_ = 0;
  bool alone_ = true;
  LatenessTally spins_;
  LatenessTally settles_;
};

// The signed distance of a counter reading past a deadline, modulo 2^64.
inline int64_t ticksPast(int64_t reading, uint64_t deadline) {
  return static_cast<int64_t>(static_cast<uint64_t>(reading) - deadline);
}

}  // namespace board
