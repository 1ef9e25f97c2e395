#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "board/BoardTask.h"
#include "board/FlashOperations.h"
#include "board/Pacer.h"
#include "board/RangeTasks.h"
#include "flash/WriteEngine.h"

// Byte loops over the bytes of a stretch of flash that a mask selects (one
// mask byte per address, nonzero: selected), for the engine and the
// recovery, which touch scattered bytes of a sector.
namespace flash {

// One phase's work across a run, told to the front end every ProgressBlock
// units and at the end.
class PhaseProgress {
 public:
  PhaseProgress(const WriteControl& control, const char* phase, int64_t total)
      : control_(control), phase_(phase), total_(total) {}
  void add(int64_t n);
  void step() { add(1); }
  // Reports the phase as it stands: before a long wait (an erase), so the
  // progress shows what is being waited for.
  void show() const {
    if (control_.progress) control_.progress(phase_, done_, total_);
  }

 private:
  const WriteControl& control_;
  const char* phase_;
  int64_t total_;
  int64_t done_ = 0;
};

// What the loops share: the board, the delay, the stop flag (read before
// every read cycle, board::Stopped thrown; null inside a sector's critical
// section) and a tally of read cycles.
struct LoopContext {
  board::Pacer& pace;
  board::BoardLink link;
  int64_t delayTicks;
  const board::StopFlag* stop;
  int64_t& reads;
};

// Read cycles for the selected bytes, into[i] for base + i.
board::BoardTask<void> readMasked(LoopContext c, uint32_t base, std::span<const uint8_t> mask, std::span<uint8_t> into,
                                  PhaseProgress& progress);

// Program cycles of values[i] at base + i for the selected bytes; counter
// counts them. Never stopped: it runs inside a sector's critical section.
board::BoardTask<void> programMasked(LoopContext c, uint32_t base, std::span<const uint8_t> mask,
                                     std::span<const uint8_t> values, PhaseProgress& progress, int64_t& counter);

// Read cycles for the selected bytes, compared with expected[i]; stopped
// like readMasked.
board::BoardTask<board::VerifyResult> verifyMasked(LoopContext c, uint32_t base, std::span<const uint8_t> mask,
                                                   std::span<const uint8_t> expected, PhaseProgress& progress);

// Two passes of readMasked; the first pass's bytes land in into. The
// disagreement when the passes differ anywhere.
board::BoardTask<std::optional<UnstableRead>> readTwice(LoopContext c, uint32_t base, std::span<const uint8_t> mask,
                                                        std::span<uint8_t> into, PhaseProgress& progress);

// The bytes of a sector read twice to show reads at a delay settle when
// nothing else of it is read twice: every 16th byte, enough to catch a delay
// the board's reads do not settle in, at a sixteenth of a whole sector's
// reads. A mask of SectorSize bytes.
std::vector<uint8_t> sampleMask();

// Adds the counter time between its start and stop() (or its end) to seconds.
class Stopwatch {
 public:
  Stopwatch(platform::Clock& clock, double& seconds) : clock_(clock), seconds_(seconds), start_(clock.counter()) {}
  ~Stopwatch() { stop(); }
  Stopwatch(const Stopwatch&) = delete;
  Stopwatch& operator=(const Stopwatch&) = delete;
  void stop();

 private:
  platform::Clock& clock_;
  double& seconds_;
  int64_t start_;
  bool stopped_ = false;
};

}  // namespace flash
