#include "map/MapLayout.h"

#include <QFontMetricsF>
#include <algorithm>
#include <cmath>

namespace delaymap {

namespace {

// The smallest box of main and off tenths holding every cell included.
struct Box {
  int32_t lowMain = 0, highMain = 0, lowOff = 0, highOff = 0;
  bool empty = true;

  void include(int32_t m, int32_t o) {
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
    if (cell.Total >= 2) e.dense.include(m, o);
  });
  if (e.dense.empty) e.dense = e.all;
  return e;
}

constexpr int32_t LogOffFromTenths = 100;

}  // namespace

const QStringList& legendTexts() {
  static const QStringList texts{
      QStringLiteral("Failure rate"),    QStringLiteral("visited once"),
      QStringLiteral("stretched > 5 %"), QStringLiteral("50 % fit per off delay"),
      QStringLiteral("pooled 50 % fit"), QStringLiteral("pooled fit below 0.1 %"),
      QStringLiteral("not visited"),     QStringLiteral("squeezed stretch"),
  };
  return texts;
}

DelayMapLayout::DelayMapLayout(const DelayMapData& data, QSizeF size, const QFont& font)
    : data_(&data), mainAxis_(0, 0, 0, 0, 0, 1, 0), offAxis_(0, 0, 0, 0, 0, 1, 0) {
  const QFontMetricsF metrics(font);
  line_ = metrics.height();
  const double pad = std::round(line_ * 0.8);
  title_ = QRectF(pad, pad * 0.6, size.width() - 2 * pad, 2 * line_);

  double legendText = metrics.horizontalAdvance(QStringLiteral("100 %"));
  for (const QString& t : legendTexts()) legendText = std::max(legendText, metrics.horizontalAdvance(t));
  const double legendWidth = std::ceil(2.5 * line_ + legendText);

  const double plotTop = std::round(title_.bottom() + pad);
  const double plotBottom = std::round(size.height() - pad - 2.4 * line_);
  legend_ = QRectF(size.width() - pad - legendWidth, plotTop, legendWidth, std::max(0.0, plotBottom - plotTop));

  const Extents e = extentsOf(data.tally);
  const double gap = std::round(line_ * 0.6);
  // The off delay may wander to tens of microseconds while the boundary bends
  // below two: past a range of LogOffFromTenths the axis turns logarithmic.
  const MapAxis::Scale offScale =
      e.all.highOff - e.all.lowOff > LogOffFromTenths ? MapAxis::Scale::Logarithmic : MapAxis::Scale::Linear;
  offAxis_ = MapAxis(e.all.lowOff, e.all.highOff, e.dense.lowOff, e.dense.highOff, plotBottom, plotTop, gap, offScale);
  double labelWidth = 0;
  for (const Tick& t : axisTicks(offAxis_, 2.5 * line_, [&](const QString&) { return line_; })) {
    labelWidth = std::max(labelWidth, metrics.horizontalAdvance(t.label));
  }
  const double plotLeft = std::round(pad + 1.5 * line_ + labelWidth + 0.4 * line_);
  const double plotRight = std::round(legend_.left() - 1.5 * pad);
  mainAxis_ = MapAxis(e.all.lowMain, e.all.highMain, e.dense.lowMain, e.dense.highMain, plotLeft,
                      std::max(plotLeft + 1, plotRight), gap);
  plot_ = QRectF(QPointF(plotLeft, plotTop), QPointF(std::max(plotLeft + 1, plotRight), plotBottom));
}

QRectF DelayMapLayout::cellArea(int32_t mainTenths, int32_t offTenths) const {
  const auto [left, right] = mainAxis_.cellSpan(mainTenths);
  const auto [top, bottom] = offAxis_.cellSpan(offTenths);
  return QRectF(QPointF(left, top), QPointF(right, bottom));
}

QRectF DelayMapLayout::cellRect(int32_t mainTenths, int32_t offTenths) const {
  const QRectF area = cellArea(mainTenths, offTenths);
  if (data_->tally.at(mainTenths, offTenths).Total != 1) return area;
  // A single probe says little: its cell shrinks to the middle half.
  const double w = std::max(1.0, std::round(area.width() / 2));
  const double h = std::max(1.0, std::round(area.height() / 2));
  const double x = area.left() + std::floor((area.width() - w) / 2);
  const double y = area.top() + std::floor((area.height() - h) / 2);
  return QRectF(x, y, w, h);
}

std::optional<std::pair<int32_t, int32_t>> DelayMapLayout::cellAt(QPointF point) const {
  const std::optional<int32_t> main = mainAxis_.tenthsAt(point.x());
  const std::optional<int32_t> off = offAxis_.tenthsAt(point.y());
  if (!main || !off || *main < 0 || *off < 0) return std::nullopt;
  if (data_->tally.at(*main, *off).Total == 0) return std::nullopt;
  return std::make_pair(*main, *off);
}

QString DelayMapLayout::toolTipAt(QPointF point) const {
  const auto cell = cellAt(point);
  if (!cell) return {};
  return analysis::rowHeading(cell->first).trimmed() + u'\n' +
         cellLine(cell->second, data_->tally.at(cell->first, cell->second));
}

}  // namespace delaymap
