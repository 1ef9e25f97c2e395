/*
 * Runs the flash loops as coroutines that suspend at each wait, leaving the thread free for
 * another board's calls. Addresses are handled in ascending order, and each loop checks its stop
 * flag before starting an item. readRange builds on readInto, and both erases build on
 * flashCommand. Spans, the pacer and the board are only referred to, so the caller keeps them
 * alive until the task ends, while LoopControl is copied into the task.
 */
#include "board/RangeTasks.h"

namespace board {
namespace {

bool stopAsked(const LoopControl& control) {
  // Relaxed order is enough because the flag's own value is all that is read; no other data is
  // published through it.
  return control.stop != nullptr && control.stop->load(std::memory_order_relaxed);
}

void reportProgress(const LoopControl& control, int64_t done, int64_t total) {
  // With 0x1800 bytes, progress is called at 0x1000 and at 0x1800. An empty range reports nothing,
  // since the loops call this only after a byte.
  if (control.progress && (done % ProgressBlock == 0 || done == total)) control.progress(done);
}

}  // namespace

BoardTask<void> readInto(Pacer& pace, BoardLink link, uint32_t flashStart, std::span<uint8_t> out, int64_t delayTicks,
                         LoopControl control, bool preRead, std::span<uint8_t> firstReads) {
  const auto total = static_cast<int64_t>(out.size());
  for (int64_t i = 0; i < total; ++i) {
    // Bytes 0 to i - 1 are finished and byte i has seen no register write, so i is the count done.
    if (stopAsked(control)) throw Stopped(i);
    if (preRead) {
      selectForRead(link.board, link.index, flashStart + static_cast<uint32_t>(i));
      co_await pace.wait(delayTicks);
      const uint8_t first = readSelected(link.board, link.index);
      // A firstReads that is not empty must be at least as long as out, as it is indexed alike.
      if (!firstReads.empty()) firstReads[static_cast<size_t>(i)] = first;
    }
    selectForRead(link.board, link.index, flashStart + static_cast<uint32_t>(i));
    co_await pace.wait(delayTicks);
    out[static_cast<size_t>(i)] = readSelected(link.board, link.index);
    reportProgress(control, i + 1, total);
  }
}

BoardTask<std::vector<uint8_t>> readRange(Pacer& pace, BoardLink link, uint32_t flashStart, int64_t count,
                                          int64_t delayTicks, LoopControl control) {
  std::vector<uint8_t> bytes(count > 0 ? static_cast<size_t>(count) : 0);
  // bytes lives in this coroutine's frame, so the span given to readInto stays valid while the
  // child is suspended.
  co_await readInto(pace, link, flashStart, bytes, delayTicks, std::move(control));
  co_return bytes;
}

BoardTask<void> programRange(Pacer& pace, BoardLink link, uint32_t flashStart, std::span<const uint8_t> bytes,
                             int64_t delayTicks, LoopControl control, std::span<uint8_t> backup) {
  const auto total = static_cast<int64_t>(bytes.size());
  for (int64_t i = 0; i < total; ++i) {
    if (stopAsked(control)) throw Stopped(i);
    // The old byte has to be read before startProgram changes it. A backup that is not empty needs
    // at least bytes.size() elements.
    if (!backup.empty()) {
      selectForRead(link.board, link.index, flashStart + static_cast<uint32_t>(i));
      co_await pace.wait(delayTicks);
      backup[static_cast<size_t>(i)] = readSelected(link.board, link.index);
    }
    startProgram(link.board, link.index, flashStart + static_cast<uint32_t>(i), bytes[static_cast<size_t>(i)]);
    co_await pace.wait(delayTicks);
    reportProgress(control, i + 1, total);
  }
}

BoardTask<ProgramCounts> programErasedRange(Pacer& pace, BoardLink link, uint32_t flashStart,
                                            std::span<const uint8_t> bytes, int64_t delayTicks, LoopControl control) {
  ProgramCounts counts;
  const auto total = static_cast<int64_t>(bytes.size());
  for (int64_t i = 0; i < total; ++i) {
    if (stopAsked(control)) throw Stopped(i);
    const uint8_t value = bytes[static_cast<size_t>(i)];
    if (value == ErasedByte) {
      // A skipped byte does not suspend, so a long run of them holds the thread; stop checks and
      // progress still count it.
      ++counts.skipped;
    } else {
      startProgram(link.board, link.index, flashStart + static_cast<uint32_t>(i), value);
      co_await pace.wait(delayTicks);
      ++counts.programmed;
    }
    reportProgress(control, i + 1, total);
  }
  co_return counts;
}

BoardTask<VerifyResult> verifyRange(Pacer& pace, BoardLink link, uint32_t flashStart, std::span<const uint8_t> expected,
                                    int64_t delayTicks, LoopControl control) {
  VerifyResult result;
  const auto total = static_cast<int64_t>(expected.size());
  for (int64_t i = 0; i < total; ++i) {
    if (stopAsked(control)) throw Stopped(i);
    const uint32_t address = flashStart + static_cast<uint32_t>(i);
    selectForRead(link.board, link.index, address);
    co_await pace.wait(delayTicks);
    const uint8_t read = readSelected(link.board, link.index);
    ++result.checked;
    const uint8_t want = expected[static_cast<size_t>(i)];
    // The count rises only on a difference, and its old value 0 marks the first one. Differences
    // at offsets 5 and 9 give mismatches 2 and first at offset 5.
    if (read != want && result.mismatches++ == 0) result.first = Mismatch{address, want, read};
    reportProgress(control, i + 1, total);
  }
  co_return result;
}

BoardTask<void> flashCommand(Pacer& pace, BoardLink link, uint32_t unlock, uint8_t opcode, uint32_t settleMs) {
  // Nothing suspends between the two words, so no other task on this thread can slip a call
  // between them.
  sendCommandWords(link.board, link.index, unlock, opcode);
  co_await pace.sleep(settleMs);
}

BoardTask<void> eraseSectors(Pacer& pace, BoardLink link, uint32_t unlock, int32_t first, int32_t last,
                             const StopFlag* stop, std::function<void(int32_t sector)> beforeSector) {
  for (int32_t sector = first; sector <= last; ++sector) {
    // With first 2 and the flag found set before sector 4, Stopped carries 2. An erase already
    // sent has its settle time waited out first.
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) throw Stopped(sector - first);
    if (beforeSector) beforeSector(sector);
    // The sector number is itself the opcode. The flash has sectors 0 to 7, and callers must stay
    // in that range: 16 would equal ChipEraseOpcode.
    co_await flashCommand(pace, link, unlock, static_cast<uint8_t>(sector), SectorEraseSettleMs);
  }
}

BoardTask<void> eraseChip(Pacer& pace, BoardLink link, uint32_t unlock) {
  co_await flashCommand(pace, link, unlock, ChipEraseOpcode, ChipEraseSettleMs);
}

}  // namespace board
