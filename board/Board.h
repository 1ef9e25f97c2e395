#pragma once

#include <cstdint>
#include <string>

namespace board {

// A signed 64-bit board number: the board's position in the device list.
using BoardIndex = int64_t;

// The five calls of the board library. The program talks to the loaded
// library through this; tests put a recording board in its place.
class Board {
 public:
  virtual ~Board() = default;
  virtual int32_t getHighestBoardIndex() = 0;
  virtual uint32_t getName(BoardIndex board, uint32_t capacity, char* buffer, uint32_t* length) = 0;
  virtual uint32_t getDeviceId(BoardIndex board, uint32_t* id) = 0;
  virtual uint32_t out32(BoardIndex board, uint32_t offset, uint32_t value) = 0;
  virtual uint32_t in32(BoardIndex board, uint32_t offset) = 0;

  // The file the library was loaded from, symbolic links resolved: with the
  // index, the key of a board's lock. Empty for a board that lives in this
  // process only (the tests' stand-ins), which no other process can reach.
  // Not a call into the library.
  virtual std::string libraryFile() const { return {}; }
};

}  // namespace board
