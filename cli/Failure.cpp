#include "cli/Failure.h"

#include "cli/Options.h"

namespace cli {

void interrupted(const QString& whatTheFlashHolds) {
  throw Failure(ExitInterrupted, "interrupted " + whatTheFlashHolds);
}

void stoppedAnswering(const board::NoAnswer& silent, const QString& whatTheFlashHolds) {
  throw Failure(ExitBoard, QString::fromStdString(silent.what()) + ' ' + whatTheFlashHolds);
}

int exitStatus(flash::FailureKind kind) {
  switch (kind) {
    case flash::FailureKind::None:
      return ExitDone;
    case flash::FailureKind::Usage:
      return ExitUsage;
    case flash::FailureKind::File:
      return ExitFile;
    case flash::FailureKind::Board:
      return ExitBoard;
    case flash::FailureKind::Flash:
      return ExitFlashDisagrees;
    case flash::FailureKind::Internal:
      return ExitInternal;
  }
  return ExitInternal;
}

}  // namespace cli
