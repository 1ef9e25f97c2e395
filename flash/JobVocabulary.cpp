/*
 * Turns the enums and small structs that describe a job into fixed words and JSON objects, and
 * ranks error kinds so that several outcomes can be folded into one. The JSON builders take their
 * phase and sector words from the name functions here, so changing a returned string changes the
 * JSON as well. Nothing keeps state between calls, and no order of calls is needed.
 */
#include "flash/JobVocabulary.h"

#include "flash/WriteEngine.h"
#include "platform/TextForms.h"

namespace flash {
namespace {

// Higher is more severe. Flash and Journal share a rank: both are the flash
// (or what is pending for it) disagreeing with the job, one status for the
// command line.
int severity(ErrorKind kind) {
  // The ranks are separate from the enum's declaration order, so kinds must not be compared
  // directly: Stopped is declared after Flash but ranks 3 against its 4. A new kind needs a rank
  // here, or it falls through to 1.
  switch (kind) {
    case ErrorKind::None:
      return 0;
    case ErrorKind::Internal:
      return 1;
    case ErrorKind::Usage:
      return 2;
    case ErrorKind::Stopped:
      return 3;
    case ErrorKind::Flash:
    case ErrorKind::Journal:
      return 4;
    case ErrorKind::File:
      return 5;
    case ErrorKind::Busy:
      return 6;
    case ErrorKind::NoBoard:
      return 7;
  }
  return 1;  // a value outside the enum: as unexpected as a bug
}

}  // namespace

// Returns string literals, so the caller frees nothing and may keep the pointer. A value outside
// the enum reads as "internal", in line with its rank in severity().
const char* errorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::None:
      return "";
    case ErrorKind::Usage:
      return "usage";
    case ErrorKind::File:
      return "file";
    case ErrorKind::NoBoard:
      return "no_board";
    case ErrorKind::Busy:
      return "busy";
    case ErrorKind::Journal:
      return "journal";
    case ErrorKind::Flash:
      return "flash";
    case ErrorKind::Stopped:
      return "stopped";
    case ErrorKind::Internal:
      return "internal";
  }
  return "internal";
}

// On equal rank the first argument stays: (Flash, Journal) gives Flash, (Journal, Flash) gives
// Journal. None ranks 0, so it can start a fold over many results.
ErrorKind worseKind(ErrorKind a, ErrorKind b) { return severity(b) > severity(a) ? b : a; }

const char* phaseName(Phase phase) {
  switch (phase) {
    case Phase::LockWait:
      return "lock_wait";
    case Phase::Identify:
      return "identify";
    case Phase::Plan:
      return "plan";
    case Phase::BackupRead:
      return "backup_read";
    case Phase::Erase:
      return "erase";
    case Phase::Program:
      return "program";
    case Phase::Verify:
      return "verify";
    case Phase::Restore:
      return "restore";
    case Phase::Read:
      return "read";
    case Phase::Probe:
      return "probe";
  }
  return "read";
}

QJsonObject eventJson(const ProgressEvent& event) {
  QJsonObject json{{"event", "progress"},
                   {"board", static_cast<qint64>(event.board)},
                   {"phase", phaseName(event.phase)},
                   {"done", static_cast<qint64>(event.done)},
                   {"total", static_cast<qint64>(event.total)}};
  // Tests whether a sector is present, not its value: sector 0 is still written, and without one
  // the key is left out rather than set to null.
  if (event.sector) json.insert("sector", *event.sector);
  return json;
}

QJsonObject logEventJson(board::BoardIndex board, const QString& text) {
  return {{"event", "log"}, {"board", static_cast<qint64>(board)}, {"text", text}};
}

const char* flashStateName(FlashState state) {
  switch (state) {
    case FlashState::Untouched:
      return "untouched";
    case FlashState::Verified:
      return "verified";
    case FlashState::Unverified:
      return "unverified";
    case FlashState::Partial:
      return "partial";
  }
  // A value outside the enum must not claim the flash is untouched or verified.
  return "partial";
}

const char* sectorHoldsName(SectorHolds holds) {
  switch (holds) {
    case SectorHolds::AsBefore:
      return "as_before";
    case SectorHolds::Erased:
      return "erased";
    case SectorHolds::Written:
      return "written";
    case SectorHolds::WrittenUpTo:
      return "written_up_to";
    case SectorHolds::Restored:
      return "restored";
    case SectorHolds::Differs:
      return "differs";
    case SectorHolds::Unknown:
      return "unknown";
  }
  return "unknown";
}

QJsonObject sectorStateJson(const SectorFlashState& s) {
  QJsonObject json{{"sector", s.sector}, {"state", sectorHoldsName(s.holds)}};
  // Only a sector written part of the way has an address to tell: where the
  // job's bytes end and what the erase left begins.
  if (s.holds == SectorHolds::WrittenUpTo) json.insert("address", "0x" + platform::hexText(s.upTo, 5));
  return json;
}

// Unlike phaseName(), this is not one word per phase: Plan and Read share one, so the text cannot
// be mapped back to a phase. A value outside the enum gives an empty string.
const char* phaseWord(Phase phase) {
  switch (phase) {
    case Phase::Plan:
    case Phase::Read:
      return PhasePlanRead;
    case Phase::BackupRead:
      return PhaseSecondRead;
    case Phase::Erase:
      return PhaseErase;
    case Phase::Program:
      return PhaseProgram;
    case Phase::Restore:
      return PhaseRestore;
    case Phase::Verify:
      return PhaseVerify;
    case Phase::LockWait:
      return "Waiting";
    case Phase::Identify:
      return "Identifying";
    case Phase::Probe:
      return "Probing";
  }
  return "";
}

}  // namespace flash
