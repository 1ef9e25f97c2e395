/*
 * Erases, programs and, if asked, reads back a set of flash segments on a session's board, as one
 * coroutine. Placement is checked before the first board call; then the erase, the programming
 * loop and the verify follow in that order. board::Stopped is caught in the sector erase, the
 * programming and the verify and becomes a result with a text, while other exceptions reach the
 * caller. Byte counts run over the segments laid end to end, and the address helpers turn such a
 * count back into a place in the flash.
 */
#include "flash/DescribedUpload.h"

#include <stdexcept>
#include <utility>

#include "board/FlashProtocol.h"
#include "board/RangeTasks.h"
#include "flash/ImageVerify.h"
#include "flash/StopText.h"

namespace flash {
namespace {

// The caller placed the segments; one that would put an address word past
// the flash or program a byte twice is a fault of the caller, refused before
// the first board call.
void checkPlacement(const Segments& segments) {
  uint64_t next = 0;
  for (const Segment& segment : segments) {
    // Touching segments pass, overlapping ones do not: after 16 bytes at 0x100, next is 0x110, so
    // a segment at 0x110 is accepted and one at 0x10F is refused.
    if (segment.address < next || segment.end() > static_cast<uint64_t>(board::FlashSize)) {
      throw std::invalid_argument("the upload's segments must lie in the flash, in address order, apart");
    }
    next = segment.end();
  }
}

// The address just past the first `done` bytes of the segments, one after
// the other: where the next report of a loop stands.
uint32_t addressAfter(const Segments& segments, int64_t done) {
  for (const Segment& segment : segments) {
    const auto size = static_cast<int64_t>(segment.bytes.size());
    // A count that just fills a segment stays with it: with 4 bytes at 0x100 and 4 at 0x200, done
    // 4 gives 0x104 and done 5 gives 0x201.
    if (done <= size && size > 0) return segment.address + static_cast<uint32_t>(done);
    done -= size;
  }
  return segments.empty() ? 0 : static_cast<uint32_t>(segments.back().end());
}

// The address of byte `index` of the segments, one after the other.
uint32_t addressOf(const Segments& segments, int64_t index) {
  for (const Segment& segment : segments) {
    const auto size = static_cast<int64_t>(segment.bytes.size());
    // Strictly less, unlike addressAfter: with the same two segments, index 4 is the second one's
    // first byte and gives 0x200, not an address in the gap.
    if (index < size) return segment.address + static_cast<uint32_t>(index);
    index -= size;
  }
  return segments.empty() ? 0 : static_cast<uint32_t>(segments.back().end());
}

}  // namespace

std::vector<int32_t> describedEraseSectors(const Segments& segments, EraseMode erase) {
  if (erase == EraseMode::Sector) return sectorNumbersOf(segments);
  std::vector<int32_t> all;
  for (int32_t sector = 0; sector < board::FlashSize / board::SectorSize; ++sector) all.push_back(sector);
  return all;
}

board::BoardTask<DescribedUploadResult> describedUpload(board::Pacer& pace, const BoardSession& session,
                                                        DescribedUpload upload, DescribedUploadEvents events) {
  if (session.purpose() != BoardPurpose::Change) {
    throw std::logic_error("an upload through a session not opened to change");
  }
  const Segments& segments = upload.segments;
  checkPlacement(segments);
  const board::BoardLink link{session.describedBoard(), session.index()};
  const uint32_t unlock = board::unlockWord(session.deviceId());
  DescribedUploadResult result;
  result.erasedSectors = describedEraseSectors(segments, upload.erase);
  const std::vector<int32_t>& sectors = result.erasedSectors;

  // Sector by sector, so the stop flag is read between any two erases.
  if (upload.erase == EraseMode::Sector) {
    const auto count = static_cast<int64_t>(sectors.size());
    for (int64_t k = 0; k < count; ++k) {
      const int32_t sector = sectors[static_cast<std::size_t>(k)];
      bool stopped = false;
      // One sector per call, so when the stop is met here the k sectors before this one are
      // erased, and k is what the stop text needs.
      try {
        co_await board::eraseSectors(pace, link, unlock, sector, sector, events.stop, [&](int32_t) {
          if (events.erasingSector) events.erasingSector(sector, k, count);
        });
      } catch (const board::Stopped&) {
        stopped = true;
      }
      if (stopped) {
        result.stopped = DescribedStop::Erasing;
        result.stopText = stoppedImageEraseText(sectors, k);
        co_return result;
      }
    }
  } else {
    if (events.erasingChip) events.erasingChip();
    co_await board::eraseChip(pace, link, unlock);
  }
  if (events.erased) events.erased();

  int64_t total = 0;
  for (const Segment& segment : segments) total += static_cast<int64_t>(segment.bytes.size());
  std::vector<uint8_t> backup(static_cast<std::size_t>(total), 0);
  int64_t before = 0;  // bytes of the segments already programmed
  for (std::size_t k = 0; k < segments.size(); ++k) {
    const Segment& segment = segments[k];
    const auto size = static_cast<int64_t>(segment.bytes.size());
    if (events.programming) events.programming(k);
    board::LoopControl control{{}, events.stop};
    if (events.programmed) {
      // done counts within this segment and before is the sum of the earlier ones: with segments
      // of 256 and 16 bytes, 10 bytes into the second reports 266 of 272.
      control.progress = [&, before](int64_t done) {
        events.programmed(before + done, total, segment.address + static_cast<uint32_t>(done));
      };
      control.progress(0);  // the bar leaves the erase now, not a block later
    }
    // Each segment's pre-read bytes go to its own slice of backup, at the same offset its bytes
    // have in the whole upload. Without preRead the span is empty and backup keeps its zeros.
    const std::span<uint8_t> held =
        upload.preRead ? std::span<uint8_t>(backup).subspan(static_cast<std::size_t>(before), segment.bytes.size())
                       : std::span<uint8_t>();
    std::optional<int64_t> stoppedAt;
    try {
      co_await board::programRange(pace, link, segment.address, segment.bytes, upload.delayTicks, control, held);
    } catch (const board::Stopped& s) {
      // The exception counts bytes of this segment only; the stop text takes the position over all
      // segments.
      stoppedAt = before + s.done;
    }
    if (stoppedAt) {
      result.stopped = DescribedStop::Programming;
      result.stopText = stoppedImageText(sectors, segments, *stoppedAt);
      co_return result;
    }
    before += size;
  }
  // Handed over only now, so a stop during the erase or the programming leaves the result's backup
  // empty.
  result.backup = std::move(backup);
  if (events.written) events.written();
  if (!upload.verify) co_return result;

  board::LoopControl control{{}, events.stop};
  if (events.verified) {
    // One verify covers all segments, so done already runs over the whole upload and needs no
    // offset.
    control.progress = [&](int64_t done) { events.verified(done, total, addressAfter(segments, done)); };
  }
  std::optional<int64_t> stoppedAt;
  try {
    result.verify = co_await verifyImage(pace, link, segments, upload.delayTicks, control);
  } catch (const board::Stopped& s) {
    stoppedAt = s.done;
  }
  if (stoppedAt) {
    result.stopped = DescribedStop::Verifying;
    // The address passed is that of the first byte not yet verified. result.verify stays empty
    // after a stop, while the backup is kept.
    result.stopText = stoppedImageVerifyText(sectors, segments, addressOf(segments, *stoppedAt));
  }
  co_return result;
}

}  // namespace flash
