#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "board/FlashProtocol.h"

// The byte loops every front end shares: erase, program, read and verify a
// flash range, and the same for the analysis window's test area.
namespace board {

// Called now and then during a byte loop with the number of bytes done.
using ByteProgress = std::function<void(int64_t done)>;
inline constexpr int64_t ProgressBlock = 0x1000;

// Set from anywhere (a signal handler included) to end a running loop before
// its next byte.
using StopFlag = std::atomic<bool>;
static_assert(StopFlag::is_always_lock_free, "a signal handler sets it");

// What a loop reports and how it can be stopped. The stop flag is read once
// per byte, before the byte's first register write.
struct LoopControl {
  ByteProgress progress;
  const StopFlag* stop = nullptr;
};

// Thrown by a loop that found its stop flag set. done counts the bytes (or
// sectors, for an erase) finished before it stopped.
class Stopped : public std::runtime_error {
 public:
  explicit Stopped(int64_t done) : std::runtime_error("stopped"), done(done) {}
  int64_t done;
};

// An erased flash byte reads as this.
inline constexpr uint8_t ErasedByte = 0xFF;

// The sector that holds a flash address.
constexpr int32_t sectorOf(int32_t address) { return address / SectorSize; }

// Erases sectors first..last, ascending (none when last < first), each by
// the flash command with the given unlock word and a SectorEraseSettleMs
// sleep. beforeSector runs just before each sector's command.
void eraseSectors(const FlashLink& link, uint32_t unlock, int32_t first, int32_t last,
                  const std::function<void(int32_t sector)>& beforeSector = {}, const StopFlag* stop = nullptr);

// The chip erase: the flash command with ChipEraseOpcode and its
// ChipEraseSettleMs sleep.
void eraseChip(const FlashLink& link, uint32_t unlock);

// Programs bytes[i] at flashStart + i with the program cycle, each preceded
// by a read cycle when preRead is set. Returns the backup: the bytes so read,
// or all zero without preRead; its length is bytes.size().
std::vector<uint8_t> programRange(const FlashLink& link, uint32_t flashStart, std::span<const uint8_t> bytes,
                                  bool preRead, int64_t delayTicks, const LoopControl& control = {});

struct ProgramCounts {
  int64_t programmed = 0;
  int64_t skipped = 0;
};

// As programRange without pre-read, for a range that was just erased: a byte
// equal to ErasedByte already reads so and is skipped without any traffic.
ProgramCounts programErasedRange(const FlashLink& link, uint32_t flashStart, std::span<const uint8_t> bytes,
                                 int64_t delayTicks, const LoopControl& control = {});

// Reads count bytes from flashStart with the read cycle; with preRead each
// address is read twice and the second byte kept.
std::vector<uint8_t> readRange(const FlashLink& link, uint32_t flashStart, int64_t count, bool preRead,
                               int64_t delayTicks, const LoopControl& control = {});

struct Mismatch {
  uint32_t address;
  uint8_t expected;
  uint8_t read;
};

struct VerifyResult {
  int64_t checked = 0;
  int64_t mismatches = 0;
  std::optional<Mismatch> first;  // the lowest differing address
};

// Reads expected.size() bytes from flashStart with the read cycle, once each,
// and compares them with expected.
VerifyResult verifyRange(const FlashLink& link, uint32_t flashStart, std::span<const uint8_t> expected,
                         int64_t delayTicks, const LoopControl& control = {});

}  // namespace board
