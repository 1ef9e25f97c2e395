#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

#include "board/Board.h"
#include "flash/SectorImage.h"
#include "platform/Clock.h"

// The write journal: before a sector is erased, what must be put back into it
// goes to a file that is on disk before the erase command leaves, so a crash
// or a killed process between the erase and the end of the sector's
// restore loses nothing. The file is removed once the sector verifies.
namespace flash {

// The bytes of one sector that a write is about to erase and put back.
struct JournalEntry {
  board::BoardIndex boardIndex = 0;
  uint32_t deviceId = 0;
  int32_t sector = 0;
  // The image's bytes in the sector: these are not put back (they need
  // writing again); every other byte of the sector is.
  std::vector<AddressRange> imageRanges;
  // The whole sector as it was (SectorSize bytes); inside the image ranges
  // the content does not matter.
  std::vector<uint8_t> oldBytes;
  // The board's name as its library gave it; none in a journal written
  // before journals recorded it (or for a board whose name is empty).
  std::optional<QString> boardName;

  bool operator==(const JournalEntry&) const = default;
};

// The journal folder: $XDG_STATE_HOME/vorlin-flash/ when XDG_STATE_HOME is
// an absolute path, else ~/.local/state/vorlin-flash/, with a trailing '/'.
// Created when missing, the last folder readable by its owner only (0700).
// Throws platform::UserError "Cannot create folder %s: reason".
QString journalFolder();

// The journal's file contents: a fixed header, the board's name, the ranges,
// the sector's bytes, and a SHA-256 of all that, so a file cut short or
// garbled is recognised as torn. The version in the magic's last byte is 2;
// version 1 (no name) is still read.
std::vector<uint8_t> encodeJournal(const JournalEntry& entry);

// The entry, or nothing with `why` set when the bytes are no whole journal
// or a field does not fit the flash (a range outside its sector, a sector
// past the end), whatever the checksum says.
// *invalid (when given) tells the two apart: false for a file that was never
// completed (its checksum, or what comes before it, is wrong), true for a
// whole file whose fields are impossible.
std::optional<JournalEntry> decodeJournal(const std::vector<uint8_t>& bytes, QString* why, bool* invalid = nullptr);

// Writes the journal to a new file in folder (ending in '/'), named for the
// board, its device ID, the UTC time and the sector; on disk, folder synced,
// when this returns. Returns its path. Throws platform::UserError.
QString writeJournal(const QString& folder, const JournalEntry& entry, const platform::DateTime& utc);

// The journal files left in folder for this board and device ID, oldest
// first.
std::vector<QString> pendingJournals(const QString& folder, board::BoardIndex boardIndex, uint32_t deviceId);

// The journal files left in folder for this board index, whatever device ID
// they name (oldest first for each): for a job that does not ask the device ID.
std::vector<QString> pendingJournalsInSlot(const QString& folder, board::BoardIndex boardIndex);

// A journal left by a write that stopped because its sector's erase did not
// take, unlike one left by an interrupted write, is told by a note beside it
// (the journal's name with NoteSuffix), synced like the journal. Throws
// platform::UserError when the note cannot be written.
inline constexpr const char* NoteSuffix = ".erase-did-not-take";
void noteEraseDidNotTake(const QString& journalPath);
bool eraseDidNotTake(const QString& journalPath);

// Removes the journal (synced, see removeDurably) and then its note, if any.
// Throws platform::UserError.
void removeJournal(const QString& journalPath);

// The file at path read and decoded; throws platform::UserError when it
// cannot be read at all.
struct LoadedJournal {
  std::optional<JournalEntry> entry;
  QString tornBecause;  // set when entry is empty
  // The file is whole (its checksum matches) but a field is impossible:
  // not torn, but not to be trusted either.
  bool invalid = false;
};
LoadedJournal readJournal(const QString& path);

}  // namespace flash
