#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "board/Board.h"

namespace fakes {

// One call that reached the board: which function, for which board, with
// which register offset and value (unused fields stay 0).
struct BoardCall {
  enum Kind { HighestIndex, Name, DeviceId, Out, In };
  Kind kind;
  int64_t board = 0;
  uint32_t offset = 0;
  uint32_t value = 0;
  bool operator==(const BoardCall&) const = default;
};

inline BoardCall out(int64_t board, uint32_t offset, uint32_t value) {
  return {BoardCall::Out, board, offset, value};
}
inline BoardCall in(int64_t board, uint32_t offset) { return {BoardCall::In, board, offset, 0}; }
inline BoardCall deviceId(int64_t board) { return {BoardCall::DeviceId, board, 0, 0}; }

inline std::ostream& operator<<(std::ostream& os, const BoardCall& c) {
  static const char* names[] = {"HighestIndex", "Name", "DeviceId", "Out", "In"};
  return os << names[c.kind] << "(" << c.board << ", 0x" << std::hex << c.offset << ", 0x" << c.value << std::dec
            << ")";
}

// A board that answers from tables and records every call in order.
class RecordingBoard : public board::Board {
 public:
  struct Entry {
    uint32_t nameResult = 0;
    std::string name;
    uint32_t deviceId = 0;
    // When set, the name call reports this length instead of name.size().
    int64_t reportedLength = -1;
  };

  int32_t highest = -1;
  std::map<int64_t, Entry> boards;
  std::vector<BoardCall> calls;
  // What a read of the data register returns; by default the low byte of the
  // address last selected, with noise in the upper bits.
  std::function<uint32_t(int64_t board, uint32_t lastAddressWord)> readValue = [](int64_t, uint32_t address) {
    return 0xABCD0000u | (address & 0xFFu);
  };

  int32_t getHighestBoardIndex() override {
    calls.push_back({BoardCall::HighestIndex});
    return highest;
  }
  uint32_t getName(board::BoardIndex board, uint32_t capacity, char* buffer, uint32_t* length) override {
    calls.push_back({BoardCall::Name, board});
    auto it = boards.find(board);
    if (it == boards.end()) return 1;
    const Entry& e = it->second;
    if (e.nameResult != 0) return e.nameResult;
    std::memcpy(buffer, e.name.data(), std::min<size_t>(capacity, e.name.size()));
    *length = e.reportedLength >= 0 ? static_cast<uint32_t>(e.reportedLength) : static_cast<uint32_t>(e.name.size());
    return 0;
  }
  uint32_t getDeviceId(board::BoardIndex board, uint32_t* id) override {
    calls.push_back(deviceId(board));
    auto it = boards.find(board);
    if (it != boards.end()) *id = it->second.deviceId;
    return 0;
  }
  uint32_t out32(board::BoardIndex board, uint32_t offset, uint32_t value) override {
    calls.push_back(out(board, offset, value));
    if (offset == 0x70) lastAddress_ = value;
    return 0;
  }
  uint32_t in32(board::BoardIndex board, uint32_t offset) override {
    calls.push_back(in(board, offset));
    return readValue(board, lastAddress_);
  }

  // The calls that touched registers (Out and In), for trace comparisons.
  std::vector<BoardCall> registerCalls() const {
    std::vector<BoardCall> result;
    for (const auto& c : calls)
      if (c.kind == BoardCall::Out || c.kind == BoardCall::In) result.push_back(c);
    return result;
  }

 private:
  uint32_t lastAddress_ = 0;
};

}  // namespace fakes
