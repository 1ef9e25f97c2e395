#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <string>

#include "board/FlashOperations.h"

// How the command line writes addresses, bytes, counts and sectors in its
// summaries and errors: 0x-prefixed hex, so a script can read them back.
namespace cli {

QString address(int64_t value);
QString byteText(uint8_t value);
QString span(int64_t first, int64_t last);
QString count(int64_t n);
QString qs(const std::string& text);
QJsonObject mismatchJson(const board::Mismatch& m);
QJsonArray sectorList(int64_t first, int64_t last);
// "sector 3 (0x30000..0x3FFFF)" or "sectors 1..2 (0x10000..0x2FFFF)".
QString sectorsText(int64_t first, int64_t last);

}  // namespace cli
