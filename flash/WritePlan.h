#pragma once

#include <QString>
#include <cstdint>
#include <span>
#include <vector>

#include "flash/SectorImage.h"

// What a write does to each sector, decided from what the sector holds and
// what the image wants there; no board in sight, so every rule of it can be
// tried on bytes alone.
namespace flash {

enum class SectorAction {
  Unchanged,    // every image byte is there already; the plan read was its verify
  ProgramOnly,  // every change clears bits only: the differing bytes are programmed
  Erase,        // erased, then the image programmed and the rest put back
};

// What one flash byte needs to become the image's byte: a program cycle can
// only clear bits, so a bit that must go from 0 to 1 takes an erase.
enum class ByteNeed { Nothing, Program, Erase };
constexpr ByteNeed byteNeed(uint8_t now, uint8_t want) {
  if (now == want) return ByteNeed::Nothing;
  return (now & want) == want ? ByteNeed::Program : ByteNeed::Erase;
}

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
  // A chip erase was asked for but would have lost bytes the write keeps:
  // the sectors are erased one by one instead (see chipEraseReplacedText).
  bool chipEraseReplaced = false;
  std::vector<SectorPlan> sectors;
};

// Whether a write that asks for a chip erase sends one: only when that loses
// nothing the write must keep, that is when the rest of each erased sector
// is left erased anyway (discardRest) or the image fills the whole flash.
// Otherwise the engine erases only the sectors that need it and puts back
// what they hold outside the image, as it does for sector erases.
bool sendsChipErase(bool chipAsked, bool discardRest, int64_t imageBytes);

// What a write says where it erased sectors in place of the chip: "sector
// erases in place of the chip erase, which would have cleared every byte
// outside the image: only the sectors that need it are erased, and what they
// hold outside the image is read twice, journaled and put back".
QString chipEraseReplacedText();

// The write's choices that bear on the plan.
struct PlanRules {
  bool chipErase = false;    // one chip erase: nothing outside the image is kept
  bool full = false;         // erase every sector the image touches
  bool discardRest = false;  // an erased sector's bytes outside the image stay erased
};

// Whether an erased sector's bytes outside the image are put back.
constexpr bool keepsOutside(const PlanRules& rules) { return !rules.chipErase && !rules.discardRest; }

// The sector's plan from `now`, the sector's bytes as read (SectorSize of
// them, by offset). Only the bytes the write has read matter: the image's
// bytes up to the first that needs an erase, and, for a sector that is
// erased and keeps the rest, the bytes outside the image (toRestore counts
// those not 0xFF).
SectorPlan planSector(const SectorImage& image, std::span<const uint8_t> now, const PlanRules& rules);

// The plan's sectors and cycles, added up.
struct PlanCounts {
  int64_t unchanged = 0;    // sectors
  int64_t programOnly = 0;  // sectors
  int64_t erased = 0;       // sectors erased and put back (or left erased)
  int64_t program = 0;      // program cycles for image bytes
  int64_t restore = 0;      // program cycles putting bytes back
  int64_t kept = 0;         // bytes outside the image in erased sectors, put back or erased already
};
PlanCounts planCounts(const WritePlan& plan);

// The plan in one line, as the run log records it: "sectors: 1 erase, 0
// program, 2 unchanged; restore 65021 bytes".
QString planSummary(const WritePlan& plan);

// The plan, one line per sector, e.g.
// "sector 2 (0x20000..0x2FFFF): erase, program 100 bytes, restore 65000 bytes".
QString planText(const WritePlan& plan);

}  // namespace flash
