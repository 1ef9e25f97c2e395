/*
 * Turns the results of verifies, erase checks and repeated reads into the English phrases shown to
 * the user. Each function formats only the values passed to it, keeps no state and reads nothing
 * from a board. The failure texts share the same small helpers, so a count agrees with its noun: 1
 * gives "1 byte differs", 3 gives "3 bytes differ".
 */
#include "flash/VerifyText.h"

#include "platform/TextForms.h"

namespace flash {
namespace {

QString bytesText(int64_t count) { return platform::decimalText(count) + (count == 1 ? " byte" : " bytes"); }

}  // namespace

QString verifiedText(const board::VerifyResult& result) { return "Verified " + bytesText(result.checked) + "."; }

QString mismatchText(const board::Mismatch& mismatch) {
  return "at flash address " + platform::hexText(mismatch.address, 5) + ": wrote " +
         platform::hexText(mismatch.expected, 2) + ", read " + platform::hexText(mismatch.read, 2);
}

QString verifyFailureText(const board::VerifyResult& result) {
  QString text = "Verify failed: " + bytesText(result.mismatches) + (result.mismatches == 1 ? " differs" : " differ");
  // The first mismatch is optional, so it is tested before it is dereferenced; without it the text
  // ends after the count.
  if (result.first) text += ", the first " + mismatchText(*result.first);
  return text;
}

QString eraseNotTakenText(const board::VerifyResult& check, const QString& what) {
  const QString counted = platform::decimalText(check.mismatches) + " of the " + platform::decimalText(check.checked) +
                          " bytes of " + what + " read back " + (check.mismatches == 1 ? "is" : "are") + " not 0xFF";
  // A byte that stays 0 after an erase may be an erase that did not take or
  // a bit stuck at 0: what was read says which to the one who knows the part.
  const QString cause = "; the erase did not take or bits are stuck";
  // With no first byte recorded there is no address to derive a sector from, so `what` becomes the
  // subject.
  if (!check.first) return what + " does not read erased: " + counted + cause;
  // The sector follows from the failing address alone: 0x20010 lies in 0x20000..0x2FFFF, which is
  // sector 2.
  const int32_t sector = board::sectorOf(static_cast<int32_t>(check.first->address));
  return "sector " + platform::decimalText(sector) + " does not read erased: 0x" +
         platform::hexText(check.first->address, 5) + " reads 0x" + platform::hexText(check.first->read, 2) + " (" +
         counted + ")" + cause;
}

QString unstableReadText(const ReadDisagreement& d, const QString& where, const QString& delayText) {
  return "two reads of " + where + " disagree on " + platform::decimalText(d.differing) + " bytes (the first at 0x" +
         platform::hexText(d.firstAddress, 5) + ": 0x" + platform::hexText(d.firstRead, 2) + ", then 0x" +
         platform::hexText(d.secondRead, 2) + ") at --delay " + delayText +
         " \u00B5s: the board's reads cannot be trusted at this delay; try a longer --delay";
}

}  // namespace flash
