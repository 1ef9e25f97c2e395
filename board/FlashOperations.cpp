#include "board/FlashOperations.h"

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

void eraseSectors(const FlashLink& link, uint32_t unlock, int32_t first, int32_t last,
                  const std::function<void(int32_t sector)>& beforeSector, const StopFlag* stop) {
  for (int32_t sector = first; sector <= last; ++sector) {
    if (stop && stop->load(std::memory_order_relaxed)) throw Stopped(sector - first);
    if (beforeSector) beforeSector(sector);
    sendFlashCommand(link, unlock, static_cast<uint8_t>(sector), SectorEraseSettleMs);
  }
}

std::vector<uint8_t> programRange(const FlashLink& link, uint32_t flashStart, std::span<const uint8_t> bytes,
                                  bool preRead, int64_t delayTicks, const LoopControl& control) {
  std::vector<uint8_t> backup(bytes.size(), 0);
  byteLoop(sizeOf(bytes), control, [&](int64_t i) {
    const uint32_t address = flashStart + static_cast<uint32_t>(i);
    if (preRead) backup[i] = readCycle(link, address, delayTicks);
    programCycle(link, address, bytes[i], delayTicks);
  });
  return backup;
}

ProgramCounts programErasedRange(const FlashLink& link, uint32_t flashStart, std::span<const uint8_t> bytes,
                                 int64_t delayTicks, const LoopControl& control) {
  ProgramCounts counts;
  byteLoop(sizeOf(bytes), control, [&](int64_t i) {
    if (bytes[i] == ErasedByte) {
      ++counts.skipped;
      return;
    }
    programCycle(link, flashStart + static_cast<uint32_t>(i), bytes[i], delayTicks);
    ++counts.programmed;
  });
  return counts;
}

std::vector<uint8_t> readRange(const FlashLink& link, uint32_t flashStart, int64_t count, bool preRead,
                               int64_t delayTicks, const LoopControl& control) {
  std::vector<uint8_t> bytes(bufferSize(count));
  byteLoop(count, control, [&](int64_t i) {
    const uint32_t address = flashStart + static_cast<uint32_t>(i);
    if (preRead) readCycle(link, address, delayTicks);
    bytes[i] = readCycle(link, address, delayTicks);
  });
  return bytes;
}

VerifyResult verifyRange(const FlashLink& link, uint32_t flashStart, std::span<const uint8_t> expected,
                         int64_t delayTicks, const LoopControl& control) {
  VerifyResult result;
  byteLoop(sizeOf(expected), control, [&](int64_t i) {
    const uint32_t address = flashStart + static_cast<uint32_t>(i);
    const uint8_t read = readCycle(link, address, delayTicks);
    ++result.checked;
    if (read == expected[i]) return;
    if (result.mismatches++ == 0) result.first = Mismatch{address, expected[i], read};
  });
  return result;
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
