#pragma once

#include <QString>
#include <cstdint>
#include <vector>

#include "board/FlashOperations.h"
#include "flash/WriteEngine.h"

// The window's upload that keeps the rest of each sector: its backup of the
// range and its words for what the write engine did.
namespace flash {

// Reads count bytes from flashStart twice and returns them when both reads
// agree; throws platform::UserError naming the first difference when they
// do not (nothing may be erased on reads that cannot be trusted). The
// progress counts both reads: 0..count the first, count..2 × count the
// second.
std::vector<uint8_t> readRangeTwice(const board::FlashLink& link, uint32_t flashStart, int64_t count,
                                    int64_t delayTicks, const board::LoopControl& control = {});

// What a sector of the plan got: "sector 2: programmed 256 bytes, kept
// 65,280" (the image's bytes in the sector, the rest of it: put back or never
// touched), "sector 3: unchanged"; an erased sector whose rest was not put
// back says "the other 65,280 left erased".
QString sectorDoneText(const SectorPlan& plan);

// Per sector, what the flash holds after the engine stopped between sectors:
// "Stopped: sectors 0–1 written, sectors 2–7 unchanged".
QString stoppedWriteText(const WriteResult& result);

// Why the engine did not end as it should, for the error box: two reads
// that disagreed, a verify that failed, a file that could not be written, a
// board that stopped answering (with what each sector holds).
QString writeFailureText(const WriteResult& result);

}  // namespace flash
