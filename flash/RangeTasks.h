#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "board/Board.h"
#include "board/FlashOperations.h"
#include "flash/BoardTask.h"
#include "flash/Pacer.h"

// The byte loops of board/FlashOperations.h as board tasks: the same board
// calls in the same order, the same stop and progress rules, with each wait
// going through the task's pacer instead of a busy-wait of its own. Spans and
// the board are referred to, not copied: they must outlive the task.
namespace flash {

// A board, without the clock: a task's pacer brings that.
struct BoardLink {
  board::Board& board;
  board::BoardIndex index;
};

// board::readRange without preRead: one read cycle per byte into out.
BoardTask<void> readInto(Pacer& pace, BoardLink link, uint32_t flashStart, std::span<uint8_t> out, int64_t delayTicks,
                         board::LoopControl control = {});

// board::readRange without preRead.
BoardTask<std::vector<uint8_t>> readRange(Pacer& pace, BoardLink link, uint32_t flashStart, int64_t count,
                                          int64_t delayTicks, board::LoopControl control = {});

// board::programRange without preRead: a program cycle for every byte.
BoardTask<void> programRange(Pacer& pace, BoardLink link, uint32_t flashStart, std::span<const uint8_t> bytes,
                             int64_t delayTicks, board::LoopControl control = {});

// board::programErasedRange: bytes equal to ErasedByte are skipped.
BoardTask<board::ProgramCounts> programErasedRange(Pacer& pace, BoardLink link, uint32_t flashStart,
                                                   std::span<const uint8_t> bytes, int64_t delayTicks,
                                                   board::LoopControl control = {});

// board::verifyRange.
BoardTask<board::VerifyResult> verifyRange(Pacer& pace, BoardLink link, uint32_t flashStart,
                                           std::span<const uint8_t> expected, int64_t delayTicks,
                                           board::LoopControl control = {});

// board::eraseSectors: each sector's unlock and command word, then its
// SectorEraseSettleMs settle; the stop flag read before each sector.
BoardTask<void> eraseSectors(Pacer& pace, BoardLink link, uint32_t unlock, int32_t first, int32_t last,
                             const board::StopFlag* stop = nullptr);

// The chip erase command and its ChipEraseSettleMs settle.
BoardTask<void> eraseChip(Pacer& pace, BoardLink link, uint32_t unlock);

// One flash command (unlock word, command word) and its settle.
BoardTask<void> flashCommand(Pacer& pace, BoardLink link, uint32_t unlock, uint8_t opcode, uint32_t settleMs);

}  // namespace flash
