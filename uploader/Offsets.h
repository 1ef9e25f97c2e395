#pragma once

#include <QString>
#include <cstdint>

namespace uploader {

// Upper-case hex digits of |value| without leading zeros, "-" in front of a
// negative value: SignedHex(-3) is "-3", SignedHex(0x100) is "100".
QString SignedHex(int32_t value);

}  // namespace uploader
