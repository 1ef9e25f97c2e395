#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

#include "analysis/Calibration.h"
#include "analysis/DelayAnalysis.h"
#include "analysis/KneeFit.h"

// The delay map: one run's tally as a picture, main delay across, off delay
// up, each visited cell coloured by its failure rate, with the 50 % curve. Drawn with Qt Gui alone, so the analysis
// window, the files it saves and the command line all draw the same map. This is what it draws.
namespace delaymap {

// The map draws what the analysis measured.
using analysis::DelayAnalysis;
using analysis::TallyCell;
using analysis::TallyTable;

// What a calibration settled, drawn over its probes.
struct CalibrationMarks {
  struct Setting {
    double offUs = 0;
    double mainUs = 0;  // S(off) when certified, else the last main delay tried
    bool certified = false;
  };
  std::vector<Setting> settings;
  std::optional<double> recommendedUs;  // S(0) + guard, once it verified
  double target = 0;                    // the failure rate bounded
};

// What the map shows of one completed run.
struct DelayMapData {
  TallyTable tally;
  // The 50 % curve over both delays (knee model, stretched probes left out).
  analysis::KneeFit curve;
  // Where a staircase started; a calibration has no start.
  bool hasStart = true;
  int32_t startMainTenths = 0;
  int32_t startOffTenths = 0;
  int64_t probes = 0;          // all probes of the tally
  int64_t stretched = 0;       // those with a wait that ended late
  int64_t stretchedFails = 0;  // and of those, the ones that failed
  int64_t cells = 0;           // visited cells
  QString board;               // the board as the device list names it
  QString finished;            // when the run ended, as date-time text
  std::optional<CalibrationMarks> calibration;

  // The run's tally (a copy) with its fits and sums.
  static DelayMapData fromRun(const DelayAnalysis& run, QString board, QString finished);
  static DelayMapData fromTally(TallyTable tally, int32_t startMainTenths, int32_t startOffTenths, QString board,
                                QString finished);
  // A calibration's probes (its located probes and confirmation runs), its
  // curve and what it certified and recommended.
  static DelayMapData fromCalibration(const analysis::CalibrationResult& result, QString board, QString finished);
};

}  // namespace delaymap
