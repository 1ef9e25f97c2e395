#pragma once

#include <cstdint>
#include <vector>

#include "board/Board.h"
#include "board/BoardTask.h"
#include "board/FlashOperations.h"
#include "board/Pacer.h"
#include "flash/WriteEngine.h"

// The erase command's work: erase, then read back that every byte reads
// 0xFF.
namespace flash {

struct EraseJob {
  board::Board& board;
  board::BoardIndex index = 0;
  uint32_t deviceId = 0;
  EraseMode mode = EraseMode::Sector;
  int32_t firstSector = 0;  // for EraseMode::Sector
  int32_t lastSector = 0;
  bool check = true;  // read back afterwards
  int64_t delayTicks = 0;
  WriteControl control;  // progress, stop (before each erase and while reading)
};

enum class EraseOutcome {
  Done,       // erased, and every byte read back 0xFF (or not checked)
  NotErased,  // some byte read back other than 0xFF
  Stopped,
};

struct EraseResult {
  EraseOutcome outcome = EraseOutcome::Done;
  std::vector<int32_t> sectorsErased;  // in order; all eight for the chip
  bool chipErased = false;
  bool checked = false;
  // checked: bytes read back; mismatches: bytes other than 0xFF; first: the
  // lowest (expected 0xFF).
  board::VerifyResult check;
  double eraseSeconds = 0;
  double checkSeconds = 0;
};

// Throws std::invalid_argument at once for a sector range outside the flash
// or empty.
board::BoardTask<EraseResult> eraseAndCheck(board::Pacer& pace, EraseJob job);

}  // namespace flash
