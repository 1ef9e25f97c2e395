#pragma once

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "board/Board.h"
#include "board/BoardTask.h"
#include "board/Pacer.h"
#include "board/Scheduler.h"
#include "platform/Clock.h"

// Several boards at once on one thread: one board task per board, all on one
// board::Scheduler, so every board gets the calls and the waits it would get
// alone while the others' calls go out inside its waits. Only this thread
// calls into the board library, and only from one task at a time, so the
// library never sees two calls at once whatever its own thread safety.
namespace flash {

// How one board's task ended. Exactly one of value and error is set once the
// run is over: the task's result, or what ended it early (a Stopped, an
// exception from the board). A board's failure ends that board alone.
template <typename R>
struct BoardRun {
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  board::BoardIndex index = 0;
  std::optional<Value> value;
  std::exception_ptr error;
  double seconds = 0;  // wall time from the start of the run to this board's end
  board::LatenessTally spins;
  board::LatenessTally settles;
};

template <typename R>
using MakeBoardTask = std::function<board::BoardTask<R>(board::Pacer& pace, board::BoardIndex index)>;

// Told as soon as a board's task has ended, with its position in the run,
// while the other boards may still be running: a board's result need not
// wait for the slowest board.
template <typename R>
using BoardEnded = std::function<void(size_t position, BoardRun<R>& run)>;

namespace detail {

template <typename R>
board::BoardTask<void> recorded(board::BoardTask<R> work, BoardRun<R>& run, std::chrono::steady_clock::time_point start,
                                size_t position, const BoardEnded<R>& ended) {
  try {
    if constexpr (std::is_void_v<R>) {
      co_await std::move(work);
      run.value.emplace();
    } else {
      run.value.emplace(co_await std::move(work));
    }
  } catch (...) {
    run.error = std::current_exception();
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (ended) ended(position, run);
}

}  // namespace detail

// Runs make(pace, index) for every board on one scheduler and returns one
// BoardRun per board, in the order given. With one board this is
// board::runAlone: the single-board traffic and timing exactly. make may
// throw for a board (a job it refuses); that board then ends at once with
// the error and sends nothing (and ended is told at once). ended must not
// throw.
template <typename R>
std::vector<BoardRun<R>> runBoards(platform::Clock& clock, std::span<const board::BoardIndex> boards,
                                   const MakeBoardTask<R>& make, const BoardEnded<R>& ended = {}) {
  std::vector<BoardRun<R>> runs(boards.size());
  std::deque<board::Pacer> pacers;
  std::vector<board::BoardTask<void>> tasks;
  tasks.reserve(boards.size());
  const auto start = std::chrono::steady_clock::now();
  board::Scheduler scheduler(clock);
  for (size_t i = 0; i < boards.size(); ++i) {
    runs[i].index = boards[i];
    board::Pacer& pace = pacers.emplace_back(clock);
    try {
      tasks.push_back(detail::recorded<R>(make(pace, boards[i]), runs[i], start, i, ended));
    } catch (...) {
      runs[i].error = std::current_exception();
      if (ended) ended(i, runs[i]);
      continue;
    }
    scheduler.add(pace, tasks.back());
  }
  scheduler.run();
  for (size_t i = 0; i < boards.size(); ++i) {
    runs[i].spins = pacers[i].spins();
    runs[i].settles = pacers[i].settles();
  }
  return runs;
}

}  // namespace flash
