#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "board/BoardTask.h"
#include "board/FlashOperations.h"
#include "board/Pacer.h"
#include "board/RangeTasks.h"
#include "flash/WriteEngine.h"

// Reads whose result is checked before anyone relies on it: a byte read
// twice at one delay must read the same both times. A single read promises
// only what the delay promises; two that agree show the board had settled.
namespace flash {

// Reads out.size() bytes from flashStart into out. With twice, each address
// is read twice in a row (the same traffic as a pre-read) and the second
// byte kept; the disagreement, when any address's two reads differ. Without
// twice nothing is compared and the result is always empty.
board::BoardTask<std::optional<UnstableRead>> readChecked(board::Pacer& pace, board::BoardLink link,
                                                          uint32_t flashStart, std::span<uint8_t> out,
                                                          int64_t delayTicks, board::LoopControl control, bool twice);

// readChecked run alone.
std::optional<UnstableRead> readRangeChecked(const board::FlashLink& link, uint32_t flashStart, std::span<uint8_t> out,
                                             int64_t delayTicks, const board::LoopControl& control, bool twice);

}  // namespace flash
