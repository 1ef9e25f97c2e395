#include "board/FlashOperations.h"

namespace board {
namespace {

void report(const ByteProgress& progress, int64_t done, int64_t total) {
  if (progress && (done % ProgressBlock == 0 || done == total)) progress(done);
}

}  // namespace

void eraseSectors(const FlashLink& link, uint32_t unlock, int32_t first, int32_t last,
                  const std::function<void(int32_t sector)>& beforeSector) {
  for (int32_t sector = first; sector <= last; ++sector) {
    if (beforeSector) beforeSector(sector);
    sendFlashCommand(link, unlock, static_cast<uint8_t>(sector), SectorEraseSettleMs);
  }
}

std::vector<uint8_t> programRange(const FlashLink& link, uint32_t flashStart, std::span<const uint8_t> bytes,
                                  bool preRead, int64_t delayTicks, const ByteProgress& progress) {
  std::vector<uint8_t> backup(bytes.size(), 0);
  const int64_t total = static_cast<int64_t>(bytes.size());
  for (int64_t i = 0; i < total; ++i) {
    const uint32_t address = flashStart + static_cast<uint32_t>(i);
    if (preRead) backup[i] = readCycle(link, address, delayTicks);
    programCycle(link, address, bytes[i], delayTicks);
    report(progress, i + 1, total);
  }
  return backup;
}

std::vector<uint8_t> readRange(const FlashLink& link, uint32_t flashStart, int64_t count, bool preRead,
                               int64_t delayTicks, const ByteProgress& progress) {
  std::vector<uint8_t> bytes(count > 0 ? static_cast<size_t>(count) : 0);
  for (int64_t i = 0; i < count; ++i) {
    const uint32_t address = flashStart + static_cast<uint32_t>(i);
    if (preRead) readCycle(link, address, delayTicks);
    bytes[i] = readCycle(link, address, delayTicks);
    report(progress, i + 1, count);
  }
  return bytes;
}

}  // namespace board
