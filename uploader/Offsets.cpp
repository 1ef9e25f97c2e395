/*
 * Turns a signed 32-bit value into hex text by splitting it into sign and magnitude.
 */
#include "uploader/Offsets.h"

#include <cstdlib>

#include "platform/TextForms.h"

namespace uploader {

QString SignedHex(int32_t value) {
  // Widening before negating avoids overflow: INT32_MIN gives magnitude 0x80000000, which int32_t
  // cannot hold.
  const uint64_t magnitude = value < 0 ? uint64_t{0} - static_cast<uint64_t>(static_cast<int64_t>(value))
                                       : static_cast<uint64_t>(value);
  return (value < 0 ? QStringLiteral("-") : QString()) + platform::hexText(magnitude, 1);
}

}  // namespace uploader
