/*
 * Reduces the results of writes, erases and comparisons to one pair of values: how the work ended,
 * and for a failure what sort it was. Only the Failed kind carries an ErrorKind other than None.
 * The overloads keep no state and can be called in any order.
 */
#include "flash/BoardResult.h"

#include <algorithm>

namespace flash {

const char* resultWord(ResultKind kind) {
  switch (kind) {
    case ResultKind::Done:
      return "done";
    case ResultKind::Planned:
      return "planned";
    case ResultKind::Unchanged:
      return "unchanged";
    case ResultKind::Stopped:
      return "stopped";
    case ResultKind::Failed:
      return "failed";
  }
  return "";
}

BoardResult boardResult(const WriteResult& r) {
  switch (r.outcome) {
    case Outcome::Done: {
      // A write that finished may have changed nothing, so Done is split by what happened: one
      // Written sector is enough, and a chip erase counts as a change even when no sector was
      // written afterwards.
      const bool written = r.chipErased || std::any_of(r.states.begin(), r.states.end(),
                                                       [](SectorState s) { return s == SectorState::Written; });
      return {written ? ResultKind::Done : ResultKind::Unchanged, ErrorKind::None};
    }
    case Outcome::Planned:
      return {ResultKind::Planned, ErrorKind::None};
    case Outcome::Stopped:
      return {ResultKind::Stopped, ErrorKind::None};
    case Outcome::UnstableReads:
    case Outcome::VerifyMismatch:
    case Outcome::EraseDidNotTake:
      return {ResultKind::Failed, ErrorKind::Flash};
    case Outcome::Failed:
      return {ResultKind::Failed, ErrorKind::File};
    case Outcome::NoAnswer:
      return {ResultKind::Failed, ErrorKind::NoBoard};
  }
  // Reached when the outcome matches no case above; it is reported as an internal failure, so an
  // unknown outcome does not pass for success.
  return {ResultKind::Failed, ErrorKind::Internal};
}

BoardResult boardResult(const EraseResult& r) {
  switch (r.outcome) {
    case EraseOutcome::Done:
      return {ResultKind::Done, ErrorKind::None};
    case EraseOutcome::Stopped:
      return {ResultKind::Stopped, ErrorKind::None};
    case EraseOutcome::NotErased:
      return {ResultKind::Failed, ErrorKind::Flash};
  }
  return {ResultKind::Failed, ErrorKind::Internal};
}

// A single differing byte is enough to fail, and it counts as a fault of the flash.
BoardResult boardResult(const board::VerifyResult& v) {
  return v.mismatches == 0 ? BoardResult{ResultKind::Done, ErrorKind::None}
                           : BoardResult{ResultKind::Failed, ErrorKind::Flash};
}

}  // namespace flash
