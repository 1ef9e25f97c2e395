#pragma once

#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

#include "board/FlashOperations.h"
#include "flash/JobFile.h"
#include "flash/JobResults.h"
#include "flash/JobRun.h"
#include "flash/SerialLedger.h"

// One station cycle: the job's write on each of its boards at once, each
// board with its own serial number from the ledger, verified, and the
// number committed or void. The station window and `vorlin-flash cycle`
// run it alike.
namespace flash {

struct CycleBoardResult {
  BoardJobResult result;           // its json has "job", "cycle" and "serial"
  std::optional<uint64_t> serial;  // the number it got or kept; none when none was reserved
  bool kept = false;               // it already held a number this ledger committed
  bool committed = false;          // false: the number (if any) is void
};

struct CycleResult {
  int64_t cycle = 0;  // 0: refused before the cycle began
  std::vector<CycleBoardResult> boards;
  ErrorKind error = ErrorKind::None;  // a refusal of the whole cycle, else the worst board's
  QString message;
  double seconds = 0;
  // The job result's object with "job", "cycle" and each board's "serial".
  QJsonObject json() const;
};

// What a cycle says while it runs, besides the job's events.
class CycleEvents : public JobEvents {
 public:
  // A board got its number (reserved and synced) or keeps its own.
  virtual void serial(board::BoardIndex board, uint64_t number, bool kept) {
    (void)board;
    (void)number;
    (void)kept;
  }
  // The boards of the cycle, once each is open or refused, before any
  // board's own work: for a front end that shows a line per board.
  virtual void boardsOpened(const std::vector<BoardJobResult>& boards) { (void)boards; }
};

// Runs one cycle on the boards (none: every board the library lists) on the
// calling thread, the one that makes every board call. Refused before any
// board traffic (and before the cycle is begun in the ledger) when the
// ledger has unresolved reservations (naming them), when the numbers left
// cannot cover every board, or when a board has a pending journal (the
// core's words). Never throws for what a cycle can meet.
CycleResult runCycle(JobContext& context, const JobFile& job, const std::optional<BoardChoice>& boards,
                     CycleEvents& events, const board::StopFlag& stop);

// Resolves every unresolved reservation by reading its board: a board that
// holds the reserved number and verifies against the job's image commits
// it; anything else voids it (with why). Returns one line per reservation.
struct Resolution {
  Reservation reservation;
  bool committed = false;
  QString why;
};
std::vector<Resolution> resolveLedger(JobContext& context, const JobFile& job, JobEvents& events,
                                      const board::StopFlag& stop);

}  // namespace flash
