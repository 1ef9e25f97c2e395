/*
 * Passes calls on to an inner board and throws NoAnswer for a nonzero status, so code above it can
 * go without checking each call.
 */
#include "board/AnsweringBoard.h"

namespace board {

NoAnswer::NoAnswer(BoardIndex index, const std::string& why)
    : std::runtime_error("board " + std::to_string(index) + " stopped answering (" + why + ")"),
      index(index),
      why(why) {}

// For board 0 and status 5 from PIO_Out32 the message reads "board 0 stopped answering (PIO_Out32
// returned 5)".
NoAnswer NoAnswer::failedCall(BoardIndex index, const char* call, uint32_t status) {
  return NoAnswer(index, std::string(call) + " returned " + std::to_string(status));
}

uint32_t AnsweringBoard::checked(BoardIndex board, const char* call, uint32_t status) {
  if (status == 0) return 0;
  NoAnswer silent = NoAnswer::failedCall(board, call, status);
  // The first failure is kept; later ones are thrown but do not replace it.
  if (!failure_) failure_.emplace(silent);
  throw silent;
}

uint32_t AnsweringBoard::getName(BoardIndex board, uint32_t capacity, char* buffer, uint32_t* length) {
  return checked(board, "BRD_GetNameA", inner_.getName(board, capacity, buffer, length));
}

uint32_t AnsweringBoard::getDeviceId(BoardIndex board, uint32_t* id) {
  return checked(board, "BRD_GetDeviceID", inner_.getDeviceId(board, id));
}

uint32_t AnsweringBoard::out32(BoardIndex board, uint32_t offset, uint32_t value) {
  return checked(board, "PIO_Out32", inner_.out32(board, offset, value));
}

}  // namespace board
