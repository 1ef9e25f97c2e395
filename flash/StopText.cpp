/*
 * Words the message for a job stopped part way, saying in what state it left the sectors.
 * Programming and verifying turn a plain range into an image of one segment and go on through the
 * image functions: imageStates derives one text per sector from the count of bytes programmed, and
 * sectorStates joins neighbours with equal texts. The erase message sets its two states itself,
 * and the read message names no sectors.
 */
#include "flash/StopText.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "board/FlashProtocol.h"
#include "platform/TextForms.h"

namespace flash {
namespace {

// "sectors 0–1 written, sector 2 written up to 2A3F0, sectors 3–7 erased":
// neighbours in the same state share one entry.
QString sectorStates(int32_t firstSector, const std::vector<QString>& states) {
  QString text;
  std::size_t k = 0;
  while (k < states.size()) {
    std::size_t end = k;
    while (end + 1 < states.size() && states[end + 1] == states[k]) ++end;
    if (!text.isEmpty()) text += QStringLiteral(", ");
    const auto first = firstSector + static_cast<int32_t>(k);
    const auto last = firstSector + static_cast<int32_t>(end);
    text += first == last ? "sector " + platform::decimalText(first)
                          : "sectors " + platform::decimalText(first) + QChar(0x2013) + platform::decimalText(last);
    text += ' ' + states[k];
    k = end + 1;
  }
  return text;
}

// The same for sectors that need not be neighbours: only sectors with
// consecutive numbers and the same state share an entry.
QString sectorStates(const std::vector<int32_t>& sectors, const std::vector<QString>& states) {
  QString text;
  std::size_t k = 0;
  while (k < states.size()) {
    std::size_t end = k;
    while (end + 1 < states.size() && states[end + 1] == states[k] && sectors[end + 1] == sectors[end] + 1) ++end;
    if (!text.isEmpty()) text += QStringLiteral(", ");
    // The run has one state and no gaps, so the function above makes one entry of it: sectors 2, 3
    // and 7, all erased, become "sectors 2–3 erased, sector 7 erased".
    std::vector<QString> run(states.begin() + static_cast<std::ptrdiff_t>(k),
                             states.begin() + static_cast<std::ptrdiff_t>(end) + 1);
    text += sectorStates(sectors[k], run);
    k = end + 1;
  }
  return text;
}

// One text per sector, in the order of sectors. programmed counts image bytes across the segments
// as they are listed, so the list must be in the order of programming.
std::vector<QString> imageStates(const std::vector<int32_t>& sectors, const std::vector<Segment>& segments,
                                 int64_t programmed) {
  std::vector<QString> states;
  for (const int32_t sector : sectors) {
    const int64_t sectorStart = int64_t{sector} * board::SectorSize;
    const int64_t sectorEnd = sectorStart + board::SectorSize;
    int64_t before = 0;  // image bytes ahead of the segment in hand
    int64_t inSector = 0, writtenInSector = 0;
    std::optional<int64_t> nextAddress;
    for (const Segment& segment : segments) {
      const auto size = static_cast<int64_t>(segment.bytes.size());
      const int64_t from = std::max<int64_t>(segment.address, sectorStart);
      const int64_t to = std::min<int64_t>(static_cast<int64_t>(segment.end()), sectorEnd);
      if (from < to) {
        inSector += to - from;
        // How many of this part were programmed: the segment's first
        // (programmed - before) bytes.
        const int64_t segmentDone = std::clamp<int64_t>(programmed - before, 0, size);
        // With segments of 100 and 50 bytes and programmed at 120, segmentDone is 100 for the
        // first and 20 for the second.
        const int64_t doneEnd = int64_t{segment.address} + segmentDone;
        // 0 when programming stopped before this part, the whole part when it went past its end.
        const int64_t partDone = std::clamp<int64_t>(doneEnd - from, 0, to - from);
        writtenInSector += partDone;
        if (partDone < to - from && !nextAddress) nextAddress = from + partDone;
      }
      // Counted for segments outside this sector as well, because programmed runs over the whole
      // image.
      before += size;
    }
    if (inSector == 0 || writtenInSector == 0) {
      states.push_back(QStringLiteral("erased"));
    } else if (writtenInSector == inSector) {
      states.push_back(QStringLiteral("written"));
    } else {
      // Some part here is unfinished, so nextAddress is set and the 0 is not used.
      states.push_back("written up to " + platform::hexText(static_cast<uint64_t>(nextAddress.value_or(0)), 5));
    }
  }
  return states;
}

// A range as the one segment of an image, over the sectors first..last.
std::vector<int32_t> sectorRange(int32_t firstSector, int32_t lastSector) {
  std::vector<int32_t> sectors;
  for (int32_t sector = firstSector; sector <= lastSector; ++sector) sectors.push_back(sector);
  return sectors;
}

// The zeros are not shown anywhere: imageStates looks only at address and size. A count of 0 or
// less gives an empty segment.
std::vector<Segment> rangeSegment(uint32_t flashStart, int64_t count) {
  return {Segment(flashStart, std::vector<uint8_t>(count > 0 ? static_cast<std::size_t>(count) : 0))};
}

}  // namespace

QString stoppedProgramText(int32_t firstSector, int32_t lastSector, uint32_t flashStart, int64_t count,
                           int64_t programmed) {
  return stoppedImageText(sectorRange(firstSector, lastSector), rangeSegment(flashStart, count), programmed);
}

QString stoppedVerifyText(int32_t firstSector, int32_t lastSector, uint32_t flashStart, int64_t count,
                          int64_t checked) {
  // checked counts bytes from flashStart, while the image form takes an address: 0x3F0 bytes from
  // 0x2A000 give 0x2A3F0.
  return stoppedImageVerifyText(sectorRange(firstSector, lastSector), rangeSegment(flashStart, count),
                                flashStart + static_cast<uint32_t>(checked));
}

QString stoppedImageEraseText(const std::vector<int32_t>& sectors, int64_t erased) {
  std::vector<QString> states;
  // erased counts from the front of the list, so sectors must be in the order of erasing: 2, 3 and
  // 7 with erased at 2 give "sectors 2–3 erased, sector 7 unchanged".
  for (std::size_t k = 0; k < sectors.size(); ++k) {
    states.push_back(static_cast<int64_t>(k) < erased ? QStringLiteral("erased") : QStringLiteral("unchanged"));
  }
  return "Stopped: " + sectorStates(sectors, states);
}

QString stoppedImageText(const std::vector<int32_t>& erasedSectors, const std::vector<Segment>& segments,
                         int64_t programmed) {
  return "Stopped: " + sectorStates(erasedSectors, imageStates(erasedSectors, segments, programmed));
}

QString stoppedImageVerifyText(const std::vector<int32_t>& erasedSectors, const std::vector<Segment>& segments,
                               uint32_t address) {
  int64_t all = 0;
  // Verifying follows programming, so the whole image counts as programmed and the sectors holding
  // its bytes read as written.
  for (const Segment& segment : segments) all += static_cast<int64_t>(segment.bytes.size());
  return "Stopped while verifying at " + platform::hexText(address, 5) + ": " +
         sectorStates(erasedSectors, imageStates(erasedSectors, segments, all));
}

QString stoppedReadText(uint32_t flashStart, int64_t count, int64_t done) {
  // The address is that of the first byte not yet read.
  return "Stopped at " + platform::hexText(flashStart + static_cast<uint64_t>(done), 5) + " after " +
         platform::decimalText(done) + " of " + platform::decimalText(count) + " bytes; nothing saved.";
}

}  // namespace flash
