/*
 * Writes one random whole-flash image to one, four and eight simulated boards through
 * flash::runBoards, then reads one and four boards the same way. Each gang's time is divided by
 * the single board's, so 1.0 means the extra boards cost no time. Every run also returns its
 * boards' wait tallies, from which the write runs' median and 99th percentile overshoot are
 * printed. All runs share one simulator, so later ones find the flash as earlier ones left it.
 */
#include "bench/GangBench.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "bench/InProcessSim.h"
#include "board/RangeTasks.h"
#include "board/Ticks.h"
#include "flash/Gang.h"
#include "flash/WriteEngine.h"
#include "platform/Clock.h"
#include "sim/SimBoard.h"

namespace {

// Sizes the simulator as well as the largest gang, so no run asks for a board it lacks.
constexpr int MostBoards = 8;

sim::SimConfig timedBoards() {
  sim::SimConfig c;
  c.boards = MostBoards;
  return c;
}

// spins holds one tally for each board run, in the order runBoards returned them; gangBench prints
// that position as the board number.
struct GangRun {
  double seconds = 0;
  bool allDone = true;
  std::vector<board::LatenessTally> spins;
};

std::vector<board::BoardIndex> firstBoards(int n) {
  std::vector<board::BoardIndex> boards;
  for (int i = 0; i < n; ++i) boards.push_back(i);
  return boards;
}

GangRun writeAll(InProcessSim& sim, int boards, const flash::Segments& image, int64_t ticks) {
  platform::Clock& clock = platform::realClock();
  const auto start = std::chrono::steady_clock::now();
  const auto runs = flash::runBoards<flash::WriteResult>(
      clock, firstBoards(boards), [&](board::Pacer& pace, board::BoardIndex index) {
        flash::WriteJob job{sim, index, sim::kDeviceIdBase + static_cast<uint32_t>(index), image, ticks, {}, {}, {}};
        // Chip erase and full make every board do the same work, even where an earlier run already
        // left this image in its flash.
        job.options.erase = flash::EraseMode::Chip;
        job.options.full = true;
        return flash::writeImage(pace, std::move(job));
      });
  GangRun r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const auto& run : runs) {
    // The value is tested before its outcome is read, so a run without a result counts as not
    // done.
    r.allDone = r.allDone && run.value && run.value->outcome == flash::Outcome::Done;
    r.spins.push_back(run.spins);
  }
  return r;
}

GangRun readAll(InProcessSim& sim, int boards, int64_t ticks) {
  platform::Clock& clock = platform::realClock();
  // The buffers are allocated before the clock starts and outlive the tasks, each of which fills
  // its own.
  std::vector<std::vector<uint8_t>> out(static_cast<size_t>(boards), std::vector<uint8_t>(board::FlashSize));
  const auto start = std::chrono::steady_clock::now();
  const auto runs = flash::runBoards<void>(clock, firstBoards(boards), [&](board::Pacer& pace, board::BoardIndex i) {
    return board::readInto(pace, {sim, i}, 0, out[static_cast<size_t>(i)], ticks);
  });
  GangRun r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const auto& run : runs) {
    r.allDone = r.allDone && !run.error;
    r.spins.push_back(run.spins);
  }
  return r;
}

// A quantile of a tally's waits, as the upper edge of its power-of-two
// bucket, in µs: the tally keeps no list of single waits.
double quantileUs(const board::LatenessTally& t, double q) {
  if (t.count == 0) return 0;
  // The rank of the wanted wait, counted from 1: with 101 waits and q 0.5 it is 50 + 1 = 51, the
  // middle one.
  const auto wanted = static_cast<int64_t>(q * static_cast<double>(t.count - 1)) + 1;
  int64_t seen = 0;
  for (size_t k = 0; k < t.byPowerOfTwo.size(); ++k) {
    seen += t.byPowerOfTwo[k];
    if (seen >= wanted) {
      // Bucket k ends at 2^k - 1 ticks, so k = 5 gives 31 ticks, which is 3.1 µs on a 10 MHz
      // counter.
      const double ticks = k == 0 ? 0.0 : static_cast<double>((int64_t{1} << k) - 1);
      return ticks * 1e6 / static_cast<double>(platform::realClock().counterFrequency());
    }
  }
  return static_cast<double>(t.maxTicks) * 1e6 / static_cast<double>(platform::realClock().counterFrequency());
}

}  // namespace

void gangBench() {
  InProcessSim sim(timedBoards());
  const int64_t ticks = board::delayTicks("16", platform::realClock().counterFrequency());
  // The fixed seed gives the same image on every run.
  std::mt19937 random(5);
  flash::Segment segment{0, std::vector<uint8_t>(board::FlashSize)};
  for (uint8_t& b : segment.bytes) b = static_cast<uint8_t>(random());
  const flash::Segments image{segment};

  const GangRun one = writeAll(sim, 1, image, ticks);
  const GangRun four = writeAll(sim, 4, image, ticks);
  const GangRun eight = writeAll(sim, MostBoards, image, ticks);
  const GangRun readOne = readAll(sim, 1, ticks);
  const GangRun readFour = readAll(sim, 4, ticks);

  std::printf("gang_write_1_seconds: %.2f\n", one.seconds);
  std::printf("gang_4_over_1: %.3f\n", four.seconds / one.seconds);
  std::printf("gang_8_over_1: %.3f\n", eight.seconds / one.seconds);
  std::printf("gang_read_4_over_1: %.3f\n", readFour.seconds / readOne.seconds);
  std::printf("gang_all_boards_done: %d\n",
              one.allDone && four.allDone && eight.allDone && readOne.allDone && readFour.allDone);
  std::printf("gang_1_wait_overshoot_us_median: %.2f\n", quantileUs(one.spins.front(), 0.5));
  std::printf("gang_1_wait_overshoot_us_p99: %.2f\n", quantileUs(one.spins.front(), 0.99));
  for (size_t b = 0; b < eight.spins.size(); ++b) {
    std::printf("gang_8_board%zu_wait_overshoot_us_median: %.2f\n", b, quantileUs(eight.spins[b], 0.5));
    std::printf("gang_8_board%zu_wait_overshoot_us_p99: %.2f\n", b, quantileUs(eight.spins[b], 0.99));
  }
}
