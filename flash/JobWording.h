#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <string>

#include "board/FlashOperations.h"

// How a job's results write addresses, bytes, counts and sectors: 0x-prefixed
// hex, so a script can read them back.
namespace flash {

QString address(int64_t value);
QString byteText(uint8_t value);
QString span(int64_t first, int64_t last);
QString count(int64_t n);
// A request's text (a file name) as shown, byte for byte (platform/FileNames.h).
QString fileText(const std::string& text);
QJsonObject mismatchJson(const board::Mismatch& m);
// {"address", "read"}: a byte found where 0xFF was expected.
QJsonObject nonBlankJson(const board::Mismatch& m);
QJsonArray sectorList(int64_t first, int64_t last);
// "0x00000..0x0FFFF is not blank: 3 of 65536 bytes are not 0xFF; the first
// at 0x00010 reads 0x7F": a blank-check's verdict when v found a byte.
QString notBlankText(int64_t first, int64_t last, const board::VerifyResult& v);
// "sector 3 (0x30000..0x3FFFF)" or "sectors 1..2 (0x10000..0x2FFFF)".
QString sectorsText(int64_t first, int64_t last);

}  // namespace flash
