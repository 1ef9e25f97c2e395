#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "board/Board.h"
#include "fakes/RecordingBoard.h"
#include "fakes/ScriptedClock.h"

namespace fakes {

// Passes every call on to another board and records it with the scripted
// clock's time when it was made (read without moving the clock), so a test
// can measure the gaps between a board's calls. beforeCall, when set, sees
// each call first and may throw, as a board that dies mid-run or a process
// that is killed would end the run there.
class TimedRecordingBoard : public board::Board {
 public:
  struct Timed {
    BoardCall call;
    int64_t at;
  };

  TimedRecordingBoard(board::Board& inner, const ScriptedClock& clock) : inner_(inner), clock_(clock) {}

  std::vector<Timed> calls;
  std::function<void(const BoardCall&)> beforeCall;

  int32_t getHighestBoardIndex() override {
    note({BoardCall::HighestIndex});
    return inner_.getHighestBoardIndex();
  }
  uint32_t getName(board::BoardIndex b, uint32_t capacity, char* buffer, uint32_t* length) override {
    note({BoardCall::Name, b});
    return inner_.getName(b, capacity, buffer, length);
  }
  uint32_t getDeviceId(board::BoardIndex b, uint32_t* id) override {
    note(deviceId(b));
    return inner_.getDeviceId(b, id);
  }
  uint32_t out32(board::BoardIndex b, uint32_t offset, uint32_t value) override {
    note(out(b, offset, value));
    return inner_.out32(b, offset, value);
  }
  uint32_t in32(board::BoardIndex b, uint32_t offset) override {
    note(in(b, offset));
    return inner_.in32(b, offset);
  }

  // The calls naming one board, in order, without their times.
  std::vector<BoardCall> callsOf(int64_t b) const {
    std::vector<BoardCall> result;
    for (const Timed& t : calls)
      if (t.call.board == b) result.push_back(t.call);
    return result;
  }
  std::vector<BoardCall> plainCalls() const {
    std::vector<BoardCall> result;
    for (const Timed& t : calls) result.push_back(t.call);
    return result;
  }

 private:
  void note(const BoardCall& call) {
    if (beforeCall) beforeCall(call);
    calls.push_back({call, clock_.now});
  }

  board::Board& inner_;
  const ScriptedClock& clock_;
};

}  // namespace fakes
