#pragma once

#include <cstdint>

#include "board/Board.h"
#include "platform/Clock.h"

namespace board {

// Board registers, by the offset passed to out32/in32.
inline constexpr uint32_t AddressRegister = 0x70;
inline constexpr uint32_t DataRegister = 0x74;
inline constexpr uint32_t CommandRegister = 0x78;

// Bit 31 of the address word: program the latched byte at this address;
// clear, the address is selected for reading.
inline constexpr uint32_t WriteFlag = 0x80000000u;

// Flash geometry.
inline constexpr int32_t FlashSize = 0x80000;
inline constexpr int32_t SectorSize = 0x10000;
inline constexpr uint32_t TestBase = 0x70000;  // sector 7, the analysis window's test area

// Command words: the unlock word carries the board's device ID, the command
// word the opcode. The board expects these prefixes.
inline constexpr uint32_t UnlockPrefix = 0x4B1D;
inline constexpr uint32_t CommandPrefix = 0xE7A5E0;
inline constexpr uint8_t ChipEraseOpcode = 0x10;

constexpr uint32_t unlockWord(uint32_t deviceId) { return UnlockPrefix * 0x10000u + (deviceId & 0xFFFFu); }
constexpr uint32_t commandWord(uint8_t opcode) { return CommandPrefix * 0x100u + opcode; }

// Erase settle times in milliseconds; no status is read after an erase.
inline constexpr uint32_t SectorEraseSettleMs = 2000;
inline constexpr uint32_t ChipEraseSettleMs = 600;
inline constexpr uint32_t TestSectorEraseSettleMs = 600;

// One board and the clock that paces it, for the length of an operation.
struct FlashLink {
  Board& board;
  BoardIndex index;
  platform::Clock& clock;
};

// The flash's two register cycles, split where their wait goes, so the
// blocking loops (busyWait) and the board tasks (a pacer's wait) send the
// same words. A read cycle: selectForRead, wait, readSelected. A program
// cycle: startProgram (latch the byte, then its address with WriteFlag; no
// wait between the two writes), wait.
inline void selectForRead(Board& board, BoardIndex index, uint32_t address) {
  board.out32(index, AddressRegister, address & ~WriteFlag);
}
inline uint8_t readSelected(Board& board, BoardIndex index) {
  return static_cast<uint8_t>(board.in32(index, DataRegister) & 0xFFu);
}
inline void startProgram(Board& board, BoardIndex index, uint32_t address, uint8_t value) {
  board.out32(index, DataRegister, value);
  board.out32(index, AddressRegister, address | WriteFlag);
}
// A flash command's two words, before its settle.
inline void sendCommandWords(Board& board, BoardIndex index, uint32_t unlock, uint8_t opcode) {
  board.out32(index, CommandRegister, unlock);
  board.out32(index, CommandRegister, commandWord(opcode));
}

// The main window's read cycle: select the address, wait, read the low byte.
uint8_t readCycle(const FlashLink& link, uint32_t address, int64_t delayTicks);

// The main window's program cycle: latch the byte, write the address with
// WriteFlag, wait. No wait between the two writes.
void programCycle(const FlashLink& link, uint32_t address, uint8_t value, int64_t delayTicks);

// The analysis window's cycles on the test area. Only the low 16 bits of
// the offset reach the address, so every access stays in sector 7. Both also
// wait the off delay: after the data read, and between the data write and the
// address write.
uint8_t readTestByte(const FlashLink& link, uint16_t offset, int64_t mainTicks, int64_t offTicks);

// A test byte read with how late its waits ended: the larger lateness of the
// main and the off wait, in counter ticks (see busyWait). A late wait
// stretches the delay the read was meant to test. Converts from a bare byte
// (lateness 0) for callers that know nothing of lateness.
struct TestRead {
  constexpr TestRead(uint8_t byte, int64_t late = 0) : value(byte), lateTicks(late) {}
  uint8_t value;
  int64_t lateTicks;
};

// readTestByte with the same calls and counter readings, also reporting the
// lateness of its waits.
TestRead readTestByteTimed(const FlashLink& link, uint16_t offset, int64_t mainTicks, int64_t offTicks);
void writeTestByte(const FlashLink& link, uint16_t offset, uint8_t value, int64_t mainTicks, int64_t offTicks);

// The board's device ID, read into a value preset to 0 (a silent board
// leaves it 0); the call's result is not examined.
uint32_t readDeviceId(const FlashLink& link);

// Unlock word then command word to the command register, then a thread
// sleep of settleMs.
void sendFlashCommand(const FlashLink& link, uint32_t unlock, uint8_t opcode, uint32_t settleMs);

// The whole flash command: a fresh device ID, its unlock word, the command.
void flashCommand(const FlashLink& link, uint8_t opcode, uint32_t settleMs);

}  // namespace board
