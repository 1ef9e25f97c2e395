// The five board-library calls, backed by one simulated board set that is
// built from the environment on first use.
#include <chrono>

#include "sim/SimBoard.h"

#pragma GCC visibility push(default)
#include "board/zendra.h"
#pragma GCC visibility pop

namespace {

int64_t steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

sim::SimBoard* instance = nullptr;

// Single-threaded by contract, so a plain check suffices here.
sim::SimBoard& boards() {
  if (instance == nullptr) instance = new sim::SimBoard(sim::SimConfig::fromEnvironment(), steadyNanoseconds);
  return *instance;
}

// A finaliser rather than a static object: it runs on unload and only after
// every exit handler, so a caller that talks to the board while it shuts down
// still finds it there.
__attribute__((destructor)) void releaseBoards() {
  delete instance;
  instance = nullptr;
}

}  // namespace

extern "C" {

int32_t BRD_GetHighestBoardIndex(void) { return boards().highestBoardIndex(); }

uint32_t BRD_GetNameA(int64_t board, uint32_t capacity, char* buffer, uint32_t* length) {
  return boards().getName(board, capacity, buffer, length);
}

uint32_t BRD_GetDeviceID(int64_t board, uint32_t* id) { return boards().getDeviceId(board, id); }

uint32_t PIO_Out32(int64_t board, uint32_t offset, uint32_t value) { return boards().out32(board, offset, value); }

uint32_t PIO_In32(int64_t board, uint32_t offset) { return boards().in32(board, offset); }

}  // extern "C"
