#pragma once

#include <QString>
#include <exception>

#include "board/FlashOperations.h"
#include "flash/BoardResult.h"

// How a command ends early: an exit status and the reason, one line.
namespace cli {

// The exit status of each kind of failure: the one table.
int exitStatus(flash::FailureKind kind);

class Failure : public std::exception {
 public:
  Failure(int code, QString message) : code(code), message(std::move(message)) {}
  Failure(flash::FailureKind kind, QString message) : code(exitStatus(kind)), message(std::move(message)) {}
  const char* what() const noexcept override { return "command failed"; }
  int code;
  QString message;
};

// Ctrl+C: ends the command with ExitInterrupted and what the flash now holds.
[[noreturn]] void interrupted(const QString& whatTheFlashHolds);

}  // namespace cli
