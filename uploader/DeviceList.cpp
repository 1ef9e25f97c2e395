#include "uploader/DeviceList.h"

#include <algorithm>
#include <array>

#include "platform/TextForms.h"

namespace uploader {

QStringList deviceEntries(board::Board& board, bool debugDev) {
  QStringList entries;
  const int32_t highest = board.getHighestBoardIndex();
  for (int64_t index = 0; index <= highest; ++index) {
    std::array<char, BoardNameCapacity> buffer{};
    uint32_t length = BoardNameCapacity;
    const uint32_t result = board.getName(index, BoardNameCapacity, buffer.data(), &length);
    QString name;
    if (result != 0) {
      name = QString("<Error %1 from BRD_GetName>").arg(result);
    } else {
      // A library that reports more than it was given room for must not make
      // us read past the buffer.
      name = platform::fromWindows1252(buffer.data(), std::min(length, BoardNameCapacity));
    }
    uint32_t id = 0;
    board.getDeviceId(index, &id);
    entries << QString("[%1] %2 - DeviceID: %3").arg(platform::decimalText(index), name, platform::hexText(id, 4));
  }
  if (debugDev) entries << DebugDeviceEntry;
  return entries;
}

}  // namespace uploader
