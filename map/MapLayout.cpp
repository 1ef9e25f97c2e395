/*
 * Works out where the parts of a map go on a canvas and answers which cell lies under a point. The
 * DelayMapLayout constructor does the work in a fixed order: text heights set the title, the
 * legend and the plot's top and bottom, the off axis comes next, its label widths set the plot's
 * left edge, and then the main axis can be built and the cells placed. High off delays may be
 * merged into bands stacked above the off axis, so lookups by off delay test offCap_ before they
 * use that axis. Cells are keyed in tenths of a microsecond: 122 is 12.2 µs.
 */
#include "map/MapLayout.h"

#include <QFontMetricsF>
#include <algorithm>
#include <cmath>
#include <map>

namespace delaymap {

namespace {

// The smallest box of main and off tenths holding every cell included.
struct Box {
  int32_t lowMain = 0, highMain = 0, lowOff = 0, highOff = 0;
  bool empty = true;

  void include(int32_t m, int32_t o) {
    // The first cell sets both ends; growing from the initial zeros would stretch the box down to
    // delay 0.
    if (empty) {
      lowMain = highMain = m;
      lowOff = highOff = o;
      empty = false;
    }
    lowMain = std::min(lowMain, m);
    highMain = std::max(highMain, m);
    lowOff = std::min(lowOff, o);
    highOff = std::max(highOff, o);
  }
};

// All visited cells, and those visited more than once (all of them when no
// cell was).
struct Extents {
  Box all, dense;
};

Extents extentsOf(const TallyTable& tally) {
  Extents e;
  tally.forEachVisited([&](int32_t m, int32_t o, const TallyCell& cell) {
    e.all.include(m, o);
    // Total counts stretched probes too, so a cell can be dense here and still be drawn hollow.
    if (cell.Total >= 2) e.dense.include(m, o);
  });
  if (e.dense.empty) e.dense = e.all;
  return e;
}

constexpr int32_t LogOffFromTenths = 100;
// Rows are drawn one by one up to this far above the knee's upper bound,
// rounded up to the next half microsecond; rows above it go into bands.
constexpr double RowsAboveKneeUs = 0.5;
// A band's height in text lines, and the most of the plot the bands take.
constexpr double BandLines = 1.8;
constexpr double MostForBands = 0.4;

// The off delay (tenths) above which rows are banded, when the curve has a
// knee and rows lie both below and above that delay.
std::optional<int32_t> bandCap(const DelayMapData& data, const Box& all) {
  if (!data.curve.curveFitted() || !std::isfinite(data.curve.kneeUs.high)) return std::nullopt;
  // Half-microsecond steps: a knee bound of 2.3 gives 2.8, rounded up to 3.0 µs, so cap is 30. The
  // minimum of 0.5 keeps cap positive, which the doubling in bandRanges needs.
  const double capUs = std::max(0.5, std::ceil((data.curve.kneeUs.high + RowsAboveKneeUs) * 2) / 2);
  const auto cap = static_cast<int32_t>(std::lround(capUs * 10));
  if (all.lowOff > cap || all.highOff <= cap) return std::nullopt;
  return cap;
}

// The bands above cap holding a visited off delay: (cap, 2·cap], then each
// twice the one before.
std::vector<std::pair<int32_t, int32_t>> bandRanges(const TallyTable& tally, int32_t cap) {
  std::vector<std::pair<int32_t, int32_t>> all;
  // With cap 30 the candidates are 31–60, 61–120, 121–240 and so on until one reaches the highest
  // visited off delay. The limit on low keeps the next doubling of high within int32_t.
  for (int32_t low = cap + 1, high = 2 * cap; low <= INT32_MAX / 4; low = high + 1, high *= 2) {
    all.emplace_back(low, high);
    bool beyond = true;
    tally.forEachVisited([&](int32_t, int32_t o, const TallyCell&) { beyond = beyond && o <= high; });
    if (beyond) break;
  }
  std::vector<bool> used(all.size(), false);
  tally.forEachVisited([&](int32_t, int32_t o, const TallyCell&) {
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (o >= all[i].first && o <= all[i].second) used[i] = true;
    }
  });
  // Candidates without a visited cell are dropped and take no height: visits at 45 and 200 alone
  // keep 31–60 and 121–240.
  std::vector<std::pair<int32_t, int32_t>> ranges;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (used[i]) ranges.push_back(all[i]);
  }
  return ranges;
}

}  // namespace

const QStringList& legendTexts() {
  // renderDelayMap picks these by index, so a text added or moved here shifts the swatch each
  // later one belongs to.
  static const QStringList texts{
      QStringLiteral("Failure rate"),
      QStringLiteral("probes in the cell"),
      QStringLiteral("one probe, passed"),
      QStringLiteral("one probe, failed"),
      QStringLiteral("stretched > 5 %"),
      QStringLiteral("50 % curve, 95 % band"),
      QStringLiteral("certified S(off)"),
      QStringLiteral("recommended delay"),
      QStringLiteral("start"),
      QStringLiteral("not visited"),
      QStringLiteral("squeezed, not drawn"),
  };
  return texts;
}

QRectF middleHalf(const QRectF& area) {
  // A width of 9 gives 5 pixels starting 2 from the left, and the minimum of 1 keeps a rectangle
  // even in a very thin cell.
  const double w = std::max(1.0, std::round(area.width() / 2));
  const double h = std::max(1.0, std::round(area.height() / 2));
  const double x = area.left() + std::floor((area.width() - w) / 2);
  const double y = area.top() + std::floor((area.height() - h) / 2);
  return QRectF(x, y, w, h);
}

DelayMapLayout::DelayMapLayout(const DelayMapData& data, QSizeF size, const QFont& font)
    : data_(&data), mainAxis_(0, 0, 0, 0, 0, 1, 0), offAxis_(0, 0, 0, 0, 0, 1, 0) {
  const QFontMetricsF metrics(font);
  line_ = metrics.height();
  titleLines_ = data.calibration ? 4 : 3;
  const double pad = std::round(line_ * 0.8);
  title_ = QRectF(pad, pad * 0.6, size.width() - 2 * pad, titleLines_ * line_);

  double legendText = metrics.horizontalAdvance(QStringLiteral("100 %"));
  for (const QString& t : legendTexts()) legendText = std::max(legendText, metrics.horizontalAdvance(t));
  const double legendWidth = std::ceil(2.5 * line_ + legendText);

  const double plotTop = std::round(title_.bottom() + pad);
  const double plotBottom = std::round(size.height() - pad - 2.4 * line_);
  legend_ = QRectF(size.width() - pad - legendWidth, plotTop, legendWidth, std::max(0.0, plotBottom - plotTop));

  Extents e = extentsOf(data.tally);
  // A calibration's marks lie where the axis reads true.
  if (data.calibration) {
    const auto mark = [&](double mainUs, double offUs) {
      const auto m = static_cast<int32_t>(std::lround(mainUs * 10));
      const auto o = static_cast<int32_t>(std::lround(offUs * 10));
      e.all.include(m, o);
      e.dense.include(m, o);
    };
    for (const CalibrationMarks::Setting& s : data.calibration->settings) mark(s.mainUs, s.offUs);
    // A recommendation has no off delay of its own, so it borrows the lowest of the dense box and
    // serves to widen the main range.
    if (data.calibration->recommendedUs) mark(*data.calibration->recommendedUs, e.dense.lowOff);
  }
  const double gap = std::round(line_ * 0.6);
  offCap_ = bandCap(data, e.all);
  double labelWidth = 0;
  if (offCap_) {
    const std::vector<std::pair<int32_t, int32_t>> ranges = bandRanges(data.tally, *offCap_);
    const double height = plotBottom - plotTop;
    // With a 16-pixel line and a plot 400 high, three bands get 29 pixels each, but ten share 160
    // and get 16.
    const double bandHeight =
        std::round(std::min(BandLines * line_, MostForBands * height / static_cast<double>(ranges.size())));
    const double rowsTop = plotTop + static_cast<double>(ranges.size()) * bandHeight + gap;
    double bottom = rowsTop - gap;
    for (const auto& [low, high] : ranges) {
      // Bands stack upwards, so the front of bands_ is the lowest one with the shortest delays;
      // offPixel and the painter rely on that order.
      bands_.push_back({low, high, bottom - bandHeight, bottom});
      bottom -= bandHeight;
    }
    offAxis_ = MapAxis(e.all.lowOff, *offCap_, e.all.lowOff, *offCap_, plotBottom, rowsTop, gap);
    for (const OffBand& b : bands_) {
      labelWidth = std::max(labelWidth, metrics.horizontalAdvance(analysis::delayText(b.lowTenths) + u'\u2013' +
                                                                  analysis::delayText(b.highTenths)));
    }
  } else {
    // The off delay may wander to tens of microseconds while the boundary
    // bends below two: past a range of LogOffFromTenths the axis turns
    // logarithmic.
    const MapAxis::Scale offScale =
        e.all.highOff - e.all.lowOff > LogOffFromTenths ? MapAxis::Scale::Logarithmic : MapAxis::Scale::Linear;
    offAxis_ =
        MapAxis(e.all.lowOff, e.all.highOff, e.dense.lowOff, e.dense.highOff, plotBottom, plotTop, gap, offScale);
  }
  // The painter asks for its off ticks with the same arguments; if the two calls differed, the
  // labels could outgrow the room measured here.
  for (const Tick& t : axisTicks(offAxis_, 2.5 * line_, [&](const QString&) { return line_; })) {
    labelWidth = std::max(labelWidth, metrics.horizontalAdvance(t.label));
  }
  const double plotLeft = std::round(pad + 1.5 * line_ + labelWidth + 0.4 * line_);
  const double plotRight = std::round(legend_.left() - 1.5 * pad);
  mainAxis_ = MapAxis(e.all.lowMain, e.all.highMain, e.dense.lowMain, e.dense.highMain, plotLeft,
                      std::max(plotLeft + 1, plotRight), gap);
  plot_ = QRectF(QPointF(plotLeft, plotTop), QPointF(std::max(plotLeft + 1, plotRight), plotBottom));

  // Cells of a band are summed before a DisplayCell is made of them, so filled() judges the sum:
  // two rows with one counted probe each make a cell with a rate.
  std::map<std::pair<int32_t, std::size_t>, TallyCell> banded;  // (main, band)
  // cellArea reads both axes and bands_, so cells can be placed just now, after all three are set.
  data.tally.forEachVisited([&](int32_t m, int32_t o, const TallyCell& cell) {
    if (!offCap_ || o <= *offCap_) {
      cells_.push_back({m, o, o, cell, cellArea(m, o), !mainAxis_.readable(m)});
      return;
    }
    for (std::size_t i = 0; i < bands_.size(); ++i) {
      if (o < bands_[i].lowTenths || o > bands_[i].highTenths) continue;
      TallyCell& sum = banded[{m, i}];
      sum.Fails += cell.Fails;
      sum.Total += cell.Total;
      sum.Stretched += cell.Stretched;
      sum.StretchedFails += cell.StretchedFails;
    }
  });
  for (const auto& [key, counts] : banded) {
    const OffBand& band = bands_[key.second];
    cells_.push_back({key.first, band.lowTenths, band.highTenths, counts, cellArea(key.first, band.lowTenths),
                      !mainAxis_.readable(key.first)});
  }
}

double DelayMapLayout::offPixel(double offTenths) const {
  if (!offCap_ || offTenths <= *offCap_ + 0.5) return offAxis_.pixel(offTenths);
  const OffBand* nearest = &bands_.front();
  for (const OffBand& b : bands_) {
    // Bands run upwards in delay, so the last match wins. A delay in a dropped range goes to the
    // band below it: 80 lands in 31–60 when 61–120 was empty.
    if (offTenths >= b.lowTenths - 0.5) nearest = &b;
  }
  return (nearest->top + nearest->bottom) / 2;
}

bool DelayMapLayout::offReadable(double offTenths) const {
  if (offCap_ && offTenths > *offCap_ + 0.5) return false;
  return offAxis_.readable(offTenths);
}

QRectF DelayMapLayout::cellArea(int32_t mainTenths, int32_t offTenths) const {
  const auto [left, right] = mainAxis_.cellSpan(mainTenths);
  if (offCap_ && offTenths > *offCap_) {
    for (const OffBand& b : bands_) {
      if (offTenths >= b.lowTenths && offTenths <= b.highTenths)
        return QRectF(QPointF(left, b.top), QPointF(right, b.bottom));
    }
  }
  const auto [top, bottom] = offAxis_.cellSpan(offTenths);
  return QRectF(QPointF(left, top), QPointF(right, bottom));
}

QRectF DelayMapLayout::cellRect(int32_t mainTenths, int32_t offTenths) const {
  const QRectF area = cellArea(mainTenths, offTenths);
  for (const DisplayCell& c : cells_) {
    if (c.mainTenths == mainTenths && offTenths >= c.offLowTenths && offTenths <= c.offHighTenths) {
      return c.filled() ? area : middleHalf(area);
    }
  }
  return area;
}

const DisplayCell* DelayMapLayout::cellAt(QPointF point) const {
  for (const DisplayCell& c : cells_) {
    // Edges count as inside for QRectF, so on a border shared by two cells the earlier one in the
    // list is returned. The pointer is good as long as this layout lives.
    if (!c.squeezed && c.area.contains(point)) return &c;
  }
  return nullptr;
}

QString DelayMapLayout::toolTipAt(QPointF point) const {
  const DisplayCell* cell = cellAt(point);
  if (cell == nullptr) return {};
  const QString heading = analysis::rowHeading(cell->mainTenths).trimmed() + u'\n';
  if (!cell->banded()) return heading + cellLine(cell->offLowTenths, cell->counts);
  // cellLine starts with the off delay it is given, so the low end and a dash in front of it make
  // a range.
  return heading + analysis::delayText(cell->offLowTenths) + u'\u2013' + cellLine(cell->offHighTenths, cell->counts);
}

}  // namespace delaymap
