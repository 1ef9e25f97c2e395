#pragma once

#include <QString>
#include <cstdint>

// What the flash holds after an upload was stopped, sector by sector, in the
// words every front end logs: "Stopped: sectors 0–1 written, sector 2 written
// up to 2A3F0, sectors 3–7 erased".
namespace flash {

// The erase was stopped between sectors: sectors first .. first+erased-1 are
// erased, the rest of first..last untouched.
QString stoppedEraseText(int32_t firstSector, int32_t lastSector, int64_t erased);

// Programming was stopped: sectors firstSector..lastSector were erased (for a
// chip erase every sector), and the range from flashStart holds its first
// `programmed` bytes of `count`.
QString stoppedProgramText(int32_t firstSector, int32_t lastSector, uint32_t flashStart, int64_t count,
                           int64_t programmed);

// The verify was stopped after `checked` of its bytes; the range is written
// whole.
QString stoppedVerifyText(int32_t firstSector, int32_t lastSector, uint32_t flashStart, int64_t count, int64_t checked);

// A read was stopped after `done` of its `count` bytes from flashStart:
// "Stopped at 2A3F0 after 172016 of 524288 bytes; nothing saved".
QString stoppedReadText(uint32_t flashStart, int64_t count, int64_t done);

}  // namespace flash
