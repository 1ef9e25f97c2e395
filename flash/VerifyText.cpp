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
  if (result.first) text += ", the first " + mismatchText(*result.first);
  return text;
}

QString eraseNotTakenText(const board::VerifyResult& check, const QString& what) {
  QString text = "the erase did not take: " + platform::decimalText(check.mismatches) + " of " +
                 platform::decimalText(check.checked) + " bytes of " + what + " do not read 0xFF";
  if (check.first) {
    text += ", the first at 0x" + platform::hexText(check.first->address, 5) + " reads 0x" +
            platform::hexText(check.first->read, 2);
  }
  return text;
}

QString unstableReadText(const ReadDisagreement& d, const QString& where, const QString& delayText) {
  return "two reads of " + where + " disagree on " + platform::decimalText(d.differing) + " bytes (the first at 0x" +
         platform::hexText(d.firstAddress, 5) + ": 0x" + platform::hexText(d.firstRead, 2) + ", then 0x" +
         platform::hexText(d.secondRead, 2) + ") at --delay " + delayText +
         " \u00B5s: the board's reads cannot be trusted at this delay; try a longer --delay";
}

}  // namespace flash
