/*
 * Gathers what the map draws from a run's tally or a calibration. The tally is filled first and
 * summed afterwards, since the totals come from walking its visited cells; a calibration then
 * completes them with the stretched probes its result counts separately.
 */
#include "map/MapData.h"

#include <cmath>

namespace delaymap {

namespace {

void addSums(DelayMapData& data) {
  data.tally.forEachVisited([&](int32_t, int32_t, const TallyCell& cell) {
    data.probes += cell.Total;
    data.stretched += cell.Stretched;
    data.stretchedFails += cell.StretchedFails;
    data.cells += 1;
  });
}

// Rounds rather than truncates, so a product just under 122 still lands in cell 122.
int32_t tenths(double us) { return static_cast<int32_t>(std::lround(us * 10)); }

}  // namespace

DelayMapData DelayMapData::fromRun(const DelayAnalysis& run, QString board, QString finished) {
  return fromTally(run.tally(), run.startMainTenths(), run.startOffTenths(), std::move(board), std::move(finished));
}

DelayMapData DelayMapData::fromTally(TallyTable tally, int32_t startMainTenths, int32_t startOffTenths, QString board,
                                     QString finished) {
  DelayMapData data;
  data.tally = std::move(tally);
  // The fit reads the member because the parameter has been moved from.
  data.curve = analysis::fitKnee(analysis::cellsFromTally(data.tally).cells);
  data.startMainTenths = startMainTenths;
  data.startOffTenths = startOffTenths;
  data.board = std::move(board);
  data.finished = std::move(finished);
  addSums(data);
  return data;
}

DelayMapData DelayMapData::fromCalibration(const analysis::CalibrationResult& result, QString board, QString finished) {
  DelayMapData data;
  for (const analysis::Cell& c : result.cells) {
    TallyCell& cell = data.tally.cell(tenths(c.mainUs), tenths(c.offUs));
    // Adding keeps the counts of cells that round to the same tenth: 12.16 and 12.24 both land on
    // 122.
    cell.Fails += static_cast<int32_t>(c.fails);
    cell.Total += static_cast<int32_t>(c.total);
  }
  data.curve = result.curve;
  data.hasStart = false;
  data.board = std::move(board);
  data.finished = std::move(finished);
  addSums(data);
  // The calibration's stretched probes are not in its cells: counted apart.
  data.probes += result.stretched.probes;
  // Assigned, not added, unlike the total: 300 probes in cells and 12 stretched give 312 probes,
  // 12 of them stretched.
  data.stretched = result.stretched.probes;
  data.stretchedFails = result.stretched.fails;
  CalibrationMarks marks;
  for (const analysis::CertifiedSetting& s : result.certified)
    marks.settings.push_back({s.offUs, s.mainUs, s.certified()});
  marks.recommendedUs = result.recommendedUs;
  marks.target = result.target;
  data.calibration = std::move(marks);
  return data;
}

}  // namespace delaymap
