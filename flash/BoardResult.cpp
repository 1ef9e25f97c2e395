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
      const bool written = r.chipErased || std::any_of(r.states.begin(), r.states.end(),
                                                       [](SectorState s) { return s == SectorState::Written; });
      return {written ? ResultKind::Done : ResultKind::Unchanged, FailureKind::None};
    }
    case Outcome::Planned:
      return {ResultKind::Planned, FailureKind::None};
    case Outcome::Stopped:
      return {ResultKind::Stopped, FailureKind::None};
    case Outcome::UnstableReads:
    case Outcome::VerifyMismatch:
    case Outcome::EraseDidNotTake:
      return {ResultKind::Failed, FailureKind::Flash};
    case Outcome::Failed:
      return {ResultKind::Failed, FailureKind::File};
    case Outcome::NoAnswer:
      return {ResultKind::Failed, FailureKind::Board};
  }
  return {ResultKind::Failed, FailureKind::Internal};
}

BoardResult boardResult(const EraseResult& r) {
  switch (r.outcome) {
    case EraseOutcome::Done:
      return {ResultKind::Done, FailureKind::None};
    case EraseOutcome::Stopped:
      return {ResultKind::Stopped, FailureKind::None};
    case EraseOutcome::NotErased:
      return {ResultKind::Failed, FailureKind::Flash};
  }
  return {ResultKind::Failed, FailureKind::Internal};
}

BoardResult boardResult(const board::VerifyResult& v) {
  return v.mismatches == 0 ? BoardResult{ResultKind::Done, FailureKind::None}
                           : BoardResult{ResultKind::Failed, FailureKind::Flash};
}

}  // namespace flash
