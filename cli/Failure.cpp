/*
 * Both helpers always throw, joining an exit status to a message that ends with what the flash now
 * holds.
 */
#include "cli/Failure.h"

#include "cli/Options.h"

namespace cli {

void interrupted(const QString& whatTheFlashHolds) {
  throw Failure(ExitInterrupted, "interrupted " + whatTheFlashHolds);
}

void stoppedAnswering(const board::NoAnswer& silent, const QString& whatTheFlashHolds) {
  throw Failure(ExitBoard, QString::fromStdString(silent.what()) + ' ' + whatTheFlashHolds);
}

}  // namespace cli
