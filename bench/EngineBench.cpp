/*
 * Times a whole-flash read done three ways in one process: by the blocking readRange, by one board
 * task run alone, and by two tasks, one for each board, under a shared scheduler. Each way keeps
 * the shortest of three runs, and the bytes read, one cycle each, are divided by that time.
 */
#include "bench/EngineBench.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "bench/InProcessSim.h"
#include "board/FlashOperations.h"
#include "board/RangeTasks.h"
#include "board/Scheduler.h"
#include "platform/Clock.h"
#include "sim/SimBoard.h"

namespace {

sim::SimConfig untimedTwoBoards() {
  sim::SimConfig c;
  c.timings = sim::SimTimings::none();
  c.boards = 2;
  return c;
}

double secondsOf(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double bestOf(int rounds, const std::function<void()>& work) {
  // Starts far above any real duration, so the first run replaces it.
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) best = std::min(best, secondsOf(work));
  return best;
}

}  // namespace

void engineBench() {
  InProcessSim sim(untimedTwoBoards());
  platform::Clock& clock = platform::clock();
  constexpr int64_t Count = board::FlashSize;
  const board::FlashLink link{sim, 0, clock};
  const double blocking = bestOf(3, [&] { (void)board::readRange(link, 0, Count, false, 0); });
  const double engine = bestOf(3, [&] {
    board::Pacer pacer(clock);
    (void)board::runAlone(pacer, board::readRange(pacer, {sim, 0}, 0, Count, 0));
  });
  // Two boards read at once by one thread: cycles of both together.
  const double twoBoards = bestOf(3, [&] {
    board::Pacer a(clock);
    board::Pacer b(clock);
    auto ta = board::readRange(a, {sim, 0}, 0, Count, 0);
    auto tb = board::readRange(b, {sim, 1}, 0, Count, 0);
    board::Scheduler scheduler(clock);
    scheduler.add(a, ta);
    scheduler.add(b, tb);
    // Both tasks advance inside this call, so their results are taken only after it returns.
    scheduler.run();
    (void)ta.result();
    (void)tb.result();
  });
  std::printf("engine_read_cycles_per_s: %.0f\n", Count / engine);
  std::printf("blocking_read_cycles_per_s: %.0f\n", Count / blocking);
  // One timed run covers both boards, so its time is set against 2 * Count cycles.
  std::printf("engine_two_boards_read_cycles_per_s: %.0f\n", 2 * Count / twoBoards);
}
