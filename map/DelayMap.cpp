/*
 * Draws the tally of a delay run as a grid of main delay against off delay, coloured by failure
 * rate, with the fitted boundary, ticks and a legend. DelayMapLayout derives the axes and areas
 * from the data, a size and a font, and renderDelayMap paints from such a layout. MapAxis maps
 * delays to pixels and back, so the drawing and the tool tip share one geometry. PNG and SVG
 * export run the same painting, while CSV takes the tally alone. Delays count in tenths of a
 * microsecond, and cell n covers n - 0.5 to n + 0.5.
 */
#include "map/DelayMap.h"

#include <QBuffer>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QSvgGenerator>
#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <span>
#include <tuple>

#include "analysis/TallyCsv.h"
#include "platform/Files.h"
#include "platform/TextForms.h"
#include "platform/UserError.h"

namespace delaymap {

// --- The run's data ------------------------------------------------------------

DelayMapData DelayMapData::fromRun(const DelayAnalysis& run, QString board, QString finished) {
  return fromTally(run.tally(), run.startMainTenths(), run.startOffTenths(), std::move(board), std::move(finished));
}

DelayMapData DelayMapData::fromTally(TallyTable tally, int32_t startMainTenths, int32_t startOffTenths, QString board,
                                     QString finished) {
  DelayMapData data;
  data.tally = std::move(tally);
  // Fitted from the member, since the parameter has been moved from by now.
  data.fits = fitBoundary(data.tally);
  data.startMainTenths = startMainTenths;
  data.startOffTenths = startOffTenths;
  data.board = std::move(board);
  data.finished = std::move(finished);
  // The totals are summed once here, so the title and the fit line need not walk the tally on
  // every repaint.
  data.tally.forEachVisited([&](int32_t, int32_t, const TallyCell& cell) {
    data.probes += cell.Total;
    data.stretched += cell.Stretched;
    data.cells += 1;
  });
  return data;
}

// --- Colours -------------------------------------------------------------------

namespace {

// Anchors of the scale at equal steps of the rate, each lighter than the one
// before.
constexpr std::array<QRgb, 10> ScaleAnchors = {0x440154, 0x482878, 0x3E4A89, 0x31688E, 0x26828E,
                                               0x1F9E89, 0x35B779, 0x6DCD59, 0xB4DE2C, 0xFDE725};

const QColor Background(Qt::white);
const QColor FrameColour(0x80, 0x80, 0x80);
const QColor TextColour(0x20, 0x20, 0x20);
const QColor BreakColour(0xEC, 0xEC, 0xEC);
const QColor BoundaryColour(0xD6, 0x27, 0x28);  // red: a hue the scale never takes

}  // namespace

QColor failureColour(double rate) {
  // NaN becomes 0 first: std::clamp would let it through, and converting it to an index is
  // undefined. A rate of 0.5 gives t = 4.5, so i = 4 and f = 0.5, and the mix of 0x26828E and
  // 0x1F9E89 is (35, 144, 140).
  const double t = std::clamp(std::isnan(rate) ? 0.0 : rate, 0.0, 1.0) * (ScaleAnchors.size() - 1);
  // Stops at the last but one anchor so that i + 1 exists: a rate of 1 gives t = 9, i = 8 and f =
  // 1, which is the last anchor itself.
  const auto i = std::min(static_cast<std::size_t>(t), ScaleAnchors.size() - 2);
  const double f = t - static_cast<double>(i);
  const QColor a(ScaleAnchors[i]);
  const QColor b(ScaleAnchors[i + 1]);
  const auto mix = [f](int x, int y) { return static_cast<int>(std::lround(x + (y - x) * f)); };
  return QColor(mix(a.red(), b.red()), mix(a.green(), b.green()), mix(a.blue(), b.blue()));
}

bool markedStretched(const TallyCell& cell) {
  return cell.Total > 0 && static_cast<double>(cell.Stretched) > StretchedMarkShare * cell.Total;
}

// --- Texts ---------------------------------------------------------------------

QString mapTitle(const DelayMapData& data) {
  // One arg call fills all five places in a single pass, so a "%1" inside the board's text is not
  // taken for a place marker.
  return QStringLiteral("Delay map: %1, %2, start %3/%4 \u00B5s, %5 probes")
      .arg(data.board, data.finished, analysis::delayText(data.startMainTenths),
           analysis::delayText(data.startOffTenths), platform::decimalText(data.probes));
}

QString mapFitLine(const DelayMapData& data) {
  return QStringLiteral("Pooled fit: ") + fitSummaryText(data.fits.pooled) + QStringLiteral("; stretched probes: ") +
         platform::decimalText(data.stretched);
}

// --- The axes ------------------------------------------------------------------

namespace {

// Even a map of one cell spans a microsecond, so its ticks mean something.
constexpr int32_t MinSpanTenths = 10;
// The share of the axis a squeezed stretch takes.
constexpr double SqueezedShare = 0.18;

}  // namespace

// Splits the axis into one to three segments, ordered from low to high delay: the dense stretch,
// and on either side a squeezed one if that side is long enough to crowd it. scale_ is set before
// the body runs because warp reads it.
MapAxis::MapAxis(int32_t lowest, int32_t highest, int32_t denseLowest, int32_t denseHighest, double fromPixel,
                 double toPixel, double gap, Scale scale)
    : scale_(scale) {
  // Half a tenth is added on each side so that the outermost cells lie wholly on the axis.
  double first = lowest - 0.5;
  double last = highest + 0.5;
  double denseFirst = denseLowest - 0.5;
  double denseLast = denseHighest + 0.5;
  // Widen a narrow dense stretch (and with it the axis) to the least span,
  // never below zero.
  if (denseLast - denseFirst < MinSpanTenths) {
    const double centre = (denseFirst + denseLast) / 2;
    // The floor plus a half keeps the edge between two cells. A single cell at 20 is centred on 20
    // and widens to 15.5..25.5; one at 0 would start at -4.5, is held at -0.5 and ends at 9.5.
    denseFirst = std::max(-0.5, std::floor(centre - MinSpanTenths / 2.0) + 0.5);
    denseLast = denseFirst + MinSpanTenths;
    first = std::min(first, denseFirst);
    last = std::max(last, denseLast);
  }
  // A side is squeezed only when it would take more room than the dense stretch itself, measured
  // in warped units so that the test also suits a logarithmic axis. With dense cells 10 to 30 (21
  // long) in a linear run from 0 to 200, the lower side is 10 long and stays, while the upper is
  // 170 long and is squeezed.
  const double dense = warp(denseLast) - warp(denseFirst);
  const bool squeezeLow = warp(denseFirst) - warp(first) > dense;
  const bool squeezeHigh = warp(last) - warp(denseLast) > dense;
  // A side that is not squeezed joins the middle segment, which in that example then runs from
  // -0.5 to 30.5.
  if (!squeezeLow) denseFirst = first;
  if (!squeezeHigh) denseLast = last;

  // The off axis runs from the plot's bottom to its top, so its pixels fall as the delay grows;
  // lengths stay positive and the direction carries the sign.
  const double direction = toPixel >= fromPixel ? 1.0 : -1.0;
  const double breaks = (squeezeLow ? 1 : 0) + (squeezeHigh ? 1 : 0);
  const double room = std::max(0.0, std::abs(toPixel - fromPixel) - breaks * gap);
  // Over 500 pixels with one break and a gap of 10, the room is 490: the squeezed stretch gets
  // 88.2 and the middle one 401.8, which with the gap fill the axis exactly.
  const double squeezed = room * SqueezedShare;
  double at = fromPixel;
  const auto add = [&](double a, double b, double length, bool squeeze) {
    segments_.push_back({a, b, at, at + direction * length, squeeze});
    at += direction * (length + gap);
  };
  if (squeezeLow) add(first, denseFirst, squeezed, true);
  add(denseFirst, denseLast, room - breaks * squeezed, false);
  if (squeezeHigh) add(denseLast, last, squeezed, true);
}

// One microsecond, the delay where the logarithmic axis turns from even to
// ever closer.
constexpr double LogKneeTenths = 10;

double MapAxis::warp(double tenths) const {
  // The logarithmic position is ln(1 + tenths / 10): 0 maps to 0, 10 to 0.69, 100 to 2.40 and 1000
  // to 4.62. The lower limit of -9.5 keeps the logarithm's argument above zero, so the result
  // stays finite.
  return scale_ == Scale::Linear ? tenths : std::log1p(std::max(tenths, 0.5 - LogKneeTenths) / LogKneeTenths);
}

double MapAxis::unwarp(double position) const {
  // The exact inverse of warp above its lower limit; tenthsAt depends on the two matching, so a
  // change to one needs the same change to the other.
  return scale_ == Scale::Linear ? position : std::expm1(position) * LogKneeTenths;
}

// Interpolates within the segment holding the delay, in warped units. A delay beyond the axis is
// pinned to the nearest end instead of being extrapolated, so a caller that wants such points left
// out has to test the range itself.
double MapAxis::pixel(double tenths) const {
  const Segment* nearest = &segments_.front();
  double nearestDistance = INFINITY;
  for (const Segment& s : segments_) {
    if (tenths >= s.firstTenths && tenths <= s.lastTenths) {
      const double share = (warp(tenths) - warp(s.firstTenths)) / (warp(s.lastTenths) - warp(s.firstTenths));
      return s.fromPixel + share * (s.toPixel - s.fromPixel);
    }
    const double distance = std::min(std::abs(tenths - s.firstTenths), std::abs(tenths - s.lastTenths));
    if (distance < nearestDistance) {
      nearestDistance = distance;
      nearest = &s;
    }
  }
  return tenths < nearest->firstTenths ? nearest->fromPixel : nearest->toPixel;
}

// Gives the cell under a pixel, or nothing in the gap of a break and beyond the axis.
std::optional<int32_t> MapAxis::tenthsAt(double pixel) const {
  for (const Segment& s : segments_) {
    const double lo = std::min(s.fromPixel, s.toPixel);
    const double hi = std::max(s.fromPixel, s.toPixel);
    // A segment without length, as when the gaps use up the whole axis, is passed over; the share
    // below would divide by zero.
    if (pixel < lo || pixel > hi || hi == lo) continue;
    const double share = (pixel - s.fromPixel) / (s.toPixel - s.fromPixel);
    const double tenths = unwarp(warp(s.firstTenths) + share * (warp(s.lastTenths) - warp(s.firstTenths)));
    const auto cell = static_cast<int32_t>(std::floor(tenths + 0.5));
    // Rounding at a segment's outer edge can name a cell past it: at 30.5 the line above gives 31,
    // and the clamp brings it back to 30, the last cell of a segment ending at 30.5.
    return std::clamp(cell, static_cast<int32_t>(std::ceil(s.firstTenths)),
                      static_cast<int32_t>(std::floor(s.lastTenths)));
  }
  return std::nullopt;
}

// Both edges are rounded to whole pixels, so neighbouring cells within a segment meet without a
// seam or an overlap as long as each is at least a pixel wide. The smaller value comes first even
// on the off axis, whose pixels run backwards.
std::pair<double, double> MapAxis::cellSpan(int32_t tenths) const {
  const double a = pixel(tenths - 0.5);
  const double b = pixel(tenths + 0.5);
  double lo = std::round(std::min(a, b));
  double hi = std::round(std::max(a, b));
  // A cell squeezed to nothing still gets one pixel, so no visited cell vanishes: edges at 100.2
  // and 100.4 both round to 100, and the cell becomes 100..101.
  if (hi - lo < 1) {
    lo = std::floor((a + b) / 2);
    hi = lo + 1;
  }
  return {lo, hi};
}

namespace {

struct Tick {
  double pixel;
  QString label;
};

// Ticks at round delays (steps of 1, 2 or 5 times a power of ten, at least a
// tenth) about `spacing` pixels apart in every segment (on a logarithmic
// axis at 0 and at 1, 2 and 5 times the powers of ten), and at the far end of
// a squeezed stretch, so the map says how far the run went; a tick whose
// label would touch the one before is left out, one at a far end never.
std::vector<Tick> axisTicks(const MapAxis& axis, double spacing, const std::function<double(const QString&)>& extent) {
  // `extent` gives a label's size along the axis: its width on the main axis, the line height on
  // the off axis. lastEnd is carried from one segment to the next, so labels on both sides of a
  // break are kept apart too.
  std::vector<Tick> ticks;
  const MapAxis::Segment& front = axis.segments().front();
  const bool upward = front.toPixel < front.fromPixel;
  double lastEnd = -INFINITY;  // along the axis, from its low end
  for (const MapAxis::Segment& s : axis.segments()) {
    std::vector<int64_t> at;
    if (axis.scale() == MapAxis::Scale::Logarithmic) {
      // 0, then 1, 2 and 5 tenths times the powers of ten; the ones that
      // crowd near zero drop out below.
      for (int64_t decade = 1; decade <= 1'000'000'000; decade *= 10) {
        for (const int64_t digit : {0, 1, 2, 5}) {
          const int64_t t = digit * decade;
          // Zero is taken in the first decade only, otherwise it would be added again for each
          // power of ten.
          if ((digit != 0 || decade == 1) && t >= s.firstTenths && t <= s.lastTenths) at.push_back(t);
        }
      }
    } else {
      const double length = std::abs(s.toPixel - s.fromPixel);
      // For 400 pixels at a spacing of 70, five ticks are wanted. Over 9.5..30.5 the raw step is
      // 21 / 5 = 4.2, which rounds up to 5, and the ticks fall at 10, 15, 20, 25 and 30.
      const double wanted = std::max(1.0, std::floor(length / spacing));
      const double raw = (s.lastTenths - s.firstTenths) / wanted;
      const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
      const double normal = raw / magnitude;
      const double round = normal <= 1 ? 1 : normal <= 2 ? 2 : normal <= 5 ? 5 : 10;
      int64_t step = std::max<int64_t>(1, std::llround(round * magnitude));
      // A short segment far out may hold no multiple of that step: take the
      // next smaller round step until it holds one.
      const auto holdsTick = [&](int64_t candidate) {
        // True when a multiple of the candidate lies in the segment. A segment 60.5..99.5 with
        // room for one tick gets step 50, which has no multiple there; step 20 has one, at 80.
        return std::floor(s.lastTenths / static_cast<double>(candidate)) >=
               std::ceil(s.firstTenths / static_cast<double>(candidate));
      };
      while (step > 1 && !holdsTick(step)) {
        const auto power = static_cast<int64_t>(std::pow(10.0, std::floor(std::log10(static_cast<double>(step)))));
        // Walks down the round steps: 50, 20, 10, 5, 2, 1. A leading 5 becomes 2, other steps are
        // halved, and the loop ends at 1 at the latest.
        step = step / power == 5 ? step * 2 / 5 : step / 2;
      }
      for (int64_t t = static_cast<int64_t>(std::ceil(s.firstTenths / static_cast<double>(step))) * step;
           t <= s.lastTenths; t += step) {
        at.push_back(t);
      }
    }
    std::optional<int64_t> farEnd;
    if (s.squeezed) {
      // Only the outer segments are squeezed, so a squeezed front segment has its far end at the
      // low delay and any other at the high one. The half tenth leads from the cell's edge back to
      // its centre.
      farEnd = &s == &axis.segments().front() ? std::llround(s.firstTenths + 0.5) : std::llround(s.lastTenths - 0.5);
      at.push_back(*farEnd);
      std::sort(at.begin(), at.end());
      // The far end may also be a round tick, and the placing below needs each delay once and in
      // rising order.
      at.erase(std::unique(at.begin(), at.end()), at.end());
    }
    const auto place = [&](int64_t t) {
      const QString label = analysis::delayText(static_cast<int32_t>(t));
      const double p = axis.pixel(static_cast<double>(t));
      const double along = upward ? -p : p;
      // On an upward axis the pixel is negated, so positions grow with the delay on both axes and
      // one comparison serves them. Each label gets 3 pixels of clearance at both ends.
      return std::make_tuple(label, p, along - extent(label) / 2 - 3, along + extent(label) / 2 + 3);
    };
    // The far end's room is reserved before the other ticks are placed. At the high end it comes
    // last, so without this a round tick just before it would already be drawn when the two
    // collide. The infinities make the test fail where there is no far end.
    const double farStart = farEnd ? std::get<2>(place(*farEnd)) : INFINITY;
    const double farStop = farEnd ? std::get<3>(place(*farEnd)) : -INFINITY;
    for (const int64_t t : at) {
      const auto [label, p, start, stop] = place(t);
      const bool isFar = farEnd && t == *farEnd;
      if (!isFar && (start < lastEnd || (stop > farStart && start < farStop))) continue;
      lastEnd = stop;
      ticks.push_back({p, label});
    }
  }
  return ticks;
}

}  // namespace

// --- The layout ----------------------------------------------------------------

namespace {

// The smallest box of main and off tenths holding every cell included.
struct Box {
  int32_t lowMain = 0, highMain = 0, lowOff = 0, highOff = 0;
  bool empty = true;

  void include(int32_t m, int32_t o) {
    // The first cell sets all four limits; starting from the zeros would stretch every box to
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
    if (cell.Total >= 2) e.dense.include(m, o);
  });
  // Without a cell probed twice nothing marks out a dense region, so the whole run counts as dense
  // and no stretch is squeezed. For an empty tally both boxes stay at zero and the axes show cells
  // 0 to 9.
  if (e.dense.empty) e.dense = e.all;
  return e;
}

// Ten microseconds; a range of exactly this much still gets the linear axis.
constexpr int32_t LogOffFromTenths = 100;

// The order is fixed by use: entry 0 heads the colour bar and the others are picked by index in
// renderDelayMap. The layout also measures them for the legend's width, so a longer text narrows
// the plot.
const QStringList& legendTexts() {
  static const QStringList texts{
      QStringLiteral("Failure rate"),    QStringLiteral("visited once"),
      QStringLiteral("stretched > 5 %"), QStringLiteral("50 % fit per off delay"),
      QStringLiteral("pooled 50 % fit"), QStringLiteral("pooled fit below 0.1 %"),
      QStringLiteral("not visited"),     QStringLiteral("squeezed stretch"),
  };
  return texts;
}

}  // namespace

// Keeps a pointer to the data, which must outlive the layout. The axes start as placeholders
// because their pixel ranges depend on text sizes worked out here, and every distance follows from
// the font's line height.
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
  // Leaves room under the plot for the ticks, their labels and the axis name.
  const double plotBottom = std::round(size.height() - pad - 2.4 * line_);
  legend_ = QRectF(size.width() - pad - legendWidth, plotTop, legendWidth, std::max(0.0, plotBottom - plotTop));

  const Extents e = extentsOf(data.tally);
  const double gap = std::round(line_ * 0.6);
  // The off delay may wander to tens of microseconds while the boundary bends
  // below two: past a range of LogOffFromTenths the axis turns logarithmic.
  const MapAxis::Scale offScale =
      e.all.highOff - e.all.lowOff > LogOffFromTenths ? MapAxis::Scale::Logarithmic : MapAxis::Scale::Linear;
  // The off axis is built first: the width of its tick labels decides where the plot's left edge,
  // and with it the main axis, begins.
  offAxis_ = MapAxis(e.all.lowOff, e.all.highOff, e.dense.lowOff, e.dense.highOff, plotBottom, plotTop, gap, offScale);
  double labelWidth = 0;
  // The spacing and the extent must be those renderDelayMap uses for this axis, or the width
  // measured here would belong to other labels.
  for (const Tick& t : axisTicks(offAxis_, 2.5 * line_, [&](const QString&) { return line_; })) {
    labelWidth = std::max(labelWidth, metrics.horizontalAdvance(t.label));
  }
  // From the left: the margin, the upright axis name, the widest label, then the tick. When the
  // legend leaves no room, the plot keeps a width of one pixel below.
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

// Tests the cell's full area, not the reduced one of cellRect, so the pointer need not hit the
// small square of a cell visited once. Cells without a probe give nothing.
std::optional<std::pair<int32_t, int32_t>> DelayMapLayout::cellAt(QPointF point) const {
  const std::optional<int32_t> main = mainAxis_.tenthsAt(point.x());
  const std::optional<int32_t> off = offAxis_.tenthsAt(point.y());
  if (!main || !off || *main < 0 || *off < 0) return std::nullopt;
  if (data_->tally.at(*main, *off).Total == 0) return std::nullopt;
  return std::make_pair(*main, *off);
}

QString DelayMapLayout::toolTipAt(QPointF point) const {
  const auto cell = cellAt(point);
  // An empty text means there is nothing to show here, which covers the gaps, the margins and
  // unvisited cells.
  if (!cell) return {};
  return analysis::rowHeading(cell->first).trimmed() + u'\n' +
         cellLine(cell->second, data_->tally.at(cell->first, cell->second));
}

// --- Drawing -------------------------------------------------------------------

namespace {

QPainterPath rectPath(const QRectF& r) {
  QPainterPath path;
  path.addRect(r);
  return path;
}

// A line with a white halo, visible over every colour of the scale.
void haloPolyline(QPainter& p, const QPolygonF& line, const QPen& pen) {
  QPen halo(Background, pen.widthF() + 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(halo);
  p.drawPolyline(line);
  p.setPen(pen);
  p.drawPolyline(line);
}

// A dot in the cell's top right corner, dark on the light end of the scale
// and light on the dark end.
void drawStretchedMark(QPainter& p, const QRectF& area, const QColor& cellColour, double largest) {
  // 22 % of the shorter side, so a 20 by 10 cell gets a radius of 2.2. `largest` must not be below
  // 0.8, since std::clamp requires ordered limits.
  const double radius = std::clamp(std::min(area.width(), area.height()) * 0.22, 0.8, largest);
  p.setPen(Qt::NoPen);
  p.setBrush(cellColour.lightnessF() > 0.45 ? QColor(Qt::black) : Background);
  p.drawEllipse(QPointF(area.right() - radius - 0.5, area.top() + radius + 0.5), radius, radius);
}

}  // namespace

// Paints from back to front: background, title, break bands, cells, marks, boundary, frame and
// ticks, then the legend. A DelayMapLayout made elsewhere from the same data, size and font has
// the same geometry, which is what lets a tool tip match the picture. The painter's state is
// restored at the end.
void renderDelayMap(QPainter& painter, const DelayMapData& data, QSizeF size, const QFont& font) {
  const DelayMapLayout layout(data, size, font);
  const double line = layout.line_;
  const QRectF plot = layout.plot();
  const QFontMetricsF metrics(font);
  painter.save();
  painter.setFont(font);
  // Off while cells are filled: their edges lie on whole pixels. It is switched on further down
  // for dots, curves and slashes.
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.setRenderHint(QPainter::TextAntialiasing, true);

  painter.setPen(Qt::NoPen);
  painter.setBrush(Background);
  painter.drawPath(rectPath(QRectF(QPointF(0, 0), size)));

  // Title: the run, then the pooled fit.
  QFont bold = font;
  bold.setBold(true);
  painter.setFont(bold);
  painter.setPen(TextColour);
  // Eliding needs the bold font's own measure; `metrics` knows the plain one, used for the second
  // line.
  const QFontMetricsF boldMetrics(bold);
  painter.drawText(QRectF(layout.title_.left(), layout.title_.top(), layout.title_.width(), line),
                   Qt::AlignLeft | Qt::AlignVCenter,
                   boldMetrics.elidedText(mapTitle(data), Qt::ElideRight, layout.title_.width()));
  painter.setFont(font);
  painter.drawText(QRectF(layout.title_.left(), layout.title_.top() + line, layout.title_.width(), line),
                   Qt::AlignLeft | Qt::AlignVCenter,
                   metrics.elidedText(mapFitLine(data), Qt::ElideRight, layout.title_.width()));

  // The breaks of squeezed axes, as pale bands across the plot.
  painter.setPen(Qt::NoPen);
  painter.setBrush(BreakColour);
  const auto& mainSegments = layout.mainAxis().segments();
  // Each band fills the gap between two neighbouring segments; an unbroken axis has one segment
  // and draws none.
  for (std::size_t i = 1; i < mainSegments.size(); ++i) {
    const double a = mainSegments[i - 1].toPixel, b = mainSegments[i].fromPixel;
    painter.drawPath(rectPath(QRectF(QPointF(std::min(a, b), plot.top()), QPointF(std::max(a, b), plot.bottom()))));
  }
  const auto& offSegments = layout.offAxis().segments();
  for (std::size_t i = 1; i < offSegments.size(); ++i) {
    const double a = offSegments[i - 1].toPixel, b = offSegments[i].fromPixel;
    painter.drawPath(rectPath(QRectF(QPointF(plot.left(), std::min(a, b)), QPointF(plot.right(), std::max(a, b)))));
  }

  // Cells: those visited once first, so where squeezed cells share pixels the
  // well-sampled ones show.
  for (const bool once : {true, false}) {
    data.tally.forEachVisited([&](int32_t m, int32_t o, const TallyCell& cell) {
      if ((cell.Total == 1) != once) return;
      // The cast comes before the division: 3 fails of 4 probes make 0.75, where integers would
      // give 0.
      painter.fillRect(layout.cellRect(m, o), failureColour(static_cast<double>(cell.Fails) / cell.Total));
    });
  }

  painter.setRenderHint(QPainter::Antialiasing, true);
  // A pass of its own after all fills, so no neighbouring cell can paint over a mark. It uses the
  // full area, so the dot of a cell visited once sits in the same corner as any other.
  data.tally.forEachVisited([&](int32_t m, int32_t o, const TallyCell& cell) {
    if (!markedStretched(cell)) return;
    drawStretchedMark(painter, layout.cellArea(m, o), failureColour(static_cast<double>(cell.Fails) / cell.Total),
                      0.25 * line);
  });

  // The fitted boundary: the 50 % point of each off-delay column, joined
  // where columns follow closely, and the pooled 50 % and 0.1 % points.
  painter.setBrush(Qt::NoBrush);
  const QPen boundaryPen(BoundaryColour, std::max(1.2, line / 10), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  QPolygonF run;
  // Far enough below any off delay that the first column starts a new run; flushing the empty run
  // then does nothing.
  int32_t lastOff = -100;
  const auto flush = [&] {
    // A polyline needs two points, so a column with no close neighbour leaves no trace.
    if (run.size() >= 2) haloPolyline(painter, run, boundaryPen);
    run.clear();
  };
  for (const analysis::ColumnFit& column : data.fits.columns) {
    if (!column.fit.fitted()) continue;
    // The fit is in microseconds and the axis in tenths.
    const double x = column.fit.fiftyUs * 10;
    const auto& first = mainSegments.front();
    const auto& last = mainSegments.back();
    // MapAxis::pixel would pin such a point to the plot's edge and bend the line there, so it is
    // left out.
    if (x < first.firstTenths || x > last.lastTenths) continue;
    // Columns up to 3 tenths apart are joined: 12 and 15 are, 12 and 16 are not. A column skipped
    // above leaves lastOff alone, so the line may run across it. This relies on the columns coming
    // in rising off delay.
    if (column.offTenths - lastOff > 3) flush();
    run << QPointF(layout.mainAxis().pixel(x), layout.offAxis().pixel(column.offTenths));
    lastOff = column.offTenths;
  }
  flush();
  const auto verticalAt = [&](double us, Qt::PenStyle style) {
    // Unlike the boundary's points these are not tested for range: a pooled value beyond the axis
    // is drawn at the plot's edge.
    const double x = layout.mainAxis().pixel(us * 10);
    QPen pen(TextColour, 1.2, style);
    haloPolyline(painter, QPolygonF{QPointF(x, plot.top()), QPointF(x, plot.bottom())}, pen);
  };
  if (data.fits.pooled.fitted()) {
    verticalAt(data.fits.pooled.fiftyUs, Qt::DashLine);
    verticalAt(data.fits.pooled.marginUs, Qt::DotLine);
  }

  // Frame, ticks and labels.
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.setPen(QPen(FrameColour, 1));
  painter.setBrush(Qt::NoBrush);
  // Moved out by half a pixel so that the one-pixel pen runs around the cells instead of over the
  // outermost ones.
  painter.drawPath(rectPath(plot.adjusted(-0.5, -0.5, 0.5, 0.5)));
  const double tick = std::round(0.35 * line);
  painter.setPen(TextColour);
  const auto width = [&](const QString& s) { return metrics.horizontalAdvance(s); };
  for (const Tick& t : axisTicks(layout.mainAxis(), 5 * line, width)) {
    painter.drawLine(QPointF(t.pixel, plot.bottom() + 1), QPointF(t.pixel, plot.bottom() + tick));
    // The box is far wider than any label and centred on the tick; only its centre matters.
    painter.drawText(QRectF(t.pixel - 50 * line, plot.bottom() + tick, 100 * line, line),
                     Qt::AlignHCenter | Qt::AlignTop, t.label);
  }
  for (const Tick& t : axisTicks(layout.offAxis(), 2.5 * line, [&](const QString&) { return line; })) {
    painter.drawLine(QPointF(plot.left() - tick, t.pixel), QPointF(plot.left() - 1, t.pixel));
    painter.drawText(QRectF(0, t.pixel - line / 2, plot.left() - tick - 0.3 * line, line),
                     Qt::AlignRight | Qt::AlignVCenter, t.label);
  }
  // Break marks: two slashes on the axis where a stretch is squeezed.
  painter.setRenderHint(QPainter::Antialiasing, true);
  for (std::size_t i = 1; i < mainSegments.size(); ++i) {
    const double c = (mainSegments[i - 1].toPixel + mainSegments[i].fromPixel) / 2;
    for (const double dx : {-2.5, 2.5})
      painter.drawLine(QPointF(c + dx - 3, plot.bottom() + 5), QPointF(c + dx + 3, plot.bottom() - 5));
  }
  for (std::size_t i = 1; i < offSegments.size(); ++i) {
    const double c = (offSegments[i - 1].toPixel + offSegments[i].fromPixel) / 2;
    for (const double dy : {-2.5, 2.5})
      painter.drawLine(QPointF(plot.left() - 5, c + dy + 3), QPointF(plot.left() + 5, c + dy - 3));
  }
  painter.drawText(QRectF(plot.left(), plot.bottom() + tick + line * 1.1, plot.width(), line),
                   Qt::AlignHCenter | Qt::AlignTop, QStringLiteral("Main delay (\u00B5s)"));
  painter.save();
  // After the turn x runs up the picture and y to the right, so a box from minus half the plot's
  // height centres the name along the plot.
  painter.translate(layout.title_.left(), plot.center().y());
  painter.rotate(-90);
  painter.drawText(QRectF(-plot.height() / 2, 0, plot.height(), line), Qt::AlignHCenter | Qt::AlignTop,
                   layout.offAxis().scale() == MapAxis::Scale::Logarithmic
                       ? QStringLiteral("Off delay (\u00B5s, logarithmic)")
                       : QStringLiteral("Off delay (\u00B5s)"));
  painter.restore();

  // Legend: the colour scale, then what the marks mean.
  const QRectF legend = layout.legend_;
  double y = legend.top();
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.drawText(QRectF(legend.left(), y, legend.width(), line), Qt::AlignLeft | Qt::AlignVCenter, legendTexts()[0]);
  y += line * 1.4;
  // Nine lines at most, two at least, and otherwise 45 % of the legend: with a line of 16, a
  // legend of 400 gives 144 and one of 200 gives 90.
  const double barHeight = std::max(2 * line, std::min(9 * line, legend.height() * 0.45));
  const QRectF bar(legend.left(), y, line, barHeight);
  QLinearGradient gradient(bar.bottomLeft(), bar.topLeft());
  // The gradient blends evenly between its stops, so 21 stops are taken from failureColour to
  // follow the anchors closely.
  for (int i = 0; i <= 20; ++i) gradient.setColorAt(i / 20.0, failureColour(i / 20.0));
  painter.setPen(QPen(FrameColour, 1));
  painter.setBrush(gradient);
  painter.drawPath(rectPath(bar));
  painter.setPen(TextColour);
  for (int percent = 0; percent <= 100; percent += 25) {
    const double ty = bar.bottom() - percent / 100.0 * bar.height();
    painter.drawLine(QPointF(bar.right(), ty), QPointF(bar.right() + 0.3 * line, ty));
    painter.drawText(QRectF(bar.right() + 0.5 * line, ty - line / 2, legend.width(), line),
                     Qt::AlignLeft | Qt::AlignVCenter, platform::decimalText(percent) + QStringLiteral(" %"));
  }
  y = bar.bottom() + line * 1.2;
  const double row = line * 1.5;
  const double swatch = line;
  // Draws one legend row, `text` being its index in legendTexts. Saving the state around `draw`
  // lets each sample change pen, brush and antialiasing freely.
  const auto item = [&](int text, const std::function<void(const QRectF&)>& draw) {
    // Once a row would start below the legend's bottom it is dropped; y then stays put, so the
    // rows after it are dropped too.
    if (y + line > legend.bottom() + line) return;
    const QRectF box(legend.left(), y, swatch, swatch);
    painter.save();
    draw(box);
    painter.restore();
    painter.setPen(TextColour);
    painter.drawText(QRectF(legend.left() + swatch + 0.6 * line, y - (line - swatch) / 2, legend.width(), line),
                     Qt::AlignLeft | Qt::AlignVCenter, legendTexts()[text]);
    y += row;
  };
  const auto framed = [&](const QRectF& box) {
    painter.setPen(QPen(FrameColour, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(rectPath(box.adjusted(0.5, 0.5, -0.5, -0.5)));
  };
  // Repeats the half-size square that cellRect gives a single probe; the frame shows the cell's
  // full area.
  item(1, [&](const QRectF& box) {
    framed(box);
    painter.setPen(Qt::NoPen);
    painter.setBrush(failureColour(0));
    painter.drawPath(rectPath(QRectF(box.center() - QPointF(box.width() / 4, box.height() / 4), box.size() / 2)));
  });
  item(2, [&](const QRectF& box) {
    painter.setPen(Qt::NoPen);
    // The middle of the scale has a lightness of about 0.35, so the sample's dot comes out white.
    painter.setBrush(failureColour(0.5));
    painter.drawPath(rectPath(box));
    painter.setRenderHint(QPainter::Antialiasing, true);
    drawStretchedMark(painter, box, failureColour(0.5), 0.25 * line);
  });
  item(3, [&](const QRectF& box) {
    painter.setRenderHint(QPainter::Antialiasing, true);
    haloPolyline(painter, QPolygonF{QPointF(box.left(), box.bottom()), QPointF(box.right(), box.top())}, boundaryPen);
  });
  item(4, [&](const QRectF& box) {
    painter.setPen(QPen(TextColour, 1.2, Qt::DashLine));
    painter.drawLine(QPointF(box.center().x(), box.top()), QPointF(box.center().x(), box.bottom()));
  });
  item(5, [&](const QRectF& box) {
    painter.setPen(QPen(TextColour, 1.2, Qt::DotLine));
    painter.drawLine(QPointF(box.center().x(), box.top()), QPointF(box.center().x(), box.bottom()));
  });
  item(6, framed);
  // Last in the list, so leaving it out on unbroken axes makes no hole between rows.
  if (layout.mainAxis().broken() || layout.offAxis().broken()) {
    item(7, [&](const QRectF& box) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(BreakColour);
      painter.drawPath(rectPath(box));
      painter.setPen(TextColour);
      painter.setRenderHint(QPainter::Antialiasing, true);
      for (const double dx : {-2.5, 2.5}) {
        painter.drawLine(QPointF(box.center().x() + dx - 3, box.bottom()),
                         QPointF(box.center().x() + dx + 3, box.top()));
      }
    });
  }
  painter.restore();
}

QFont mapFileFont() {
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setStyleHint(QFont::SansSerif);
  // A size in pixels, not points, keeps the file's layout independent of the device's resolution.
  font.setPixelSize(14);
  return font;
}

QByteArray delayMapPng(const DelayMapData& data, QSize size) {
  // The image starts with undefined pixels; renderDelayMap first fills the whole size with the
  // background.
  QImage image(size, QImage::Format_RGB32);
  {
    QPainter painter(&image);
    renderDelayMap(painter, data, size, mapFileFont());
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "PNG")) throw platform::UserError(QStringLiteral("Cannot encode the delay map as PNG"));
  return bytes;
}

QByteArray delayMapSvg(const DelayMapData& data, QSize size) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  // Device, size, view box and resolution are set before a painter is opened, since the generator
  // does not accept them while painting.
  QSvgGenerator generator;
  generator.setOutputDevice(&buffer);
  generator.setSize(size);
  generator.setViewBox(QRect(QPoint(0, 0), size));
  // Pixels of a 96 dpi screen, so the file opens at the size it was drawn for.
  generator.setResolution(96);
  generator.setTitle(QStringLiteral("Delay map"));
  generator.setDescription(mapTitle(data) + u'\n' + mapFitLine(data));
  {
    // The inner block ends the painter before `bytes` is returned: the generator completes the
    // document only when painting ends.
    QPainter painter(&generator);
    renderDelayMap(painter, data, size, mapFileFont());
  }
  return bytes;
}

// --- Saving --------------------------------------------------------------------

std::optional<MapFormat> mapFormatOf(const QString& path) {
  // Only the part after the last dot counts, in any case: "run.2.PNG" is a PNG.
  const QString suffix = QFileInfo(path).suffix().toLower();
  if (suffix == u"png") return MapFormat::Png;
  if (suffix == u"svg") return MapFormat::Svg;
  if (suffix == u"csv") return MapFormat::Csv;
  return std::nullopt;
}

void saveDelayMap(const QString& path, const DelayMapData& data, std::initializer_list<MapFormat> allowed) {
  const std::optional<MapFormat> format = mapFormatOf(path);
  // Checked before anything is drawn or written, so a refused name leaves no file behind.
  if (!format || std::find(allowed.begin(), allowed.end(), *format) == allowed.end()) {
    QStringList endings;
    for (const MapFormat f : allowed) {
      endings << (f == MapFormat::Png   ? QStringLiteral(".png")
                  : f == MapFormat::Svg ? QStringLiteral(".svg")
                                        : QStringLiteral(".csv"));
    }
    // Three endings read ".png, .svg or .csv"; a single one stands alone, and an empty list gives
    // an empty text instead of reading past its end.
    const QString list = endings.size() > 1 ? endings.mid(0, endings.size() - 1).join(QStringLiteral(", ")) +
                                                  QStringLiteral(" or ") + endings.back()
                                            : endings.value(0);
    throw platform::UserError(
        QStringLiteral("Cannot save the delay map as %1: the file name must end in %2").arg(path, list));
  }
  // The content is complete in memory before the file is touched, so a failed PNG encoding throws
  // without having written to the path.
  QByteArray bytes;
  switch (*format) {
    case MapFormat::Png:
      bytes = delayMapPng(data);
      break;
    case MapFormat::Svg:
      bytes = delayMapSvg(data);
      break;
    case MapFormat::Csv:
      bytes = tallyCsv(data.tally);
      break;
  }
  // The span only views `bytes`, which lives until the call returns.
  platform::saveFile(path, std::span(reinterpret_cast<const uint8_t*>(bytes.constData()), bytes.size()));
}

}  // namespace delaymap
