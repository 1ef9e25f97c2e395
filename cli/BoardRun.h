#pragma once

#include <functional>

#include "board/FlashOperations.h"
#include "cli/Options.h"
#include "cli/Output.h"
#include "flash/JobRun.h"

// Every command that reads or changes the flash of one board or several
// runs as the core's job (flash::JobRun); this words it. One board named
// alone (--board N) shows as the command always has: its progress line, its
// keys in the object, its summary, or its failure and exit status. A list
// or all show a progress line per board, then the table and --json's
// boards.
namespace cli {

// Runs the command's job. For one board alone, its result's keys go into
// the object and its lines and summary are said; for several, the table and
// the boards. Failure with the worst status when a board did not end done,
// planned or unchanged. `ended`, when given, gets the result of a job that
// reached its boards before any of it is worded.
flash::JobResult runBoardJob(const Options& o, Output& out, const board::StopFlag& stop,
                             const std::function<void(const flash::JobResult&)>& ended = {});

// "1 board", "4 boards".
QString boardsText(size_t n);

// A result's image format in words ("Intel HEX"), from its "format" key.
QString formatWords(const QJsonObject& boardJson);

// What the flash holds when a second Ctrl+C ends the program inside a
// sector's critical section (sector -1: the chip erase).
QString criticalState(int32_t sector, const QString& journal);

}  // namespace cli
