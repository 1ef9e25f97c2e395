#include "cli/Failure.h"

#include "cli/Options.h"
#include "flash/VerifyText.h"

namespace cli {

void interrupted(const QString& whatTheFlashHolds) {
  throw Failure(ExitInterrupted, "interrupted " + whatTheFlashHolds);
}

void requireNoMismatch(const board::VerifyResult& v) {
  if (v.mismatches == 0) return;
  throw Failure(ExitFlashDisagrees, flash::verifyFailureText(v));
}

}  // namespace cli
