#include "flash/StopText.h"

#include <algorithm>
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

std::vector<QString> writtenStates(int32_t firstSector, int32_t lastSector, uint32_t flashStart, int64_t count,
                                   int64_t programmed) {
  const int64_t rangeEnd = int64_t{flashStart} + count;  // exclusive
  const int64_t writtenEnd = int64_t{flashStart} + programmed;
  std::vector<QString> states;
  for (int32_t sector = firstSector; sector <= lastSector; ++sector) {
    const int64_t partStart = std::max<int64_t>(flashStart, int64_t{sector} * board::SectorSize);
    const int64_t partEnd = std::min<int64_t>(rangeEnd, int64_t{sector + 1} * board::SectorSize);
    if (partStart >= partEnd || writtenEnd <= partStart) {
      states.push_back(QStringLiteral("erased"));
    } else if (writtenEnd >= partEnd) {
      states.push_back(QStringLiteral("written"));
    } else {
      states.push_back("written up to " + platform::hexText(static_cast<uint64_t>(writtenEnd), 5));
    }
  }
  return states;
}

}  // namespace

QString stoppedEraseText(int32_t firstSector, int32_t lastSector, int64_t erased) {
  std::vector<QString> states;
  for (int32_t sector = firstSector; sector <= lastSector; ++sector) {
    states.push_back(sector - firstSector < erased ? QStringLiteral("erased") : QStringLiteral("unchanged"));
  }
  return "Stopped: " + sectorStates(firstSector, states);
}

QString stoppedProgramText(int32_t firstSector, int32_t lastSector, uint32_t flashStart, int64_t count,
                           int64_t programmed) {
  return "Stopped: " + sectorStates(firstSector, writtenStates(firstSector, lastSector, flashStart, count, programmed));
}

QString stoppedVerifyText(int32_t firstSector, int32_t lastSector, uint32_t flashStart, int64_t count,
                          int64_t checked) {
  return "Stopped while verifying at " + platform::hexText(flashStart + static_cast<uint64_t>(checked), 5) + ": " +
         sectorStates(firstSector, writtenStates(firstSector, lastSector, flashStart, count, count));
}

QString stoppedReadText(uint32_t flashStart, int64_t count, int64_t done) {
  return "Stopped at " + platform::hexText(flashStart + static_cast<uint64_t>(done), 5) + " after " +
         platform::decimalText(done) + " of " + platform::decimalText(count) + " bytes; nothing saved.";
}

}  // namespace flash
