#pragma once

#include "board/FlashOperations.h"
#include "flash/EraseCheck.h"
#include "flash/JobVocabulary.h"
#include "flash/WriteEngine.h"

// How one board's part of a command ended, as a value: every front end words
// it and the run log records it, one board or many, without judging the
// engine's results again.
namespace flash {

enum class ResultKind {
  Done,       // the work asked for was done (and checked)
  Planned,    // a dry run: the plan only, nothing written
  Unchanged,  // the flash held what was asked already: nothing written
  Stopped,    // a stop request ended it; the front end says what the flash holds
  Failed,     // see ErrorKind
};

struct BoardResult {
  ResultKind kind = ResultKind::Done;
  ErrorKind failure = ErrorKind::None;
};

// The kind's word, as the run log and --json give it: "done", "planned",
// "unchanged", "stopped", "failed".
const char* resultWord(ResultKind kind);

BoardResult boardResult(const WriteResult& r);
BoardResult boardResult(const EraseResult& r);
// A comparison (verify, blank-check): failed when any byte differs.
BoardResult boardResult(const board::VerifyResult& v);

}  // namespace flash
