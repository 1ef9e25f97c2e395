#pragma once

#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "board/Board.h"
#include "platform/UserError.h"

// The words every front end shares about a job: why it failed (an error
// kind), where it is (a phase, a progress event, a log line) and what the
// flash holds when it ends (the flash state, sector by sector). Each has one
// JSON form, written here; the command line, the windows, the server and the
// C interface only word or pass them on.
namespace flash {

// Why a job, or one board's part of it, did not end done. The command line
// maps each to its exit status in one table (flash::exitStatus); the C
// interface to a negative status.
enum class ErrorKind {
  None,
  Usage,     // the request cannot be done as asked (bad option, range outside the file or flash)
  File,      // a file could not be read or written (image, output, backup, journal, log)
  NoBoard,   // the library cannot be used, the board does not exist or does not answer
  Busy,      // another job or process holds the board
  Journal,   // a journal of an interrupted write is pending and the job would change the flash
  Flash,     // the flash disagrees: differing bytes, unstable reads, an erase that did not take
  Stopped,   // a stop request ended it
  Internal,  // an unexpected failure (out of memory, a bug)
};

// "usage", "file", "no_board", "busy", "journal", "flash", "stopped",
// "internal"; "" for None.
const char* errorKindName(ErrorKind kind);

// The more severe of two, for a run's status from its boards': no board,
// busy, file, flash and journal, stopped, usage, internal, none.
ErrorKind worseKind(ErrorKind a, ErrorKind b);

// A job refused or ended early, with its kind and the user's message (one
// line, naming no front end's commands).
class JobError : public platform::UserError {
 public:
  JobError(ErrorKind kind, const QString& message) : platform::UserError(message), kind_(kind) {}
  ErrorKind kind() const { return kind_; }

 private:
  ErrorKind kind_;
};

// Where a board's job is; in JSON "phase".
enum class Phase {
  LockWait,    // "lock_wait": waiting for a board another process holds
  Identify,    // "identify": name and device ID
  Plan,        // "plan": the write's first read of each sector
  BackupRead,  // "backup_read": the second read of what an erase will clear
  Erase,       // "erase": units are sectors
  Program,     // "program"
  Verify,      // "verify"
  Restore,     // "restore": bytes of an erased sector put back
  Read,        // "read": a read, a compare or a blank-check
  Probe,       // "probe": a timing measurement
};
const char* phaseName(Phase phase);
// The phase as a progress line or a window's status says it ("Programming"),
// the write engine's words for its own phases.
const char* phaseWord(Phase phase);

// A board's progress: done and total in the phase's unit (sectors for the
// erase, probes for a measurement, else bytes); sector when the phase works
// on one.
struct ProgressEvent {
  board::BoardIndex board = 0;
  Phase phase = Phase::Read;
  int64_t done = 0;
  int64_t total = 0;
  std::optional<int32_t> sector;
};

// {"event":"progress","board":0,"phase":"program","done":1200,"total":65536,"sector":2}
QJsonObject eventJson(const ProgressEvent& event);
// {"event":"log","board":0,"text":"..."}; board -1 for a line of the job
// as a whole.
QJsonObject logEventJson(board::BoardIndex board, const QString& text);

// What the flash holds when a board's job ended; in JSON "flash_state".
enum class FlashState {
  Untouched,   // "untouched": no erase or program command reached the board
  Verified,    // "verified": everything asked holds, read back
  Unverified,  // "unverified": written, not read back
  Partial,     // "partial": stopped or failed after the flash changed; see the sectors
};
const char* flashStateName(FlashState state);

// What one sector a job touched holds, for FlashState::Partial.
enum class SectorHolds {
  AsBefore,     // "as_before"
  Erased,       // "erased"
  Written,      // "written": the job's bytes, the sector complete
  WrittenUpTo,  // "written_up_to": the job's bytes below `upTo`, what the erase left from there
  Restored,     // "restored": put back as it was before the job
  // "differs": changed, but read back as neither what it held nor what was
  // asked (a verify or an erase check found other bytes)
  Differs,
  // "unknown": being changed when the board stopped answering; anything
  // between its old bytes and the new
  Unknown,
};
const char* sectorHoldsName(SectorHolds holds);

struct SectorFlashState {
  int32_t sector = 0;
  SectorHolds holds = SectorHolds::AsBefore;
  uint32_t upTo = 0;  // WrittenUpTo: the first address not written
};

// {"sector":2,"state":"written_up_to","address":"0x2A3F0"}
QJsonObject sectorStateJson(const SectorFlashState& s);

}  // namespace flash
