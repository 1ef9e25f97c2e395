/*
 * Simulates flash boards behind register reads and writes, with the contents in memory or in one
 * mapped file per board. Settings arrive through a lookup, and the constructor turns them into
 * nanosecond figures and gives each unit its bytes and faults. Programming takes two writes: the
 * data register latches a byte, then an address write with the program bit stores it. Reading
 * selects an address, then reads the data register, which returns a wrong byte when read too early
 * or while the unit is busy. The units share one random sequence, so the order of reads affects
 * what each draws.
 */
#include "sim/SimBoard.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <locale>
#include <sstream>
#include <system_error>

namespace sim {

namespace {

int64_t toNs(double value, double nsPerUnit) { return std::llround(value * nsPerUnit); }

// Settings are written with a decimal point whatever the locale of the
// program that loads us (a Qt program takes the user's, where the separator
// may be a comma).
locale_t cLocale() {
  static const locale_t c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

// A duration in the given unit: finite, not negative, and small enough that
// its nanosecond count fits comfortably in 64 bits.
bool parseDuration(const char* text, double& out) {
  errno = 0;
  char* end = nullptr;
  const double value = ::strtod_l(text, &end, cLocale());
  // The limit allows for the largest unit: 1e12 ms times 1e6 is 1e18 ns, below the 64-bit maximum
  // of about 9.2e18. "nan" and "inf" do parse, and fail isfinite.
  if (end == text || errno == ERANGE || !std::isfinite(value) || value < 0 || value > 1e12) return false;
  while (*end == ' ' || *end == '\t') ++end;
  // "1,5" stops at the comma and is refused, not read as 1. out is written only on success, so the
  // caller's default survives.
  if (*end != '\0') return false;
  out = value;
  return true;
}

bool parseUnsigned(const char* text, uint64_t max, uint64_t& out) {
  while (*text == ' ' || *text == '\t') ++text;
  if (*text < '0' || *text > '9') return false;  // strtoull would accept a sign
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  // On overflow strtoull returns its largest value, which equals max for the seed, so only errno
  // reveals it there.
  if (errno == ERANGE || value > max) return false;
  while (*end == ' ' || *end == '\t') ++end;
  if (*end != '\0') return false;
  out = value;
  return true;
}

}  // namespace

bool SimTimings::isNone() const {
  // Tests the figures before rounding, so 0.0001 us counts as timed although it becomes 0 ns.
  return accessUs == 0 && recoveryUs == 0 && jitterUs == 0 && programUs == 0 && sectorEraseMs == 0 && chipEraseMs == 0;
}

SimConfig SimConfig::fromEnvironment() {
  return fromLookup([](const char* name) { return static_cast<const char*>(std::getenv(name)); }, std::cerr);
}

SimConfig SimConfig::fromLookup(const std::function<const char*(const char*)>& lookup, std::ostream& log) {
  SimConfig config;

  auto reject = [&log](const char* name, const char* text, const std::string& expected, const std::string& used) {
    log << "zendra-sim: " << name << "=\"" << text << "\" is not " << expected << "; using the default " << used
        << '\n';
  };

  if (const char* text = lookup("ZENDRA_SIM_BOARDS"); text != nullptr && *text != '\0') {
    uint64_t boards = 0;
    if (parseUnsigned(text, kMaxBoards, boards)) {
      config.boards = static_cast<int>(boards);
    } else {
      reject("ZENDRA_SIM_BOARDS", text, "a board count from 0 to " + std::to_string(kMaxBoards),
             std::to_string(config.boards));
    }
  }

  struct Figure {
    const char* name;
    double* value;
    const char* unit;
  };
  SimTimings& t = config.timings;
  // Each entry points into config.timings, so the loop fills the config directly, and a refused
  // text leaves the default in place to be reported.
  const Figure figures[] = {
      {"ZENDRA_SIM_ACCESS_US", &t.accessUs, "us"},
      {"ZENDRA_SIM_RECOVERY_US", &t.recoveryUs, "us"},
      {"ZENDRA_SIM_JITTER_US", &t.jitterUs, "us"},
      {"ZENDRA_SIM_PROGRAM_US", &t.programUs, "us"},
      {"ZENDRA_SIM_SECTOR_ERASE_MS", &t.sectorEraseMs, "ms"},
      {"ZENDRA_SIM_CHIP_ERASE_MS", &t.chipEraseMs, "ms"},
  };
  for (const Figure& figure : figures) {
    const char* text = lookup(figure.name);
    if (text == nullptr || *text == '\0') continue;
    if (!parseDuration(text, *figure.value)) {
      std::ostringstream used;
      // Prints 0.3 with a point, as the parser expects it, whatever global locale is set.
      used.imbue(std::locale::classic());
      used << *figure.value << ' ' << figure.unit;
      reject(figure.name, text, "a duration in " + std::string(figure.unit) + " (a number from 0 up)", used.str());
    }
  }

  if (const char* text = lookup("ZENDRA_SIM_SEED"); text != nullptr && *text != '\0') {
    uint64_t seed = 0;
    if (parseUnsigned(text, UINT64_MAX, seed)) {
      config.seed = seed;
    } else {
      reject("ZENDRA_SIM_SEED", text, "an unsigned integer", std::to_string(config.seed));
    }
  }

  if (const char* text = lookup("ZENDRA_SIM_STATE_DIR"); text != nullptr) config.stateDir = text;
  config.faults = SimFaults::fromLookup(lookup, log);
  for (int board = 0; board < config.boards; ++board) {
    if (SimFaults::boardHasOwn(lookup, board)) config.boardFaults[board] = SimFaults::fromLookup(lookup, log, board);
  }
  return config;
}

SimBoard::SimBoard(const SimConfig& config, TimeSource now) : SimBoard(config, std::move(now), std::cerr) {}

SimBoard::SimBoard(const SimConfig& config, TimeSource now, std::ostream& log)
    : stateDir_(config.stateDir), now_(std::move(now)) {
  const SimTimings& t = config.timings;
  // With all figures zero the clock is never read: out32, in32 and erase test this flag before
  // calling now_.
  timed_ = !t.isNone();
  accessNs_ = toNs(t.accessUs, 1e3);
  recoveryNs_ = toNs(t.recoveryUs, 1e3);
  jitterNs_ = toNs(t.jitterUs, 1e3);
  programNs_ = toNs(t.programUs, 1e3);
  sectorEraseNs_ = toNs(t.sectorEraseMs, 1e6);
  chipEraseNs_ = toNs(t.chipEraseMs, 1e6);
  random_ = config.seed;

  // A config filled in by hand may hold a negative count, which resize would take as a huge one.
  const int boards = config.boards < 0 ? 0 : config.boards;
  units_.resize(static_cast<std::size_t>(boards));
  if (stateDir_.empty()) memory_.resize(units_.size());
  for (int i = 0; i < boards; ++i) {
    Unit& u = units_[static_cast<std::size_t>(i)];
    if (stateDir_.empty()) {
      memory_[static_cast<std::size_t>(i)].assign(kFlashSize, kErased);
      u.bytes = memory_[static_cast<std::size_t>(i)].data();
    } else {
      openStateFile(i, u, log);
    }
    // A board whose file was refused keeps its slot, so later boards keep their numbers, while its
    // null bytes make unit() treat it as absent.
    if (u.bytes != nullptr) u.deviceId = kDeviceIdBase + static_cast<uint32_t>(i);
    const auto own = config.boardFaults.find(i);
    u.faults = own != config.boardFaults.end() ? own->second : config.faults;
  }
}

SimBoard::~SimBoard() {
  for (Unit& u : units_) {
    if (u.mapped) ::munmap(u.bytes, kFlashSize);
  }
}

std::string SimBoard::stateFilePath(int board) const {
  return (std::filesystem::path(stateDir_) / ("board-" + std::to_string(board) + ".flash")).string();
}

// A state file is the user's data: one of the wrong size is probably not ours,
// so it is refused rather than resized, and the board goes missing instead.
void SimBoard::openStateFile(int board, Unit& u, std::ostream& log) {
  const std::string path = stateFilePath(board);
  auto refuse = [&](const std::string& why) {
    log << "zendra-sim: state file " << path << " refused: " << why << "; a board's flash needs " << kFlashSize
        << " bytes. The file is left as it is and board " << board << " is unavailable.\n";
  };

  std::error_code ignored;
  // The error can be ignored because an unusable folder makes the open below fail, and that is
  // reported.
  std::filesystem::create_directories(stateDir_, ignored);

  bool created = true;
  // O_EXCL tells a new file from an existing one: only a file made here may be sized, filled or
  // deleted.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  if (fd < 0) {
    refuse(std::string("cannot open it (") + std::strerror(errno) + ")");
    return;
  }

  if (created) {
    // The file needs its full length before it is used through the mapping, since touching pages
    // past its end raises SIGBUS.
    if (::ftruncate(fd, static_cast<off_t>(kFlashSize)) != 0) {
      refuse(std::string("cannot size the new file (") + std::strerror(errno) + ")");
      ::close(fd);
      ::unlink(path.c_str());
      return;
    }
  } else {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
      refuse(std::string("cannot read its size (") + std::strerror(errno) + ")");
      ::close(fd);
      return;
    }
    if (!S_ISREG(info.st_mode)) {
      refuse("it is not a regular file");
      ::close(fd);
      return;
    }
    if (static_cast<uint64_t>(info.st_size) != kFlashSize) {
      refuse("it is " + std::to_string(info.st_size) + " bytes");
      ::close(fd);
      return;
    }
  }

  void* map = ::mmap(nullptr, kFlashSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // close may overwrite errno; the mapping itself outlives the descriptor.
  const int mapError = errno;
  ::close(fd);
  if (map == MAP_FAILED) {
    refuse(std::string("cannot map it (") + std::strerror(mapError) + ")");
    if (created) ::unlink(path.c_str());
    return;
  }
  u.bytes = static_cast<uint8_t*>(map);
  u.mapped = true;
  // ftruncate extends with zeros, which would read as fully programmed flash.
  if (created) std::memset(u.bytes, kErased, kFlashSize);
}

int32_t SimBoard::highestBoardIndex() const { return static_cast<int32_t>(units_.size()) - 1; }

uint32_t SimBoard::getName(int64_t board, uint32_t capacity, char* buffer, uint32_t* length) const {
  if (answering(board) == nullptr) return kBadBoardError;
  if (length == nullptr || (buffer == nullptr && capacity > 0)) return kBadArgumentError;
  const std::string name = "Simulated Board " + std::to_string(board);
  const auto size = static_cast<uint32_t>(name.size());
  // "Simulated Board 0" has 17 characters: a capacity of 10 gets the first 10 without a NUL, and a
  // length of 17. The NUL is added only when there is room.
  std::memcpy(buffer, name.data(), size < capacity ? size : capacity);
  if (size < capacity) buffer[size] = '\0';
  *length = size;
  return 0;
}

uint32_t SimBoard::getDeviceId(int64_t board, uint32_t* id) const {
  // Tested before answering(), so a call with a null id does not count towards deadAfter; getName
  // counts first.
  if (id == nullptr) return kBadArgumentError;
  const Unit* u = answering(board);
  *id = u != nullptr ? u->deviceId : 0;
  return u != nullptr ? 0 : kBadBoardError;
}

uint32_t SimBoard::out32(int64_t board, uint32_t offset, uint32_t value) {
  Unit* u = answering(board);
  if (u == nullptr) return kBadBoardError;
  // An erase command must be the very next write after its unlock word.
  const bool unlocked = u->unlocked;
  u->unlocked = false;

  switch (offset) {
    case kAddressRegister: {
      // The mask keeps 19 bits, exactly the 0x80000 bytes of flash, so the index stays in range.
      const uint32_t address = value & kAddressMask;
      if (value & kProgramBit) {
        if (timed_) {
          const int64_t t = now_();
          if (t < u->busyUntil) return 0;  // the chip ignores it
          u->busyUntil = t + programNs_;
        }
        // The busy time is already set, so a dropped cycle takes as long as a stored one. With
        // dropEvery at 3, cycles 3, 6 and 9 are lost; zero is tested first to avoid dividing by
        // it.
        if (u->faults.dropEvery != 0 && ++u->programs % u->faults.dropEvery == 0) return 0;
        // Programming only clears bits: 0x3C over 0xF0 leaves 0x30. Setting them again takes an
        // erase.
        u->bytes[address] &= u->latched;
      } else {
        u->selected = address;
        if (timed_) {
          const int64_t t = now_();
          const int64_t gap = t - u->lastDataReadAt;
          u->selectedAt = t;
          u->selectGapNs = gap;
          // Selecting too soon after a data read adds the missing recovery: with 11000 ns access,
          // 2000 ns recovery and a gap of 500 ns, the byte settles after 12500 ns.
          u->settleNs = accessNs_ + (gap < recoveryNs_ ? recoveryNs_ - gap : 0);
        }
      }
      return 0;
    }
    case kDataRegister:
      u->latched = static_cast<uint8_t>(value);
      return 0;
    case kCommandRegister:
      if (unlocked && (value >> 8) == board::CommandPrefix) {
        erase(*u, value & 0xFF);
      } else if (value == board::unlockWord(u->deviceId)) {
        u->unlocked = true;
      }
      return 0;
    default:
      return 0;
  }
}

uint32_t SimBoard::in32(int64_t board, uint32_t offset) {
  Unit* u = answering(board);
  if (u == nullptr) return kAbsentRead;
  if (offset != kDataRegister) return 0;

  uint8_t byte = u->faults.readThrough(u->selected, u->bytes[u->selected]);
  if (timed_) {
    const int64_t t = now_();
    int64_t threshold = u->settleNs;
    if (jitterNs_ > 0) {
      // Spreads the offset evenly on both sides: 300 ns gives a span of 601, so remainders 0 to
      // 600 become -300 to 300.
      const auto span = static_cast<uint64_t>(2 * jitterNs_ + 1);
      threshold += static_cast<int64_t>(nextRandom() % span) - jitterNs_;
    }
    u->lastDataReadAt = t;
    // The gap was fixed at selection, so updating lastDataReadAt just above does not disturb it.
    u->lastRead = {t - u->selectedAt, u->selectGapNs};
    if (t < u->busyUntil || t - u->selectedAt < threshold) {
      // Never zero, so the caller always sees a different byte.
      byte ^= static_cast<uint8_t>(1 + nextRandom() % 255);
    }
  }
  // An erased byte reads as 0x5A5A5AFF, which stays distinct from kAbsentRead.
  return kDataReadPattern | byte;
}

// Goes through unit(), not answering(), so asking is not counted as a call and a board that has
// stopped answering still reports.
SimBoard::ReadTiming SimBoard::lastReadTiming(int64_t board) const {
  const Unit* u = unit(board);
  return u != nullptr ? u->lastRead : ReadTiming{};
}

void SimBoard::erase(Unit& u, uint32_t opcode) {
  if (u.faults.ignoreErase) return;
  int64_t duration = 0;
  // Low opcodes are sector numbers: 3 erases 0x30000 to 0x3FFFF. The contents change at once; the
  // busy time then spoils reads and blocks programming until it ends.
  if (opcode < static_cast<uint32_t>(kSectorCount)) {
    std::memset(u.bytes + opcode * kSectorSize, kErased, kSectorSize);
    duration = sectorEraseNs_;
  } else if (opcode == board::ChipEraseOpcode) {
    std::memset(u.bytes, kErased, kFlashSize);
    duration = chipEraseNs_;
  } else {
    return;
  }
  if (timed_) {
    const int64_t t = now_();
    // An erase sent to a busy unit queues behind the current work: 100 ms left plus 250 ms makes
    // 350 ms from now.
    u.busyUntil = (t > u.busyUntil ? t : u.busyUntil) + duration;
  }
}

// The span refers to the live bytes, so later writes show through it, and it must not outlive this
// object.
std::span<const uint8_t> SimBoard::flash(int64_t board) const {
  const Unit* u = unit(board);
  if (u == nullptr) return {};
  return {u->bytes, kFlashSize};
}

// splitmix64: cheap, and the same sequence for a seed on every platform.
uint64_t SimBoard::nextRandom() {
  // The stored state only advances by a constant and the mixing works on a copy, so a draw depends
  // on the seed and the number of draws before it.
  uint64_t z = (random_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace sim
