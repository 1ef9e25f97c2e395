#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "board/Board.h"
#include "board/BoardTask.h"
#include "board/FlashOperations.h"
#include "board/Pacer.h"

// The byte loops, as board tasks: each wait goes through the task's pacer, so
// one thread can drive several boards (Scheduler); the blocking loops of
// FlashOperations.h run the same tasks alone. Spans and
// the board are referred to, not copied: they must outlive the task.
namespace board {

// A board, without the clock: a task's pacer brings that.
struct BoardLink {
  Board& board;
  BoardIndex index;
};

// One read cycle per byte into out; with preRead each address is read twice
// and the second byte kept, the first going to firstReads when that is given
// (as long as out) so the two can be compared.
BoardTask<void> readInto(Pacer& pace, BoardLink link, uint32_t flashStart, std::span<uint8_t> out, int64_t delayTicks,
                         LoopControl control = {}, bool preRead = false, std::span<uint8_t> firstReads = {});

// readRange without preRead.
BoardTask<std::vector<uint8_t>> readRange(Pacer& pace, BoardLink link, uint32_t flashStart, int64_t count,
                                          int64_t delayTicks, LoopControl control = {});

// A program cycle for every byte; with a backup span (as long as bytes) each
// program cycle is preceded by a read cycle whose byte goes there.
BoardTask<void> programRange(Pacer& pace, BoardLink link, uint32_t flashStart, std::span<const uint8_t> bytes,
                             int64_t delayTicks, LoopControl control = {}, std::span<uint8_t> backup = {});

// programErasedRange: bytes equal to ErasedByte are skipped.
BoardTask<ProgramCounts> programErasedRange(Pacer& pace, BoardLink link, uint32_t flashStart,
                                            std::span<const uint8_t> bytes, int64_t delayTicks,
                                            LoopControl control = {});

// verifyRange.
BoardTask<VerifyResult> verifyRange(Pacer& pace, BoardLink link, uint32_t flashStart, std::span<const uint8_t> expected,
                                    int64_t delayTicks, LoopControl control = {});

// eraseSectors: each sector's unlock and command word, then its
// SectorEraseSettleMs settle; the stop flag read before each sector,
// beforeSector run just before each sector's command.
BoardTask<void> eraseSectors(Pacer& pace, BoardLink link, uint32_t unlock, int32_t first, int32_t last,
                             const StopFlag* stop = nullptr, std::function<void(int32_t sector)> beforeSector = {});

// The chip erase command and its ChipEraseSettleMs settle.
BoardTask<void> eraseChip(Pacer& pace, BoardLink link, uint32_t unlock);

// One flash command (unlock word, command word) and its settle.
BoardTask<void> flashCommand(Pacer& pace, BoardLink link, uint32_t unlock, uint8_t opcode, uint32_t settleMs);

}  // namespace board
