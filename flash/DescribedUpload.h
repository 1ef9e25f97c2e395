#pragma once

#include <QString>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "board/BoardTask.h"
#include "board/FlashOperations.h"
#include "board/Pacer.h"
#include "flash/BoardSession.h"
#include "flash/SectorImage.h"
#include "flash/WriteEngine.h"

// The main window's upload as it was first described, for a file range (one
// segment) or an image's segments: erase every sector the segments touch, or
// the chip; program each segment byte by byte at its addresses, each byte
// optionally read first; optionally read everything back. Nothing else is
// read or put back: the rest of an erased sector stays erased. Its register
// traffic is the window's described traffic, call for call, for a range
// and for an image alike.
namespace flash {

struct DescribedUpload {
  // In address order, not overlapping; the gaps between them are not
  // written.
  Segments segments;
  // Sector: each sector a segment touches, ascending; Chip: the whole chip.
  EraseMode erase = EraseMode::Sector;
  // Each program cycle preceded by a read cycle at its address; the bytes so
  // read are the upload's backup.
  bool preRead = false;
  bool verify = false;
  int64_t delayTicks = 0;
};

// What the upload tells while it runs, on the board thread. Byte counts run
// over all segments, one after the other; `address` is the one just past
// the last byte done (a segment's first address as it begins).
struct DescribedUploadEvents {
  // Read before each sector's erase command and before each byte, so a stop
  // ends the upload between two sectors or after the byte in hand. The chip
  // erase is not stopped: the first read comes before the first byte.
  const board::StopFlag* stop = nullptr;
  // Just before a sector's erase command: `erased` of the `count` sectors
  // are erased.
  std::function<void(int32_t sector, int64_t erased, int64_t count)> erasingSector;
  // Just before the chip erase command.
  std::function<void()> erasingChip;
  // The erase is over; programming begins.
  std::function<void()> erased;
  // Just before the first byte of segments[segment].
  std::function<void(std::size_t segment)> programming;
  std::function<void(int64_t done, int64_t total, uint32_t address)> programmed;
  // Every byte is programmed; the verify, if asked for, follows.
  std::function<void()> written;
  std::function<void(int64_t done, int64_t total, uint32_t address)> verified;
};

enum class DescribedStop {
  None,
  Erasing,      // nothing programmed; some sectors may be erased
  Programming,  // the erase is over, part of the bytes programmed
  Verifying,    // every byte programmed
};

struct DescribedUploadResult {
  // What the erase clears (or cleared up to a stop): the sectors in order.
  std::vector<int32_t> erasedSectors;
  DescribedStop stopped = DescribedStop::None;
  // With a stop: what the flash holds, sector by sector (see StopText.h).
  QString stopText;
  // Once every byte is programmed (not stopped, or stopped verifying): the
  // bytes read before each was programmed, segment after segment, or zeros
  // without preRead.
  std::vector<uint8_t> backup;
  // The verify's verdict, when it ran to its end.
  std::optional<board::VerifyResult> verify;

  bool written() const { return stopped == DescribedStop::None || stopped == DescribedStop::Verifying; }
};

// The sectors the upload's erase clears, ascending: each sector a segment
// touches, or every sector of the flash for the chip erase.
std::vector<int32_t> describedEraseSectors(const Segments& segments, EraseMode erase);

// Runs the upload on the session's board, which must be open to change the
// flash (std::logic_error otherwise): the unlock word comes from the device
// ID it read. A stop is a result, never board::Stopped; a board error
// propagates.
board::BoardTask<DescribedUploadResult> describedUpload(board::Pacer& pace, const BoardSession& session,
                                                        DescribedUpload upload, DescribedUploadEvents events);

}  // namespace flash
