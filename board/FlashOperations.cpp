#include "board/FlashOperations.h"

#include "board/RangeTasks.h"
#include "board/Scheduler.h"

namespace board {
namespace {

// Runs step(i) for i = 0 .. total-1. The stop flag is read before each step
// and progress reported after every ProgressBlock steps and the last.
template <typename Step>
void byteLoop(int64_t total, const LoopControl& control, Step&& step) {
  for (int64_t i = 0; i < total; ++i) {
    if (control.stop && control.stop->load(std::memory_order_relaxed)) throw Stopped(i);
    step(i);
    const int64_t done = i + 1;
    if (control.progress && (done % ProgressBlock == 0 || done == total)) control.progress(done);
  }
}

int64_t sizeOf(std::span<const uint8_t> bytes) { return static_cast<int64_t>(bytes.size()); }

size_t bufferSize(int64_t count) { return count > 0 ? static_cast<size_t>(count) : 0; }

}  // namespace

// The range loops are the board tasks of RangeTasks.h run alone: one loop
// each, whether one board or several are driven.

void eraseSectors(const FlashLink& link, uint32_t unlock, int32_t first, int32_t last,
                  const std::function<void(int32_t sector)>& beforeSector, const StopFlag* stop) {
  Pacer pacer(link.clock);
  runAlone(pacer, eraseSectors(pacer, {link.board, link.index}, unlock, first, last, stop, beforeSector));
}

std::vector<uint8_t> programRange(const FlashLink& link, uint32_t flashStart, std::span<const uint8_t> bytes,
                                  bool preRead, int64_t delayTicks, const LoopControl& control) {
  std::vector<uint8_t> backup(bytes.size(), 0);
  Pacer pacer(link.clock);
  runAlone(pacer, programRange(pacer, {link.board, link.index}, flashStart, bytes, delayTicks, control,
                               preRead ? std::span<uint8_t>(backup) : std::span<uint8_t>()));
  return backup;
}

ProgramCounts programErasedRange(const FlashLink& link, uint32_t flashStart, std::span<const uint8_t> bytes,
                                 int64_t delayTicks, const LoopControl& control) {
  Pacer pacer(link.clock);
  return runAlone(pacer, programErasedRange(pacer, {link.board, link.index}, flashStart, bytes, delayTicks, control));
}

std::vector<uint8_t> readRange(const FlashLink& link, uint32_t flashStart, int64_t count, bool preRead,
                               int64_t delayTicks, const LoopControl& control) {
  std::vector<uint8_t> bytes(bufferSize(count));
  Pacer pacer(link.clock);
  runAlone(pacer, readInto(pacer, {link.board, link.index}, flashStart, bytes, delayTicks, control, preRead));
  return bytes;
}

VerifyResult verifyRange(const FlashLink& link, uint32_t flashStart, std::span<const uint8_t> expected,
                         int64_t delayTicks, const LoopControl& control) {
  Pacer pacer(link.clock);
  return runAlone(pacer, verifyRange(pacer, {link.board, link.index}, flashStart, expected, delayTicks, control));
}

void eraseTestSector(const FlashLink& link) {
  flashCommand(link, static_cast<uint8_t>(TestBase / SectorSize), TestSectorEraseSettleMs);
}

void programTestArea(const FlashLink& link, std::span<const uint8_t> fill, int64_t mainTicks, int64_t offTicks,
                     const LoopControl& control) {
  byteLoop(sizeOf(fill), control,
           [&](int64_t i) { writeTestByte(link, static_cast<uint16_t>(i), fill[i], mainTicks, offTicks); });
}

int64_t countTestAreaMismatches(const FlashLink& link, std::span<const uint8_t> fill, int64_t mainTicks,
                                int64_t offTicks, const LoopControl& control) {
  int64_t mismatches = 0;
  byteLoop(sizeOf(fill), control, [&](int64_t i) {
    if (readTestByte(link, static_cast<uint16_t>(i), mainTicks, offTicks) != fill[i]) ++mismatches;
  });
  return mismatches;
}

std::vector<uint8_t> readTestArea(const FlashLink& link, int64_t count, int64_t mainTicks, int64_t offTicks,
                                  const LoopControl& control) {
  std::vector<uint8_t> bytes(bufferSize(count));
  byteLoop(count, control,
           [&](int64_t i) { bytes[i] = readTestByte(link, static_cast<uint16_t>(i), mainTicks, offTicks); });
  return bytes;
}

}  // namespace board
