#pragma once

#include <QString>
#include <exception>

#include "board/FlashOperations.h"

// How a command ends early: an exit status and the reason, one line.
namespace cli {

class Failure : public std::exception {
 public:
  Failure(int code, QString message) : code(code), message(std::move(message)) {}
  const char* what() const noexcept override { return "command failed"; }
  int code;
  QString message;
};

// Ctrl+C: ends the command with ExitInterrupted and what the flash now holds.
[[noreturn]] void interrupted(const QString& whatTheFlashHolds);

// The flash comparison's verdict: exit 1 with the one verify wording every
// front end uses, naming the first differing byte.
void requireNoMismatch(const board::VerifyResult& v);

}  // namespace cli
