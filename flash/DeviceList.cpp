/*
 * Asks the board library for each board's name and device ID and formats them as the lines of a
 * device list. A failed name call is kept as its error code, so the board still gets an entry.
 */
#include "flash/DeviceList.h"

#include <algorithm>
#include <array>

#include "platform/TextForms.h"

namespace flash {

BoardInfo boardInfo(board::Board& board, board::BoardIndex index) {
  BoardInfo info;
  info.index = index;
  std::array<char, BoardNameCapacity> buffer{};
  // Goes in as the buffer's capacity and comes back as the length the library reports.
  uint32_t length = BoardNameCapacity;
  info.nameError = board.getName(index, BoardNameCapacity, buffer.data(), &length);
  // A library that reports more than it was given room for must not make
  // us read past the buffer.
  if (info.nameError == 0) info.name = platform::fromWindows1252(buffer.data(), std::min(length, BoardNameCapacity));
  info.deviceIdError = board.getDeviceId(index, &info.deviceId);
  return info;
}

std::vector<BoardInfo> listBoards(board::Board& board) {
  std::vector<BoardInfo> boards;
  const int32_t highest = board.getHighestBoardIndex();
  // A negative highest index gives an empty list.
  for (int64_t index = 0; index <= highest; ++index) boards.push_back(boardInfo(board, index));
  return boards;
}

QString deviceEntry(const BoardInfo& info) {
  const QString name = info.nameError != 0 ? QString("<Error %1 from BRD_GetName>").arg(info.nameError) : info.name;
  // One arg call fills all three places at once, so a board name that contains "%3" is not itself
  // expanded.
  return QString("[%1] %2 - DeviceID: %3")
      .arg(platform::decimalText(info.index), name, platform::hexText(info.deviceId, 4));
}

QStringList deviceEntries(board::Board& board, bool debugDev) {
  QStringList entries;
  for (const BoardInfo& info : listBoards(board)) entries << deviceEntry(info);
  if (debugDev) entries << DebugDeviceEntry;
  return entries;
}

}  // namespace flash
