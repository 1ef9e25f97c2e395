/*
 * Offers the flash loops as plain calls that return when the work is done, by handing the matching
 * board task to runAlone. A Pacer as first argument selects the task overload, which is why these
 * functions can share its name without calling themselves. Every call builds its own Pacer on the
 * link's clock, so no pending wait or lateness tally carries over to the next.
 */
#include "board/FlashOperations.h"

#include "board/RangeTasks.h"
#include "board/Scheduler.h"

namespace board {
namespace {

// A negative count becomes 0; cast directly to size_t it would ask for a huge buffer.
size_t bufferSize(int64_t count) { return count > 0 ? static_cast<size_t>(count) : 0; }

}  // namespace

// The range loops are the board tasks of RangeTasks.h run alone: one loop
// each, whether one board or several are driven.

void eraseSectors(const FlashLink& link, uint32_t unlock, int32_t first, int32_t last,
                  const std::function<void(int32_t sector)>& beforeSector, const StopFlag* stop) {
  Pacer pacer(link.clock);
  runAlone(pacer, eraseSectors(pacer, {link.board, link.index}, unlock, first, last, stop, beforeSector));
}

void eraseChip(const FlashLink& link, uint32_t unlock) {
  Pacer pacer(link.clock);
  runAlone(pacer, eraseChip(pacer, {link.board, link.index}, unlock));
}

std::vector<uint8_t> programRange(const FlashLink& link, uint32_t flashStart, std::span<const uint8_t> bytes,
                                  bool preRead, int64_t delayTicks, const LoopControl& control) {
  std::vector<uint8_t> backup(bytes.size(), 0);
  Pacer pacer(link.clock);
  // An empty span is what turns the task's pre-read off; the backup then keeps its zeros.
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
  // The task writes into bytes through a span, so the vector must not be resized before the run
  // ends.
  runAlone(pacer, readInto(pacer, {link.board, link.index}, flashStart, bytes, delayTicks, control, preRead));
  return bytes;
}

VerifyResult verifyRange(const FlashLink& link, uint32_t flashStart, std::span<const uint8_t> expected,
                         int64_t delayTicks, const LoopControl& control) {
  Pacer pacer(link.clock);
  return runAlone(pacer, verifyRange(pacer, {link.board, link.index}, flashStart, expected, delayTicks, control));
}

}  // namespace board
