#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "board/Board.h"

namespace board {

// A call of the board library that reported failure, or a board that no
// longer gives the device ID it gave at the start: nothing it reads or
// accepts from then on can be trusted. what(): "board 2 stopped answering
// (PIO_Out32 returned 2)".
class NoAnswer : public std::runtime_error {
 public:
  NoAnswer(BoardIndex index, const std::string& why);
  static NoAnswer failedCall(BoardIndex index, const char* call, uint32_t status);

  BoardIndex index;
  std::string why;  // "PIO_Out32 returned 2"
};

// The board as the core's jobs use it: every call is passed on, and the
// status of each call that returns one is looked at; one that reports
// failure throws NoAnswer, so no job goes on, or claims anything, on a board
// that has stopped taking its calls. PIO_In32 returns the register, not a
// status: a silent board's reads are caught by the address write that
// precedes each of them, and by the device ID read that ends every job (see
// flash::BoardSession::confirmAnswering).
class AnsweringBoard final : public Board {
 public:
  explicit AnsweringBoard(Board& inner) : inner_(inner) {}

  int32_t getHighestBoardIndex() override { return inner_.getHighestBoardIndex(); }
  uint32_t getName(BoardIndex board, uint32_t capacity, char* buffer, uint32_t* length) override;
  uint32_t getDeviceId(BoardIndex board, uint32_t* id) override;
  uint32_t out32(BoardIndex board, uint32_t offset, uint32_t value) override;
  uint32_t in32(BoardIndex board, uint32_t offset) override { return inner_.in32(board, offset); }
  std::string libraryFile() const override { return inner_.libraryFile(); }

  // The first failure thrown, if any: a job that turned it into its result
  // has said so already.
  const std::optional<NoAnswer>& failure() const { return failure_; }

 private:
  uint32_t checked(BoardIndex board, const char* call, uint32_t status);

  Board& inner_;
  std::optional<NoAnswer> failure_;
};

}  // namespace board
