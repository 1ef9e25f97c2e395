#pragma once

#include <QString>

#include "board/FlashOperations.h"

// How a verify's outcome reads, the same in every front end. Counts are
// decimal (they are quantities, read as such in a sentence); addresses and
// bytes are hex as the upload's own lines show them.
namespace flash {

// "Verified 131072 bytes."
QString verifiedText(const board::VerifyResult& result);

// "at flash address 01234: wrote 5A, read 58"
QString mismatchText(const board::Mismatch& mismatch);

// "Verify failed: 3 bytes differ, the first at flash address 01234: wrote 5A,
// read 58", without a final full stop (the error box adds it).
QString verifyFailureText(const board::VerifyResult& result);

}  // namespace flash
