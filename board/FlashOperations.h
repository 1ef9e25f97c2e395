#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "board/FlashProtocol.h"

namespace board {

// Called now and then during a byte loop with the number of bytes done.
using ByteProgress = std::function<void(int64_t done)>;
inline constexpr int64_t ProgressBlock = 0x1000;

// The sector that holds a flash address.
constexpr int32_t sectorOf(int32_t address) { return address / SectorSize; }

// Erases sectors first..last, ascending (none when last < first), each by
// the flash command with the given unlock word and a SectorEraseSettleMs
// sleep. beforeSector runs just before each sector's command.
void eraseSectors(const FlashLink& link, uint32_t unlock, int32_t first, int32_t last,
                  const std::function<void(int32_t sector)>& beforeSector = {});

// Programs bytes[i] at flashStart + i with the program cycle, each preceded
// by a read cycle when preRead is set. Returns the backup: the bytes so read,
// or all zero without preRead; its length is bytes.size().
std::vector<uint8_t> programRange(const FlashLink& link, uint32_t flashStart, std::span<const uint8_t> bytes,
                                  bool preRead, int64_t delayTicks, const ByteProgress& progress = {});

// Reads count bytes from flashStart with the read cycle; with preRead each
// address is read twice and the second byte kept.
std::vector<uint8_t> readRange(const FlashLink& link, uint32_t flashStart, int64_t count, bool preRead,
                               int64_t delayTicks, const ByteProgress& progress = {});

}  // namespace board
