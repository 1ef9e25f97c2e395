/*
 * Drives single flash cycles and commands with blocking waits on the link's clock. The main
 * window's cycles reuse the inline register helpers, while the test area's cycles write the
 * registers here because they add an off wait.
 */
#include "board/FlashProtocol.h"

#include <algorithm>

#include "board/Ticks.h"

namespace board {

uint8_t readCycle(const FlashLink& link, uint32_t address, int64_t delayTicks) {
  selectForRead(link.board, link.index, address);
  busyWait(link.clock, delayTicks);
  return readSelected(link.board, link.index);
}

void programCycle(const FlashLink& link, uint32_t address, uint8_t value, int64_t delayTicks) {
  startProgram(link.board, link.index, address, value);
  busyWait(link.clock, delayTicks);
}

uint8_t readTestByte(const FlashLink& link, uint16_t offset, int64_t mainTicks, int64_t offTicks) {
  return readTestByteTimed(link, offset, mainTicks, offTicks).value;
}

TestRead readTestByteTimed(const FlashLink& link, uint16_t offset, int64_t mainTicks, int64_t offTicks) {
  // Offset 0x1234 selects address 0x71234.
  link.board.out32(link.index, AddressRegister, (uint32_t{offset} & ~WriteFlag) | TestBase);
  const int64_t mainLate = busyWait(link.clock, mainTicks);
  // The byte is taken before the off wait, so only the main wait separates address from data.
  const uint32_t v = link.board.in32(link.index, DataRegister);
  const int64_t offLate = busyWait(link.clock, offTicks);
  return {static_cast<uint8_t>(v & 0xFFu), std::max(mainLate, offLate)};
}

void writeTestByte(const FlashLink& link, uint16_t offset, uint8_t value, int64_t mainTicks, int64_t offTicks) {
  link.board.out32(link.index, DataRegister, value);
  busyWait(link.clock, offTicks);
  // This write starts the programming, so the data must already be latched. Offset 0x1234 goes out
  // as 0x80071234.
  link.board.out32(link.index, AddressRegister, uint32_t{offset} | TestBase | WriteFlag);
  busyWait(link.clock, mainTicks);
}

uint32_t readDeviceId(const FlashLink& link) {
  uint32_t id = 0;
  link.board.getDeviceId(link.index, &id);
  return id;
}

void sendFlashCommand(const FlashLink& link, uint32_t unlock, uint8_t opcode, uint32_t settleMs) {
  sendCommandWords(link.board, link.index, unlock, opcode);
  link.clock.sleepMs(settleMs);
}

void flashCommand(const FlashLink& link, uint8_t opcode, uint32_t settleMs) {
  // A device ID of 0x0012 gives the unlock word 0x4B1D0012.
  sendFlashCommand(link, unlockWord(readDeviceId(link)), opcode, settleMs);
}

}  // namespace board
