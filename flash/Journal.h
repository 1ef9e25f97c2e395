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
// garbled is known for damaged. The version in the magic's last byte is 2;
// version 1 (no name) is still read.
std::vector<uint8_t> encodeJournal(const JournalEntry& entry);

// The entry, or nothing with `why` set when the bytes are no whole journal
// or a field does not fit the flash (a range outside its sector, a sector
// past the end), whatever the checksum says.
// *invalid (when given) tells the two apart: false for bytes that are not
// whole (their checksum, or what comes before it, is wrong), true for a
// whole file whose fields are impossible.
std::optional<JournalEntry> decodeJournal(const std::vector<uint8_t>& bytes, QString* why, bool* invalid = nullptr);

// Writes the journal to a new file in folder (ending in '/'), named for the
// board, its device ID, the UTC time and the sector ("board0-005A7100-
// 20260102T030405006Z-sector3.journal"). It is written under a temporary
// name (the name and TemporarySuffix) and synced, its pending-journal
// marker goes to the shared folder (see JournalMarker), then it is renamed
// to its own name and the folder synced: under its own name a journal is
// whole, or it was damaged later. Returns its path once both are on disk.
// Throws platform::UserError, leaving neither behind.
QString writeJournal(const QString& folder, const JournalEntry& entry, const platform::DateTime& utc);

// The journals in folder for this board and device ID, oldest first: every
// entry under a journal's own name, whatever it holds or whatever kind of
// file it is, as any of them may keep a sector's old bytes. Throws
// platform::UserError "Cannot list folder %s: reason" when the folder cannot
// be listed: then nobody can tell whether one is pending.
std::vector<QString> pendingJournals(const QString& folder, board::BoardIndex boardIndex, uint32_t deviceId);

// The journals in folder for this board index, whatever device ID they name
// (oldest first for each): for a job that does not ask the device ID.
// Throws as pendingJournals.
std::vector<QString> pendingJournalsInSlot(const QString& folder, board::BoardIndex boardIndex);

// Journals left under their temporary name by a write that died before
// renaming one: the erase waits for the rename, so it never began. The only
// torn journals; oldest first. Throws as pendingJournals.
std::vector<QString> tornJournals(const QString& folder, board::BoardIndex boardIndex, uint32_t deviceId);
bool isTornJournal(const QString& path);
// Removes a torn journal (synced) and the marker written for it. Throws
// platform::UserError.
void removeTornJournal(const QString& path);

// A journal left by a write that stopped because its sector's erase did not
// take, unlike one left by an interrupted write, is told by a note beside it
// (the journal's name with NoteSuffix), synced like the journal. Throws
// platform::UserError when the note cannot be written.
inline constexpr const char* NoteSuffix = ".erase-did-not-take";
void noteEraseDidNotTake(const QString& journalPath);
bool eraseDidNotTake(const QString& journalPath);

// Removes the journal (synced, see removeDurably), then its note, if any,
// and its marker. Throws platform::UserError when the journal or its note
// cannot be removed; a marker left behind names a journal that is gone,
// which every session sees (JournalMarker::Seen::Gone).
void removeJournal(const QString& journalPath);

// A damaged journal given up at the user's word: renamed to its name with
// DamagedSuffix (and a number when that is taken), so it no longer counts
// as pending but is kept, its note and marker removed. Returns the new
// path; throws platform::UserError.
inline constexpr const char* DamagedSuffix = ".damaged";
QString setJournalAside(const QString& journalPath);

// The file at path read and decoded; throws platform::UserError when it
// cannot be read at all.
struct LoadedJournal {
  std::optional<JournalEntry> entry;
  QString damagedBecause;  // set when entry is empty: what is wrong with it
  // The file is whole (its checksum matches) but a field is impossible.
  bool invalid = false;
};
LoadedJournal readJournal(const QString& path);

// A journal recover refuses from its file alone, in every front end's words:
// "the journal PATH is damaged: it is empty", "the journal PATH cannot be
// read: REASON".
QString damagedJournalText(const QString& journalPath, const QString& why);
QString unreadableJournalText(const QString& journalPath, const QString& why);
// The journal read: one of those texts, or empty for a whole journal.
QString journalFaultText(const QString& journalPath);

// Beside a board's lock in the shared folder, one marker per pending
// journal (no flash bytes in it: the journal's path, who wrote it, when),
// so every process opening the board for a change sees the journal,
// whatever its own journal folder. "board0-005A7100-…-sector3.journal.pending".
inline constexpr const char* MarkerSuffix = ".pending";
struct JournalMarker {
  QString path;     // the marker's own file
  QString journal;  // the journal it names; empty when the marker cannot be read
  QString user;     // who wrote it: "alice (uid 1000)"
  QString utc;      // when: "2026-01-02T03:04:05.006Z"
  enum class Seen {
    There,   // the journal is there (or something is, under its name)
    Gone,    // its path leads nowhere: the marker is stale
    Unseen,  // the journal, or the marker, cannot be looked at from here
  } seen = Seen::There;
  QString why;  // Unseen: why
};

// The markers in the shared folder for this board and device ID, or (no
// device ID) for every device ID in its slot; oldest first. Throws
// platform::UserError when the shared folder cannot be used or listed.
std::vector<JournalMarker> journalMarkers(board::BoardIndex boardIndex, std::optional<uint32_t> deviceId);

// A stale marker removed, as far as this process may; false when it may not
// (another user's, in the sticky folder).
bool removeStaleMarker(const JournalMarker& marker);

// "PATH cannot be looked at from here (Permission denied); its marker says
// alice (uid 1000) wrote it at 2026-01-02T03:04:05.006Z: recover it as that
// user", or for a marker that cannot be read, what is wrong with it.
QString unseenJournalText(const JournalMarker& marker);
// Its second half: "its marker says alice (uid 1000) wrote it at …: recover
// it as that user".
QString markerWriterText(const JournalMarker& marker);

// The marker in the shared folder that names this journal; none when there
// is none (or no shared folder to look in).
std::optional<JournalMarker> markerOf(const QString& journalPath);

}  // namespace flash
