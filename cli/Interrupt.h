#pragma once

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>

// What a Ctrl+C says while a sector is between its erase and its verify. The
// signal handler may only call write(2), so the lines are prepared here, in
// the main thread, when a sector's critical section begins.
namespace cli {

// A sector's erase is about to be sent (sector -1: the chip); journal is the
// file that holds what the sector must get back, empty when it has none.
void enterCritical(int32_t sector, const QString& journal);
void leaveCritical();

// For the SIGINT handler: writes the prepared lines to fd when a critical
// section is running, nothing otherwise. Async-signal-safe.
void writeInterruptNotice(int fd) noexcept;

// What a second Ctrl+C, which ends the program at once, leaves on standard
// output first: with --json the command's object as it stood, saying what
// the flash then held (see Output::prepareAbruptEnd). Prepared in the main
// thread like the notice; a text longer than AbruptEndCapacity is not taken.
inline constexpr size_t AbruptEndCapacity = 65536;
void prepareAbruptEnd(const QByteArray& text);
// Nothing to leave (the command's own output is out, or none is wanted).
void clearAbruptEnd() noexcept;
// For the SIGINT handler: writes the prepared text to fd. Async-signal-safe.
void writeAbruptEnd(int fd) noexcept;

}  // namespace cli
