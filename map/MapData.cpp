#include "map/MapData.h"

namespace delaymap {

DelayMapData DelayMapData::fromRun(const DelayAnalysis& run, QString board, QString finished) {
  return fromTally(run.tally(), run.startMainTenths(), run.startOffTenths(), std::move(board), std::move(finished));
}

DelayMapData DelayMapData::fromTally(TallyTable tally, int32_t startMainTenths, int32_t startOffTenths, QString board,
                                     QString finished) {
  DelayMapData data;
  data.tally = std::move(tally);
  data.fits = fitBoundary(data.tally);
  data.startMainTenths = startMainTenths;
  data.startOffTenths = startOffTenths;
  data.board = std::move(board);
  data.finished = std::move(finished);
  data.tally.forEachVisited([&](int32_t, int32_t, const TallyCell& cell) {
    data.probes += cell.Total;
    data.stretched += cell.Stretched;
    data.cells += 1;
  });
  return data;
}

}  // namespace delaymap
