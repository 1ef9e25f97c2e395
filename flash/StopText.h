#pragma once

#include <QString>
#include <cstdint>
#include <vector>

#include "flash/Segment.h"

// What the flash holds after an upload was stopped, sector by sector, in the
// words every front end logs: "Stopped: sectors 0–1 written, sector 2 written
// up to 2A3F0, sectors 3–7 erased".
namespace flash {

// Programming was stopped: sectors firstSector..lastSector were erased (for a
// chip erase every sector), and the range from flashStart holds its first
// `programmed` bytes of `count`.
QString stoppedProgramText(int32_t firstSector, int32_t lastSector, uint32_t flashStart, int64_t count,
                           int64_t programmed);

// The verify was stopped after `checked` of its bytes; the range is written
// whole.
QString stoppedVerifyText(int32_t firstSector, int32_t lastSector, uint32_t flashStart, int64_t count, int64_t checked);

// The erase of an image's sectors (ascending, not always neighbours) was
// stopped after the first `erased` of them; the rest are unchanged.
QString stoppedImageEraseText(const std::vector<int32_t>& sectors, int64_t erased);

// Programming an image (its segments in address order, one after the
// other) was stopped after `programmed` of its bytes: each sector the erase
// cleared is "erased", "written" or "written up to" the next byte's address;
// the gaps between segments were never touched.
QString stoppedImageText(const std::vector<int32_t>& erasedSectors, const std::vector<Segment>& segments,
                         int64_t programmed);

// The image's verify was stopped at `address`; every segment is written.
QString stoppedImageVerifyText(const std::vector<int32_t>& erasedSectors, const std::vector<Segment>& segments,
                               uint32_t address);

// A read was stopped after `done` of its `count` bytes from flashStart:
// "Stopped at 2A3F0 after 172016 of 524288 bytes; nothing saved".
QString stoppedReadText(uint32_t flashStart, int64_t count, int64_t done);

}  // namespace flash
