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

// An erase read back other than 0xFF, named by the sector of its first such
// byte and what it read: "sector 2 does not read erased: 0x20010 reads 0x5A
// (3 of the 65536 bytes of WHAT read back are not 0xFF); the erase did not
// take or bits are stuck"; `what` names what was erased.
QString eraseNotTakenText(const board::VerifyResult& check, const QString& what);

// Two reads of the same bytes that disagree: "two reads of WHERE disagree on
// 12 bytes (the first at 0x20010: 0x5A, then 0x58) at --delay 2 µs: the
// board's reads cannot be trusted at this delay; try a longer --delay".
struct ReadDisagreement {
  int64_t differing = 0;
  uint32_t firstAddress = 0;
  uint8_t firstRead = 0;
  uint8_t secondRead = 0;
};
QString unstableReadText(const ReadDisagreement& d, const QString& where, const QString& delayText);

}  // namespace flash
