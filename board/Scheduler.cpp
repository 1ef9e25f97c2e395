#include "board/Scheduler.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace board {

void Scheduler::addHandle(Pacer& pacer, std::coroutine_handle<> top) {
  if (&pacer.clock() != &clock_) throw std::logic_error("a board task's pacer runs on another clock");
  for (const Entry& e : entries_) {
    if (e.pacer == &pacer) throw std::logic_error("two board tasks share one pacer");
  }
  entries_.push_back({&pacer, top});
}

bool Scheduler::anyPending() const {
  bool any = false;
  for (const Entry& e : entries_) {
    if (!e.top || e.top.done()) continue;
    if (e.pacer->pendingKind() == Pacer::Kind::None) {
      throw std::logic_error("a board task paused without waiting on its pacer");
    }
    any = true;
  }
  return any;
}

void Scheduler::run() {
  const bool alone = entries_.size() == 1;
  for (const Entry& e : entries_) e.pacer->setAlone(alone);
  // Each task runs to its first wait; from then on the deadlines decide.
  for (Entry& e : entries_) {
    e.started = true;
    if (e.top && !e.top.done()) e.top.resume();
  }
  for (;;) {
    if (!anyPending()) return;
    if (alone && entries_.front().pacer->pendingKind() == Pacer::Kind::Settle) {
      Pacer& pacer = *entries_.front().pacer;
      clock_.sleepMs(pacer.settleMs());
      pacer.release(0).resume();
      continue;
    }
    step(std::numeric_limits<uint32_t>::max());
  }
}

void Scheduler::serve(const std::function<bool(const Between&)>& between, uint32_t sliceMs) {
  if (sliceMs == 0) sliceMs = 1;
  size_t ended = 0;
  for (;;) {
    std::erase_if(entries_, [&](const Entry& e) {
      const bool over = !e.top || e.top.done();
      if (over) ++ended;
      return over;
    });
    if (!between(Between{entries_.size(), ended})) return;
    ended = 0;
    bool started = false;
    for (Entry& e : entries_) {
      if (e.started) continue;
      e.started = true;
      started = true;
      e.pacer->setAlone(false);
      if (e.top && !e.top.done()) e.top.resume();
    }
    // A task that has just begun may already have ended: the hook hears of
    // it before any other step.
    if (started) continue;
    if (anyPending()) step(sliceMs);
  }
}

void Scheduler::step(uint32_t maxSleepMs) {
  const int64_t reading = clock_.counter();
  Entry* due = nullptr;
  int64_t dueLate = -1;
  bool anySpin = false;
  int64_t nearestSettle = std::numeric_limits<int64_t>::max();
  for (Entry& e : entries_) {
    if (!e.top || e.top.done()) continue;
    const int64_t late = ticksPast(reading, e.pacer->deadline());
    if (e.pacer->pendingKind() == Pacer::Kind::Spin) anySpin = true;
    if (late >= 0) {
      // The deadline passed longest ago goes first.
      if (late > dueLate) {
        due = &e;
        dueLate = late;
      }
    } else if (e.pacer->pendingKind() == Pacer::Kind::Settle && -late < nearestSettle) {
      nearestSettle = -late;
    }
  }
  if (due != nullptr) {
    due->pacer->release(dueLate).resume();
    return;
  }
  // A delay to spin out: read the counter again, as busyWait does.
  if (anySpin) return;
  // Every task waits out an erase: sleep until the first one ends, rounded
  // up to whole milliseconds so the sleep never falls short of it.
  const auto frequency = static_cast<uint64_t>(clock_.counterFrequency());
  const uint64_t ms = (static_cast<uint64_t>(nearestSettle) * 1000 + frequency - 1) / frequency;
  clock_.sleepMs(static_cast<uint32_t>(std::min<uint64_t>(ms, maxSleepMs)));
}

}  // namespace board
