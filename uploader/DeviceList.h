#pragma once

#include <QStringList>

#include "board/Board.h"

namespace uploader {

// The placeholder entry that "/DebugDev" adds after the boards.
inline const QString DebugDeviceEntry = QStringLiteral("?");
inline const QString DebugDevSwitch = QStringLiteral("/DebugDev");

// Capacity of the name buffer handed to the board library.
inline constexpr uint32_t BoardNameCapacity = 260;

// The device list's entries, one per board the library reports, in board
// order: "[index] name - DeviceID: ID". A failing name call gives the entry
// "<Error code from BRD_GetName>" in place of the name. With debugDev the
// placeholder "?" follows the boards.
QStringList deviceEntries(board::Board& board, bool debugDev);

}  // namespace uploader
