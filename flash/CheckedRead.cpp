/*
 * Reads a flash range through the board's paced read and reports where two reads of one address
 * disagree. The coroutine does the read and the comparison; the plain function runs it to its end
 * on a pacer of its own.
 */
#include "flash/CheckedRead.h"

#include <vector>

#include "board/Scheduler.h"

namespace flash {

board::BoardTask<std::optional<UnstableRead>> readChecked(board::Pacer& pace, board::BoardLink link,
                                                          uint32_t flashStart, std::span<uint8_t> out,
                                                          int64_t delayTicks, board::LoopControl control, bool twice) {
  // Stays empty without twice; with it, receives the earlier byte of each pair while out gets the
  // later one.
  std::vector<uint8_t> first(twice ? out.size() : 0);
  co_await board::readInto(pace, link, flashStart, out, delayTicks, std::move(control), twice, first);
  if (!twice) co_return std::nullopt;
  UnstableRead u;
  for (size_t i = 0; i < out.size(); ++i) {
    if (first[i] == out[i]) continue;
    // Only the first disagreement sets the address and bytes; later ones just count. Differences
    // at offsets 2 and 5 from 0x100 give 0x102 and a count of 2.
    if (u.differing++ == 0) {
      u.firstAddress = flashStart + static_cast<uint32_t>(i);
      u.firstRead = first[i];
      u.secondRead = out[i];
    }
  }
  if (u.differing == 0) co_return std::nullopt;
  u.sector = static_cast<int32_t>(u.firstAddress / board::SectorSize);
  u.delayTicks = delayTicks;
  // 30 ticks at 10,000,000 ticks per second make 3 microseconds.
  u.delayMicroseconds = static_cast<double>(delayTicks) * 1e6 / static_cast<double>(pace.clock().counterFrequency());
  co_return u;
}

std::optional<UnstableRead> readRangeChecked(const board::FlashLink& link, uint32_t flashStart, std::span<uint8_t> out,
                                             int64_t delayTicks, const board::LoopControl& control, bool twice) {
  board::Pacer pacer(link.clock);
  return board::runAlone(pacer,
                         readChecked(pacer, {link.board, link.index}, flashStart, out, delayTicks, control, twice));
}

}  // namespace flash
