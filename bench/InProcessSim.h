#pragma once

#include "board/Board.h"
#include "platform/Clock.h"
#include "sim/SimBoard.h"

// The in-process simulator behind the board interface, on the real clock:
// the benchmarks measure the tool's own cost without a library call between.
class InProcessSim : public board::Board {
 public:
  explicit InProcessSim(const sim::SimConfig& config) : sim_(config, [] { return platform::realClock().counter(); }) {}
  int32_t getHighestBoardIndex() override { return sim_.highestBoardIndex(); }
  uint32_t getName(board::BoardIndex b, uint32_t capacity, char* buffer, uint32_t* length) override {
    return sim_.getName(b, capacity, buffer, length);
  }
  uint32_t getDeviceId(board::BoardIndex b, uint32_t* id) override { return sim_.getDeviceId(b, id); }
  uint32_t out32(board::BoardIndex b, uint32_t offset, uint32_t value) override { return sim_.out32(b, offset, value); }
  uint32_t in32(board::BoardIndex b, uint32_t offset) override { return sim_.in32(b, offset); }

 private:
  sim::SimBoard sim_;
};
