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

// The write engine: writes an image into the flash touching as little as it
// can. It plans each sector from a read of what is there, erases only where
// a bit must go from 0 to 1, puts back every byte of an erased sector that
// lies outside the image, and never erases a byte it has not read twice
// alike. Everything it does to a board is a board::BoardTask, so one thread can
// write several boards at once (see board::Scheduler).
namespace flash {

// Phase names, as the progress callback gets them.
inline constexpr const char* PhasePlanRead = "Reading";
inline constexpr const char* PhaseSecondRead = "Reading twice";
inline constexpr const char* PhaseErase = "Erasing";
inline constexpr const char* PhaseProgram = "Programming";
inline constexpr const char* PhaseRestore = "Restoring";
inline constexpr const char* PhaseVerify = "Verifying";

enum class EraseMode { Sector, Chip };

struct WriteOptions {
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
  // Told when a sector's critical section begins (just before its erase,
  // its journal, when it has one, on disk; or before a sector that is only
  // programmed gets its first byte) and when it ends (the sector verified or
  // found wrong). sector is -1 for the chip erase; journalPath
  // is empty when nothing needs putting back.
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
};

enum class SectorAction {
  Unchanged,    // every image byte is there already; the plan read was its verify
  ProgramOnly,  // every change clears bits only: the differing bytes are programmed
  Erase,        // erased, then the image programmed and the rest put back
};

struct SectorPlan {
  int32_t sector = 0;
  SectorAction action = SectorAction::Unchanged;
  std::vector<AddressRange> imageRanges;
  int64_t imageBytes = 0;
  int64_t toProgram = 0;  // program cycles for image bytes
  int64_t toRestore = 0;  // program cycles putting back bytes outside the image
  int64_t kept = 0;       // bytes outside the image that are put back or were erased already
};

struct WritePlan {
  bool chipErase = false;  // one chip erase instead of sector erases
  std::vector<SectorPlan> sectors;
};

// What a sector of the plan holds once the run ends.
enum class SectorState {
  NotReached,  // as before the run
  AlreadyThere,
  Written,   // programmed (and restored), then verified
  Mismatch,  // programmed, but the read-back differs
};

enum class Outcome {
  Done,
  Planned,        // a dry run: nothing written
  UnstableReads,  // two reads disagreed: nothing erased
  VerifyMismatch,
  Stopped,
  Failed,  // a file could not be written; `failure` says which and why
};

// Two reads of one sector that disagree.
struct UnstableRead {
  int32_t sector = 0;
  int64_t differing = 0;
  uint32_t firstAddress = 0;
  uint8_t firstRead = 0;
  uint8_t secondRead = 0;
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
// ends with the result, or with an exception from the board or the clock
// (journals on disk stay, see pendingJournals()).
board::BoardTask<WriteResult> writeImage(board::Pacer& pace, WriteJob job);

// The plan, one line per sector, e.g.
// "sector 2 (0x20000..0x2FFFF): erase, program 100 bytes, restore 65000 bytes".
QString planText(const WritePlan& plan);

}  // namespace flash
