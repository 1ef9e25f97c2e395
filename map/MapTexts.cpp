#include "map/MapTexts.h"

#include "platform/TextForms.h"

namespace delaymap {

QString mapTitle(const DelayMapData& data) {
  return QStringLiteral("Delay map: %1, %2, start %3/%4 \u00B5s, %5 probes")
      .arg(data.board, data.finished, analysis::delayText(data.startMainTenths),
           analysis::delayText(data.startOffTenths), platform::decimalText(data.probes));
}

QString mapFitLine(const DelayMapData& data) {
  return QStringLiteral("Pooled fit: ") + fitSummaryText(data.fits.pooled) + QStringLiteral("; stretched probes: ") +
         platform::decimalText(data.stretched);
}

}  // namespace delaymap
