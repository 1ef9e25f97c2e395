/*
 * Builds the text that goes with a map: a title, the headlines and, for a calibration, a line of
 * its settings. mapHeadlines does most of the work and puts the curve line first and the failure
 * line second, an order mapFitLine relies on. The title's form follows hasStart, while the extra
 * line follows data.calibration.
 */
#include "map/MapTexts.h"

#include <QStringList>
#include <algorithm>
#include <cmath>

#include "analysis/CurveText.h"
#include "platform/TextForms.h"

namespace delaymap {

namespace {

const QString Micro = QStringLiteral(" \u00B5s");

QString tenthsText(int32_t tenths) { return analysis::delayText(tenths) + Micro; }

}  // namespace

QString mapTitle(const DelayMapData& data) {
  if (!data.hasStart) {
    return QStringLiteral("Calibration map: %1, %2, %3 probes")
        .arg(data.board, data.finished, platform::decimalText(data.probes));
  }
  return QStringLiteral("Delay map: %1, %2, start main %3, off %4, %5 probes")
      .arg(data.board, data.finished, tenthsText(data.startMainTenths), tenthsText(data.startOffTenths),
           platform::decimalText(data.probes));
}

QStringList mapHeadlines(const DelayMapData& data) {
  QStringList lines{QStringLiteral("50 % curve: ") + analysis::kneeCurveText(data.curve)};
  const std::vector<analysis::OffFailures> failures = analysis::failuresByOff(data.tally);
  QString text;
  if (!failures.empty()) {
    text += QStringLiteral("Last failure at off ") + tenthsText(failures.front().offTenths) + QStringLiteral(": ") +
            tenthsText(failures.front().highestFailingMainTenths);
  }
  // Worked example for the bound below: a knee estimate of 2.03 µs gives (2.03 + 0.5) * 10 = 25.3,
  // rounded up to 26 tenths, so off delays count from 2.6 µs on.
  if (data.curve.curveFitted()) {
    // Where the off delay no longer matters, the highest failure over all of
    // those off delays.
    const auto from = static_cast<int32_t>(std::ceil((data.curve.kneeUs.estimate + 0.5) * 10));
    // -1 stands for "nothing found", so a highest failing delay of 0 is still reported.
    int32_t highest = -1;
    for (const analysis::OffFailures& f : failures) {
      // The first entry already has its own clause above and would otherwise be reported twice.
      // front() is reached only inside the loop, so an empty list is no problem.
      if (f.offTenths >= from && f.offTenths != failures.front().offTenths) {
        highest = std::max(highest, f.highestFailingMainTenths);
      }
    }
    // This clause starts with a comma. It can rely on the first one being there, because a highest
    // of 0 or more needs at least one failure.
    if (highest >= 0)
      text += QStringLiteral(", from off ") + tenthsText(from) + QStringLiteral(" on: ") + tenthsText(highest);
  }
  text += (text.isEmpty() ? QStringLiteral("No failure seen") : QString()) +
          QStringLiteral("; stretched probes left out: ") + platform::decimalText(data.stretched);
  lines << text;
  if (data.calibration) lines << mapCalibrationLine(data);
  return lines;
}

QString mapFitLine(const DelayMapData& data) {
  const QStringList lines = mapHeadlines(data);
  QString second = lines[1];
  // The second headline is never empty, since it always carries the count of stretched probes, so
  // index 0 exists. "Last failure" becomes "last failure" after the semicolon.
  second[0] = second[0].toLower();
  return lines[0] + QStringLiteral("; ") + second;
}

QString mapCalibrationLine(const DelayMapData& data) {
  if (!data.calibration) return {};
  const CalibrationMarks& marks = *data.calibration;
  QStringList settings;
  for (const CalibrationMarks::Setting& s : marks.settings) {
    // mainUs is read only for a certified setting; the others keep their place in the list as "not
    // certified".
    settings << QStringLiteral("S(") + analysis::usText(s.offUs) + QStringLiteral(") ") +
                    (s.certified ? QStringLiteral("= ") + analysis::usText(s.mainUs) + Micro
                                 : QStringLiteral("not certified"));
  }
  QString text = QStringLiteral("Certified at ") + platform::floatText(marks.target) + QStringLiteral(" per read: ") +
                 settings.join(QStringLiteral(", "));
  text += marks.recommendedUs ? QStringLiteral("; recommended delay ") + analysis::usText(*marks.recommendedUs) + Micro
                              : QStringLiteral("; no delay recommended");
  return text;
}

}  // namespace delaymap
