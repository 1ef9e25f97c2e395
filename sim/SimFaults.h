#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <vector>

namespace sim {

// Bits that read back fixed, whatever the flash holds, at every address from
// first to last (inclusive).
struct StuckBits {
  uint32_t first = 0;
  uint32_t last = 0;
  uint8_t stuckAt0 = 0;  // these bits always read 0
  uint8_t stuckAt1 = 0;  // these bits always read 1
  bool operator==(const StuckBits&) const = default;
};

// Ways a board can misbehave on purpose, so that a tool's checks can be seen
// to catch them. The default misbehaves in no way. A setting applies to
// every simulated board alike, unless board N has its own (the same name
// with _N appended), so one board of several can be made to fail.
struct SimFaults {
  std::vector<StuckBits> stuckBits;
  // Erase commands are accepted and then do nothing, as on a write-protected
  // chip or one unlocked with the wrong word.
  bool ignoreErase = false;
  // Every n-th program cycle that reaches the chip leaves the flash as it
  // was; 0: none.
  uint64_t dropEvery = 0;
  // After this many calls naming the board (name, device ID, register write
  // or read) the board stops answering: writes go nowhere, reads give all
  // ones, the name call fails. Unset: it never stops.
  std::optional<uint64_t> deadAfter;

  // The stuck bits at an address applied to the byte stored there.
  uint8_t readThrough(uint32_t address, uint8_t stored) const {
    for (const StuckBits& s : stuckBits) {
      if (address >= s.first && address <= s.last) stored = static_cast<uint8_t>((stored & ~s.stuckAt0) | s.stuckAt1);
    }
    return stored;
  }

  // Reads the ZENDRA_SIM_STUCK_BITS, _IGNORE_ERASE, _DROP_EVERY and
  // _DEAD_AFTER settings through lookup. A value that does not parse is
  // reported to log and that fault left off. Numbers are read by hand, so
  // the process's locale plays no part. For a board (0 up), each setting is
  // read as NAME_<board> first and as NAME when that is unset.
  static SimFaults fromLookup(const std::function<const char*(const char*)>& lookup, std::ostream& log, int board = -1);

  // Whether any setting has a form of its own for this board.
  static bool boardHasOwn(const std::function<const char*(const char*)>& lookup, int board);
};

}  // namespace sim
