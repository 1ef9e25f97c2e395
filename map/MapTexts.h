#pragma once

#include <QString>
#include <QStringList>

#include "map/MapData.h"

// The map's headlines, shared by the picture, the SVG's description and the
// window's label. Delays are the ones asked for: the host adds a little to
// every wait.
namespace delaymap {

// "Delay map: <board>, <finished>, start main 128 µs, off 16 µs, 102400
// probes", or for a calibration "Calibration map: <board>, <finished>, 34000
// probes".
QString mapTitle(const DelayMapData& data);
// The lines under the title: "50 % curve: " + analysis::kneeCurveText; the
// highest main delay seen failing at the lowest off delay and where the off
// delay no longer matters, then "stretched probes left out: 2311" (probes
// with a wait more than 1 µs late); and a calibration's mapCalibrationLine.
QStringList mapHeadlines(const DelayMapData& data);
// The first two headlines joined by "; ", for a single line.
QString mapFitLine(const DelayMapData& data);
// A calibration's certified settings and recommendation: "Certified at 1e-4
// per read: S(0) = 13.1 µs, S(2.5) = 11.4 µs; recommended delay 13.6 µs";
// empty for a staircase.
QString mapCalibrationLine(const DelayMapData& data);

}  // namespace delaymap
