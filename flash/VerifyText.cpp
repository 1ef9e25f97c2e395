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

}  // namespace flash
