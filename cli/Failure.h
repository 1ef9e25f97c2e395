#pragma once

#include <QString>
#include <exception>

#include "board/AnsweringBoard.h"
#include "board/FlashOperations.h"
#include "flash/BoardResult.h"
#include "flash/JobResults.h"

// How a command ends early: an exit status and the reason, one line.
namespace cli {

// The exit status of each kind of failure: the core's one table.
using flash::exitStatus;

class Failure : public std::exception {
 public:
  Failure(int code, QString message) : code(code), message(std::move(message)) {}
  Failure(flash::ErrorKind kind, QString message) : code(exitStatus(kind)), message(std::move(message)) {}
  const char* what() const noexcept override { return "command failed"; }
  int code;
  QString message;
};

// Ctrl+C: ends the command with ExitInterrupted and what the flash now holds.
[[noreturn]] void interrupted(const QString& whatTheFlashHolds);

// A board that stopped answering during the command or at its end: ends it
// with ExitBoard, "board 0 stopped answering (PIO_Out32 returned 2) " and
// what the flash then holds ("while reading; the flash is unchanged").
[[noreturn]] void stoppedAnswering(const board::NoAnswer& silent, const QString& whatTheFlashHolds);

}  // namespace cli
