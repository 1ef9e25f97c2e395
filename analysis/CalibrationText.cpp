/*
 * Turns a calibration's progress, result or early stop into wording for the user.
 * calibrationStepText serves while the run goes on; afterwards calibrationReportLines tells what
 * was measured and calibrationFailureText why nothing was recommended. Delays in these texts go
 * through calibrationDelayText, so they share one rounding. No state is kept between calls.
 */
#include "analysis/CalibrationText.h"

#include <cmath>

#include "analysis/TestFill.h"
#include "platform/TextForms.h"

namespace analysis {
namespace {

const QString Micro = QStringLiteral("\u00B5s");

QString us(double value) { return calibrationDelayText(value) + Micro; }

// Certified gives an empty string that does not show, because the report asks for a reason only
// when certified() is false.
const char* notCertifiedReason(CertifyEnd end) {
  switch (end) {
    case CertifyEnd::Certified:
      break;
    case CertifyEnd::AboveRange:
      return "no main delay in range got there";
    case CertifyEnd::TooManyStretched:
      return "too many waits ended late to tell";
  }
  return "";
}

}  // namespace

QString calibrationDelayText(double value) {
  // Rounds to whole hundredths before dividing, and divides in long double: 13.704 becomes 1370,
  // then 13.7.
  return platform::floatText(static_cast<long double>(std::round(value * 100)) / 100);
}

QString calibrationStepText(const CalibrationProgress& progress) {
  switch (progress.step) {
    case Step::Locate:
      return QStringLiteral("Locating the curve");
    case Step::Certify:
      return "Certifying at off " + us(progress.offUs);
    case Step::Verify:
      break;
  }
  return QStringLiteral("Checking the recommended delay");
}

QStringList calibrationReportLines(const CalibrationResult& result, uint32_t seed, double seconds) {
  QStringList lines{"Calibrated (seed " + platform::decimalText(seed) + "):"};
  for (const CertifiedSetting& setting : result.certified) {
    // reads, failures and mainUs belong to the certifying run or, without one, to the last run
    // tried, so both branches below can share this text.
    const QString run = platform::decimalText(setting.reads) + " reads, " + platform::decimalText(setting.failures) +
                        (setting.failures == 1 ? " failure" : " failures");
    if (setting.certified()) {
      lines << "Off " + us(setting.offUs) + ": S = " + us(setting.mainUs) + " (" + run + ")";
    } else {
      lines << "Off " + us(setting.offUs) + ": not certified (" + notCertifiedReason(setting.end) + "; last run at " +
                   us(setting.mainUs) + ": " + run + ")";
    }
  }
  // Only a run that ended Recommended has a value here; the other ends get their explanation from
  // calibrationFailureText.
  if (result.recommendedUs) {
    lines << "Recommended delay: " + us(*result.recommendedUs) + " (S at off 0 + " + us(result.guardUs) +
                 " guard; the test fill verified at it).";
  }
  lines << "Probes: " + platform::decimalText(result.locateProbes) + " locating, " +
               platform::decimalText(result.certificationReads) + " certifying, in " +
               platform::floatText(static_cast<long double>(std::round(seconds * 10)) / 10) + " s.";
  return lines;
}

// An empty string means a delay was recommended. The other texts state that no profile was saved,
// which the caller must keep true, since nothing is saved or checked here.
QString calibrationFailureText(const CalibrationResult& result) {
  switch (result.end) {
    case CalibrationEnd::Recommended:
      return {};
    case CalibrationEnd::NoCurve:
      return QStringLiteral("No 50 % curve could be fitted (") + kneeStatusName(result.curve.status) +
             "); no delay is recommended and no profile was saved";
    case CalibrationEnd::NotCertified:
      return QStringLiteral("No main delay was certified at off 0; no delay is recommended and no profile was saved");
    case CalibrationEnd::NotVerified:
      return "The test fill did not verify at the delay about to be recommended: " +
             platform::decimalText(result.verifyMismatches.value_or(0)) + " of " + platform::decimalText(FillSize) +
             " bytes differ; no delay is recommended and no profile was saved";
  }
  return {};
}

QString calibrationStoppedText(int64_t probes, bool beforeProbes) {
  // The probe count is ignored in this case.
  if (beforeProbes) return QStringLiteral("Stopped while putting in the test fill; no profile was saved.");
  return "Stopped after " + platform::decimalText(probes) + (probes == 1 ? " probe" : " probes") +
         "; no profile was saved.";
}

}  // namespace analysis
