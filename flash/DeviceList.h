#pragma once

#include <QStringList>
#include <vector>

#include "board/Board.h"

namespace flash {

// The placeholder entry that "/DebugDev" adds after the boards.
inline const QString DebugDeviceEntry = QStringLiteral("?");
inline const QString DebugDevSwitch = QStringLiteral("/DebugDev");

// Capacity of the name buffer handed to the board library.
inline constexpr uint32_t BoardNameCapacity = 260;

// One board as the library reports it.
struct BoardInfo {
  board::BoardIndex index = 0;
  QString name;            // empty when the name call failed
  uint32_t nameError = 0;  // the name call's result; 0: the name is valid
  uint32_t deviceId = 0;
  uint32_t deviceIdError = 0;  // the device ID call's result; 0: the ID is valid
};

// One board: the name call, then the device ID call.
BoardInfo boardInfo(board::Board& board, board::BoardIndex index);

// Every board the library reports, in board order: per board the name call,
// then the device ID call.
std::vector<BoardInfo> listBoards(board::Board& board);

// "[index] name - DeviceID: ID"; a failing name call gives
// "<Error code from BRD_GetName>" in place of the name.
QString deviceEntry(const BoardInfo& info);

// The device list's entries, one per board the library reports, in board
// order. With debugDev the placeholder "?" follows the boards.
QStringList deviceEntries(board::Board& board, bool debugDev);

}  // namespace flash
