#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "board/Board.h"
#include "board/BoardTask.h"
#include "board/FlashOperations.h"
#include "board/Pacer.h"
#include "flash/SectorImage.h"
#include "flash/VerifyText.h"
#include "flash/WritePlan.h"

// The write engine: writes an image into the flash touching as little as it
// can. It plans each sector from a read of what is there, erases only where
// a bit must go from 0 to 1, puts back every byte of an erased sector that
// lies outside the image, and never erases a byte it has not read twice
// alike, and reads back that an erase took before it programs. Everything it does to a board is a board::BoardTask, so
// one thread can write several boards at once (see board::Scheduler).
namespace flash {

// Phase names, as the progress callback gets them.
inline constexpr const char* PhasePlanRead = "Reading";
inline constexpr const char* PhaseSecondRead = "Reading twice";
inline constexpr const char* PhaseErase = "Erasing";
inline constexpr const char* PhaseEraseCheck = "Checking the erase";
inline constexpr const char* PhaseProgram = "Programming";
inline constexpr const char* PhaseRestore = "Restoring";
inline constexpr const char* PhaseVerify = "Verifying";

enum class EraseMode { Sector, Chip };

struct WriteOptions {
  // Chip: one chip erase where that loses nothing the write keeps (see
  // sendsChipErase), else the sector erases it needs.
  EraseMode erase = EraseMode::Sector;
  // Bytes of an erased sector outside the image are left erased (0xFF)
  // instead of put back.
  bool discardRest = false;
  // Erase every sector the image touches and program every image byte but
  // 0xFF, whatever the flash holds already.
  bool full = false;
  // Read and plan, and stop before anything is written.
  bool dryRun = false;
  // When set, what the erases will clear goes to this new file first.
  std::optional<QString> backupPath;
  // Where journals go (see journalFolder()); needed only when an erased
  // sector has bytes to put back.
  QString journalFolder;
};

struct WritePlan;

struct WriteControl {
  // phase (one of the Phase* names), done and total in that phase's units:
  // bytes, or sectors for the erase. Called now and then, never per byte.
  std::function<void(const char* phase, int64_t done, int64_t total)> progress;
  // Read between sectors and before any erase, and between bytes while only
  // reading. Once a sector's erase is sent the sector is finished first.
  const board::StopFlag* stop = nullptr;
  // Told when a sector's critical section begins (before its journal is
  // written, and once more with the journal's path when it is on disk,
  // before the erase; or before a sector that is only programmed gets its
  // first byte) and when it ends (the sector verified or found wrong, or its
  // journal could not be written). sector is -1 for the chip erase;
  // journalPath is empty when nothing needs putting back or it is not yet
  // written. From the first "begins" on, the sector is finished whatever
  // the stop flag says.
  std::function<void(int32_t sector, bool begins, const QString& journalPath)> critical;
  // Told once, just before the first erase or program cycle (after the
  // backup is on disk), with what is about to be done: the moment a record
  // of the change must be on disk. It may throw to refuse; nothing has been
  // changed then. Not told when nothing is to change.
  std::function<void(const WritePlan& plan)> changing;
};

struct WriteJob {
  board::Board& board;
  board::BoardIndex index = 0;
  uint32_t deviceId = 0;  // for the unlock word and the journal
  Segments image;
  int64_t delayTicks = 0;
  WriteOptions options;
  WriteControl control;
  // The board's name, for the journal: recover checks it is the same board.
  QString boardName;
};

// What a sector of the plan holds once the run ends.
enum class SectorState {
  NotReached,  // as before the run
  AlreadyThere,
  Written,    // programmed (and restored), then verified
  Mismatch,   // programmed, but the read-back differs
  NotErased,  // erased, but not every byte read back 0xFF: nothing programmed
  // Begun (erased, programmed or put back in part) when the board stopped
  // answering: it may hold anything between its old bytes and the image.
  Interrupted,
};

enum class Outcome {
  Done,
  Planned,        // a dry run: nothing written
  UnstableReads,  // two reads disagreed: nothing erased
  VerifyMismatch,
  // A sector (or the chip) read back other than 0xFF after its erase; the
  // write stopped before programming it, its journal kept.
  EraseDidNotTake,
  Stopped,
  Failed,  // a file could not be written; `failure` says which and why
  // A call of the board reported failure (board::NoAnswer): the write ended
  // there, `failure` says which call, the states what each sector holds.
  NoAnswer,
};

// Two reads of one sector that disagree.
struct UnstableRead : ReadDisagreement {
  int32_t sector = 0;
  int64_t delayTicks = 0;
  double delayMicroseconds = 0;
};

struct PhaseSeconds {
  double planRead = 0;
  double backup = 0;  // the second reads and the backup file
  double erase = 0;
  double program = 0;
  double restore = 0;
  double verify = 0;
};

struct WriteResult {
  Outcome outcome = Outcome::Done;
  WritePlan plan;
  std::vector<SectorState> states;  // one per plan sector
  bool chipErased = false;
  int64_t programmed = 0;  // image bytes
  int64_t restored = 0;
  int64_t skipped = 0;  // image bytes needing no program cycle
  int64_t read = 0;     // read cycles, every phase
  PhaseSeconds seconds;
  std::optional<UnstableRead> unstable;
  board::VerifyResult verify;  // over the sectors erased or programmed
  // The read-back after each erase, over every sector erased so far;
  // mismatches are bytes other than 0xFF.
  board::VerifyResult eraseCheck;
  // The backup, when one was asked for: written only when something is
  // erased, holding exactly what the erases cleared, sector by sector.
  bool backupWritten = false;
  std::vector<int32_t> backupSectors;
  // Journals still on disk: a sector that did not verify keeps its journal.
  std::vector<QString> journalsLeft;
  QString failure;
  // Notes that change nothing about the flash (a journal that could not be
  // removed after its sector verified).
  std::vector<QString> warnings;
};

// Starts the write as a task; throws std::invalid_argument at once for an
// image checkImage refuses. Run it with board::runAlone() or a board::Scheduler; the task
// ends with the result (a board call that fails, board::NoAnswer, with
// Outcome::NoAnswer), or with an exception from the clock (journals on disk
// stay, see pendingJournals()).
board::BoardTask<WriteResult> writeImage(board::Pacer& pace, WriteJob job);

// For Outcome::EraseDidNotTake: which sector does not read erased and what
// it read, that nothing was programmed there, and the journal kept with the
// sector's old bytes, e.g. "sector 2 does not read erased: 0x20000 reads 0x5A
// (65536 of the 65536 bytes of sector 2 (0x20000..0x2FFFF) read back are not
// 0xFF); the erase did not take or bits are stuck; the write stopped before
// programming it; the journal PATH is kept: the sector's old bytes are in it
// (vorlin-flash recover puts them back once the board erases again)".
QString eraseNotTakenText(const WriteResult& result);

}  // namespace flash
