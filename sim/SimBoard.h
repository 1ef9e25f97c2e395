#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <span>
#include <string>
#include <vector>

// The command words are the program's own: the board expects what it sends.
#include "board/FlashProtocol.h"
#include "sim/SimFaults.h"

namespace sim {

// Register offsets and encodings of the simulated flash board.
inline constexpr uint32_t kAddressRegister = 0x70;
inline constexpr uint32_t kDataRegister = 0x74;
inline constexpr uint32_t kCommandRegister = 0x78;

inline constexpr uint32_t kProgramBit = 0x8000'0000u;
inline constexpr uint32_t kAddressMask = 0x7FFFFu;
inline constexpr uint32_t kDataReadPattern = 0x5A5A'5A00u;
inline constexpr uint32_t kAbsentRead = 0xFFFF'FFFFu;

inline constexpr std::size_t kFlashSize = 0x80000;  // 512 KiB
inline constexpr std::size_t kSectorSize = 0x10000;
inline constexpr int kSectorCount = static_cast<int>(kFlashSize / kSectorSize);
inline constexpr uint8_t kErased = 0xFF;

inline constexpr uint32_t kDeviceIdBase = 0x5A7100;
inline constexpr uint32_t kBadBoardError = 2;
inline constexpr uint32_t kBadArgumentError = 3;
inline constexpr int kMaxBoards = 64;

struct SimTimings {
  double accessUs = 11.0;
  double recoveryUs = 2.0;
  double jitterUs = 0.3;
  double programUs = 10.0;
  double sectorEraseMs = 250.0;
  double chipEraseMs = 400.0;

  // Every figure zero: reads settle at once and nothing is ever busy.
  static SimTimings none() { return {0, 0, 0, 0, 0, 0}; }
  bool isNone() const;
};

struct SimConfig {
  int boards = 1;
  SimTimings timings;
  uint64_t seed = 1;
  // Empty: flash lives in memory. Otherwise one file per board, board-N.flash.
  std::string stateDir;
  // Misbehaviour on purpose; none by default. A board listed in boardFaults
  // has those instead.
  SimFaults faults;
  std::map<int, SimFaults> boardFaults;

  // Reads the ZENDRA_SIM_* variables; a value that does not parse is reported
  // on stderr and its default used.
  static SimConfig fromEnvironment();
  // The same with the lookup and the report target supplied by the caller.
  static SimConfig fromLookup(const std::function<const char*(const char*)>& lookup, std::ostream& log);
};

// Returns nanoseconds on a clock that never goes backwards.
using TimeSource = std::function<int64_t()>;

// The simulated boards behind the five board-library calls. Single-threaded.
class SimBoard {
 public:
  // Problems with state files are reported to `log` (stderr by default).
  SimBoard(const SimConfig& config, TimeSource now);
  SimBoard(const SimConfig& config, TimeSource now, std::ostream& log);
  ~SimBoard();
  SimBoard(const SimBoard&) = delete;
  SimBoard& operator=(const SimBoard&) = delete;

  int32_t highestBoardIndex() const;
  uint32_t getName(int64_t board, uint32_t capacity, char* buffer, uint32_t* length) const;
  uint32_t getDeviceId(int64_t board, uint32_t* id) const;
  uint32_t out32(int64_t board, uint32_t offset, uint32_t value);
  uint32_t in32(int64_t board, uint32_t offset);

  // The board's flash as stored; empty for a board that is absent or whose
  // state file was refused.
  std::span<const uint8_t> flash(int64_t board) const;
  std::string stateFilePath(int board) const;

  // What the last data read of a timed board saw, in nanoseconds: the time
  // since its address was selected, and the gap between the read before it
  // and that selection. Lets a measurement see the waits as the board does,
  // without clock readings of its own that would change them.
  struct ReadTiming {
    int64_t mainNs = 0;
    int64_t gapNs = 0;
  };
  ReadTiming lastReadTiming(int64_t board) const;

 private:
  struct Unit {
    uint8_t* bytes = nullptr;  // null: unavailable
    bool mapped = false;
    uint32_t deviceId = 0;
    uint32_t selected = 0;
    uint8_t latched = kErased;
    bool unlocked = false;
    // Times in nanoseconds; the sentinels keep the first read settled.
    int64_t selectedAt = INT64_MIN / 4;
    int64_t settleNs = 0;  // access time plus any recovery shortfall
    int64_t lastDataReadAt = INT64_MIN / 4;
    int64_t busyUntil = INT64_MIN / 4;
    int64_t selectGapNs = 0;  // lastDataReadAt to selectedAt, at the last selection
    ReadTiming lastRead;
    // For the faults: calls naming this board, program cycles reaching it.
    uint64_t calls = 0;
    uint64_t programs = 0;
    SimFaults faults;
  };

  Unit* unit(int64_t board) {
    if (board < 0 || board >= static_cast<int64_t>(units_.size())) return nullptr;
    Unit& u = units_[static_cast<std::size_t>(board)];
    return u.bytes != nullptr ? &u : nullptr;
  }
  const Unit* unit(int64_t board) const { return const_cast<SimBoard*>(this)->unit(board); }
  // The board for a call naming it, counted; null when it is absent or has
  // stopped answering.
  Unit* answering(int64_t board) {
    Unit* u = unit(board);
    if (u == nullptr || !u->faults.deadAfter) return u;
    if (u->calls >= *u->faults.deadAfter) return nullptr;
    ++u->calls;
    return u;
  }
  const Unit* answering(int64_t board) const { return const_cast<SimBoard*>(this)->answering(board); }

  void openStateFile(int board, Unit& u, std::ostream& log);
  void erase(Unit& u, uint32_t opcode);
  uint64_t nextRandom();

  std::vector<Unit> units_;
  std::vector<std::vector<uint8_t>> memory_;
  std::string stateDir_;
  TimeSource now_;
  bool timed_ = false;
  int64_t accessNs_ = 0;
  int64_t recoveryNs_ = 0;
  int64_t jitterNs_ = 0;
  int64_t programNs_ = 0;
  int64_t sectorEraseNs_ = 0;
  int64_t chipEraseNs_ = 0;
  uint64_t random_ = 0;
};

}  // namespace sim
