#pragma once

#include <QString>
#include <cstdint>
#include <string>
#include <vector>

#include "board/Board.h"
#include "cli/Output.h"

// The journals an interrupted write left for a board: every command that
// names a board looks for them first, so nobody works on a half-written
// sector without being told.
namespace cli {

struct JournalCheck {
  uint32_t deviceId = 0;
  QString folder;                // empty when it could not be made
  QString folderError;           // why not
  std::vector<QString> pending;  // oldest first
};

// Looks in flash::journalFolder() for the board's journals; when warn is set
// and some are pending, says so on stderr with what to run.
JournalCheck checkJournals(board::Board& library, board::BoardIndex index, Output& out, bool warn);

// write refuses to run over pending journals and recover works through
// them: both say so in their own words instead of the warning.
inline bool handlesJournalsItself(const std::string& command) { return command == "write" || command == "recover"; }

}  // namespace cli
