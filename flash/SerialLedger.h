#pragma once

#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "board/Board.h"
#include "flash/JobFile.h"
#include "flash/JobVocabulary.h"

// The serial numbers of one production line, as JSON lines appended and
// synced (the run log's way: flock, O_APPEND, a torn last line cut back):
// a number is reserved before a board's first erase or program command,
// committed once the board verified the image and the number, void when
// its cycle failed or stopped after the reservation. A number appears in at
// most one reservation ever, so no two boards can hold one number, and a
// number once reserved is never given again, whatever the process did next.
namespace flash {

struct LedgerBoard {
  board::BoardIndex index = 0;
  QString name;
  uint32_t deviceId = 0;
};

// A reservation that has no outcome yet: its cycle's process died (or is
// running).
struct Reservation {
  uint64_t number = 0;
  int64_t cycle = 0;
  LedgerBoard board;
  QString utc;
};

struct LedgerCounters {
  int64_t cycles = 0;  // cycles begun
  int64_t passed = 0;  // board-cycles committed (kept numbers included)
  int64_t failed = 0;  // board-cycles void
  int64_t total() const { return passed + failed; }
  double yield() const { return total() == 0 ? 0.0 : double(passed) / double(total()); }
  double lastCycleSeconds = 0;
  double meanCycleSeconds = 0;
};

class SerialLedger {
 public:
  // Opens (creating 0644 when missing) and reads the whole ledger. Throws
  // JobError (File) when it cannot be read or written, and names the line
  // of a record it cannot read.
  explicit SerialLedger(const QString& path);
  ~SerialLedger();
  SerialLedger(const SerialLedger&) = delete;
  SerialLedger& operator=(const SerialLedger&) = delete;

  const QString& path() const;

  // Reads what other processes appended since (the counters of a window
  // that stays open).
  void refresh();
  // Taken by whoever hands out or resolves numbers (a cycle, a resolution)
  // for as long as it does, so no two processes do at once: a lock file
  // beside the ledger (PATH.lock), let go by unlock(), the destructor or the
  // process's end. Then reads what was appended before. JobError (Busy)
  // naming the holder when another process has it.
  void lock(const QString& holder);
  void unlock();

  LedgerCounters counters() const;
  std::vector<Reservation> unresolved() const;
  // How many numbers of first..last were never reserved, and the next one.
  uint64_t numbersLeft(const SerialRule& rule) const;
  std::optional<uint64_t> nextNumber(const SerialRule& rule) const;
  // Whether the number was committed (to any board).
  bool committed(uint64_t number) const;

  // Each appends one line and syncs it before returning; JobError (File)
  // when the line cannot be written, the ledger then as it was.
  int64_t beginCycle();  // the new cycle's number, from 1
  // Reserves the next free number of the rule for the board.
  uint64_t reserve(const SerialRule& rule, int64_t cycle, const LedgerBoard& board);
  // kept: the board already held this committed number (no new number was
  // reserved for it).
  void commit(uint64_t number, int64_t cycle, const LedgerBoard& board, const QString& sha256, bool kept);
  void voidNumber(uint64_t number, int64_t cycle, const LedgerBoard& board, const QString& reason, FlashState state);
  // A board-cycle that failed before any number was reserved for it (a
  // board in use, refused): counted as failed, no number.
  void failUnreserved(int64_t cycle, const LedgerBoard& board, const QString& reason);
  void endCycle(int64_t cycle, double seconds);

  // Every board-cycle as a CSV row with a header line:
  // cycle,utc,board,name,device_id,serial,result,reason,flash_state,sha256
  QString csv() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace flash
