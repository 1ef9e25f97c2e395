/*
 * Paints a whole delay map with one QPainter: background, headlines, cells, curve, marks, axes and
 * legend. DelayMapLayout fixes the positions first, and the code then paints in layers, each over
 * those before it, so the order of the blocks decides what stays visible. The painter's font, pen,
 * brush and antialiasing carry over from block to block; a block that changes them without a save
 * must leave what the next one expects. The plot and the legend share the small shape helpers, so
 * a mark and its sample in the legend change together.
 */
#include "map/MapPainter.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <functional>

#include "map/Colours.h"
#include "map/MapLayout.h"
#include "map/MapTexts.h"
#include "platform/TextForms.h"

namespace delaymap {

namespace {

// Also the halo around lines and marks, the light text on dark cells and the fill of hollow
// diamonds.
const QColor Background(Qt::white);
const QColor FrameColour(0x80, 0x80, 0x80);
const QColor TextColour(0x20, 0x20, 0x20);
const QColor BreakColour(0xEC, 0xEC, 0xEC);
const QColor OnceColour(0x50, 0x50, 0x50);        // the outline of a cell probed once: no rate's colour
const QColor BoundaryColour(0xD6, 0x27, 0x28);    // red: a hue the scale never takes
const QColor BandColour(0xD6, 0x27, 0x28, 0x48);  // the curve's 95 % band, see-through
const QColor MarkColour(0x10, 0x10, 0x10);

QPainterPath rectPath(const QRectF& r) {
  QPainterPath path;
  path.addRect(r);
  return path;
}

// A line with a white halo, visible over every colour of the scale.
void haloPolyline(QPainter& p, const QPolygonF& line, const QPen& pen) {
  // The halo stays solid under a dashed pen, so the dashes lie on an unbroken white strip one
  // pixel wider on each side.
  QPen halo(Background, pen.widthF() + 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(halo);
  p.drawPolyline(line);
  p.setPen(pen);
  p.drawPolyline(line);
}

// A dot in the cell's top right corner, dark on the light end of the scale
// and light on the dark end.
void drawStretchedMark(QPainter& p, const QRectF& area, const QColor& cellColour, double largest) {
  // A 20 by 16 pixel cell gives 16 × 0.22 = 3.52. std::clamp needs largest to be at least 0.8,
  // which a quarter of the line height meets from 3.2 pixels on.
  const double radius = std::clamp(std::min(area.width(), area.height()) * 0.22, 0.8, largest);
  p.setPen(Qt::NoPen);
  p.setBrush(cellColour.lightnessF() > 0.45 ? QColor(Qt::black) : Background);
  p.drawEllipse(QPointF(area.right() - radius - 0.5, area.top() + radius + 0.5), radius, radius);
}

// A cell with one probe that counts (or none: all stretched) says little and
// must not read as a rate: an outline, crossed when that probe failed.
void drawOnceCell(QPainter& p, const QRectF& area, bool failed) {
  // Takes the full cell area and halves it here, so callers must not pass an already halved one.
  const QRectF box = middleHalf(area);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(OnceColour, 1));
  if (box.width() < 3 || box.height() < 3) {
    // Too small for an outline: a dot of its grey; the tooltip tells the outcome.
    p.drawPath(rectPath(QRectF(box.center() - QPointF(0.5, 0.5), QSizeF(1, 1))));
    return;
  }
  p.drawPath(rectPath(box.adjusted(0.5, 0.5, -0.5, -0.5)));
  if (failed) {
    QPainterPath cross;
    cross.moveTo(box.topLeft());
    cross.lineTo(box.bottomRight());
    cross.moveTo(box.topRight());
    cross.lineTo(box.bottomLeft());
    p.drawPath(cross);
  }
}

// A probe count in at most four characters: 7, 312, 1.2k, 35k, 1.1M.
QString countText(int64_t n) {
  const QLocale c = QLocale::c();
  if (n < 1000) return c.toString(static_cast<qlonglong>(n));
  if (n < 10'000) return c.toString(static_cast<double>(n) / 1e3, 'f', 1) + u'k';
  if (n < 1'000'000) return c.toString(static_cast<qlonglong>(std::llround(static_cast<double>(n) / 1e3))) + u'k';
  return c.toString(static_cast<double>(n) / 1e6, 'f', 1) + u'M';
}

void drawDiamond(QPainter& p, QPointF centre, double radius, bool filled) {
  QPainterPath diamond;
  diamond.moveTo(centre + QPointF(0, -radius));
  diamond.lineTo(centre + QPointF(radius, 0));
  diamond.lineTo(centre + QPointF(0, radius));
  diamond.lineTo(centre + QPointF(-radius, 0));
  diamond.closeSubpath();
  // The white stroke comes first and the dark one covers its middle. A hollow diamond is filled
  // with white, so the cell under it is hidden either way.
  p.setPen(QPen(Background, 2));
  p.setBrush(Qt::NoBrush);
  p.drawPath(diamond);
  p.setPen(QPen(MarkColour, 1.4));
  p.setBrush(filled ? QBrush(MarkColour) : QBrush(Background));
  p.drawPath(diamond);
}

void drawRing(QPainter& p, QPointF centre, double radius) {
  // No fill, so the cell's colour shows inside the ring; the 4-pixel white stroke leaves one pixel
  // of halo on each side of the dark one.
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(Background, 4));
  p.drawEllipse(centre, radius, radius);
  p.setPen(QPen(MarkColour, 2));
  p.drawEllipse(centre, radius, radius);
}

}  // namespace

void renderDelayMap(QPainter& painter, const DelayMapData& data, QSizeF size, const QFont& font) {
  // All geometry comes from this layout, built with the caller's size and font; it points at data,
  // which outlives it here. The function is a friend of the class so that it can read line_,
  // title_ and legend_.
  const DelayMapLayout layout(data, size, font);
  const double line = layout.line_;
  const QRectF plot = layout.plot();
  const QFontMetricsF metrics(font);
  painter.save();
  painter.setFont(font);
  // Off while cells are filled, so neighbouring colours meet at hard edges; the blocks for dots,
  // curve and marks turn it on.
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.setRenderHint(QPainter::TextAntialiasing, true);

  painter.setPen(Qt::NoPen);
  painter.setBrush(Background);
  painter.drawPath(rectPath(QRectF(QPointF(0, 0), size)));

  // Headlines: the run in bold, the curve, and a calibration's outcome.
  QFont bold = font;
  bold.setBold(true);
  painter.setFont(bold);
  painter.setPen(TextColour);
  // Bold text is wider, so it is elided by its own metrics; its row still has the height of the
  // regular font.
  const QFontMetricsF boldMetrics(bold);
  const QRectF title = layout.title_;
  painter.drawText(QRectF(title.left(), title.top(), title.width(), line), Qt::AlignLeft | Qt::AlignVCenter,
                   boldMetrics.elidedText(mapTitle(data), Qt::ElideRight, title.width()));
  painter.setFont(font);
  const QStringList headlines = mapHeadlines(data);
  for (int i = 0; i < headlines.size(); ++i) {
    painter.drawText(QRectF(title.left(), title.top() + line * (i + 1), title.width(), line),
                     Qt::AlignLeft | Qt::AlignVCenter, metrics.elidedText(headlines[i], Qt::ElideRight, title.width()));
  }

  // The breaks of squeezed axes and the gap below the bands, as pale strips
  // across the plot. Nothing is drawn inside a squeezed stretch: its cells
  // are too narrow to tell apart, and a run of them would read as a line.
  painter.setPen(Qt::NoPen);
  painter.setBrush(BreakColour);
  const auto& mainSegments = layout.mainAxis().segments();
  const auto vertical = [&](double a, double b) {
    painter.drawPath(rectPath(QRectF(QPointF(std::min(a, b), plot.top()), QPointF(std::max(a, b), plot.bottom()))));
  };
  // Pixels fall as the off delay grows, so a segment's start lies below its end; sorting the two
  // keeps the rectangle's height positive.
  const auto horizontal = [&](double a, double b) {
    painter.drawPath(rectPath(QRectF(QPointF(plot.left(), std::min(a, b)), QPointF(plot.right(), std::max(a, b)))));
  };
  // Starts at 1 because each strip fills the gap between a segment and the one before it; an axis
  // with a single segment gets none.
  for (std::size_t i = 1; i < mainSegments.size(); ++i)
    vertical(mainSegments[i - 1].toPixel, mainSegments[i].fromPixel);
  for (const MapAxis::Segment& s : mainSegments) {
    if (s.squeezed) vertical(s.fromPixel, s.toPixel);
  }
  const auto& offSegments = layout.offAxis().segments();
  for (std::size_t i = 1; i < offSegments.size(); ++i) horizontal(offSegments[i - 1].toPixel, offSegments[i].fromPixel);
  for (const MapAxis::Segment& s : offSegments) {
    if (s.squeezed) horizontal(s.fromPixel, s.toPixel);
  }
  const std::vector<OffBand>& bands = layout.bands();
  // The off axis runs upwards, so its last segment ends at the top of the rows; the gap between
  // there and the lowest band is shaded too.
  const double rowsTop = std::min(offSegments.back().toPixel, offSegments.back().fromPixel);
  if (!bands.empty()) horizontal(bands.front().bottom, rowsTop);

  // Cells with a rate: its colour, and the count of all their probes (as the
  // report line gives it) where it fits.
  QFont small = font;
  small.setPixelSize(std::max(6, static_cast<int>(std::lround(line * 0.55))));
  const QFontMetricsF smallMetrics(small);
  for (const DisplayCell& cell : layout.cells()) {
    // Besides leaving hollow cells for later, filled() keeps rate() from dividing by zero.
    if (cell.squeezed || !cell.filled()) continue;
    painter.fillRect(cell.area, failureColour(cell.rate()));
  }
  painter.setFont(small);
  for (const DisplayCell& cell : layout.cells()) {
    if (cell.squeezed || !cell.filled()) continue;
    // The figure includes stretched probes while the colour leaves them out: 30 probes of which 4
    // were stretched show 30, coloured by the rate over 26.
    const QString count = countText(cell.counts.Total);
    if (smallMetrics.horizontalAdvance(count) + 2 > cell.area.width() || smallMetrics.height() > cell.area.height()) {
      continue;
    }
    const QColor colour = failureColour(cell.rate());
    painter.setPen(colour.lightnessF() > 0.45 ? QColor(Qt::black) : Background);
    painter.drawText(cell.area, Qt::AlignCenter, count);
  }
  painter.setFont(font);
  for (const DisplayCell& cell : layout.cells()) {
    // A cell whose probes were all stretched has no counted failure and gets an uncrossed outline,
    // like a passed one.
    if (!cell.squeezed && !cell.filled()) drawOnceCell(painter, cell.area, cell.countedFails() > 0);
  }

  painter.setRenderHint(QPainter::Antialiasing, true);
  for (const DisplayCell& cell : layout.cells()) {
    if (cell.squeezed || !cell.filled() || !markedStretched(cell.counts)) continue;
    drawStretchedMark(painter, cell.area, failureColour(cell.rate()), 0.25 * line);
  }

  // A delay off the readable stretch of the main axis is not drawn at its
  // edge, where it would read as that edge's delay: an arrow there points
  // the way, with the figure.
  const MapAxis& mainAxis = layout.mainAxis();
  // Shared by all calls of edgeArrow: it moves each arrow 1.2 lines further down, to 0.8, 2.0 and
  // 3.2 lines below the plot's top, so that they do not overlap.
  int edgeMarks = 0;
  const auto edgeArrow = [&](double us) {
    const double tenths = us * 10;
    // Callers pass just delays that mainAxis calls unreadable; one not past the last dense delay
    // is taken to lie before the first.
    const bool beyond = tenths > mainAxis.dense().lastTenths;
    const double x = mainAxis.pixel(beyond ? mainAxis.dense().lastTenths : mainAxis.dense().firstTenths);
    const double y = plot.top() + line * (0.8 + 1.2 * edgeMarks++);
    const double dx = beyond ? -1 : 1;  // from the tip back into the plot
    QPainterPath arrow;
    arrow.moveTo(x, y);
    arrow.lineTo(x + dx * 0.6 * line, y - 0.35 * line);
    arrow.lineTo(x + dx * 0.6 * line, y + 0.35 * line);
    arrow.closeSubpath();
    painter.setPen(QPen(Background, 1));
    painter.setBrush(TextColour);
    painter.drawPath(arrow);
    const QString label = QLocale().toString(us, 'f', 2) + QStringLiteral(" \u00B5s");
    const double w = metrics.horizontalAdvance(label) + 0.4 * line;
    const QRectF box(beyond ? x - 0.8 * line - w : x + 0.8 * line, y - line / 2, w, line);
    painter.setPen(TextColour);
    painter.drawText(box, Qt::AlignCenter, label);
    painter.setBrush(Qt::NoBrush);
  };

  // The 50 % curve with its band, within the readable stretches only; above
  // the knee it is flat, so across the bands it is the floor and its band.
  const QPen boundaryPen(BoundaryColour, std::max(1.2, line / 10), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  const analysis::KneeFit& curve = data.curve;
  if (curve.curveFitted()) {
    const MapAxis::Segment& denseMain = mainAxis.dense();
    const MapAxis::Segment& denseOff = layout.offAxis().dense();
    // The clip is as wide as the readable main stretch but as high as the plot, so curve points
    // off that stretch vanish while the part across the bands still shows.
    const QRectF clip(QPointF(std::min(denseMain.fromPixel, denseMain.toPixel), plot.top()),
                      QPointF(std::max(denseMain.fromPixel, denseMain.toPixel), plot.bottom()));
    painter.save();
    painter.setClipRect(clip);
    QPolygonF upper, lower, middle;
    std::vector<double> offs;
    // Steps of 0.025 µs: from 5 to 30 tenths that makes 101 samples. The 1e-9 keeps rounding from
    // losing the last one.
    for (double t = denseOff.firstTenths; t <= denseOff.lastTenths + 1e-9; t += 0.25) offs.push_back(t);
    const double kneeTenths = curve.curve.kneeUs * 10;
    // The knee is a bend that could fall between two samples and be cut off, so it joins them as a
    // point of its own; the sort then puts it in place.
    if (kneeTenths > denseOff.firstTenths && kneeTenths < denseOff.lastTenths) offs.push_back(kneeTenths);
    std::sort(offs.begin(), offs.end());
    for (const double t : offs) {
      // The curve works in microseconds and the axes in tenths, hence the division here and the
      // factors of 10 below.
      const analysis::CurvePoint p = curve.at(t / 10);
      const double y = layout.offAxis().pixel(t);
      upper << QPointF(mainAxis.pixel(p.highUs * 10), y);
      lower << QPointF(mainAxis.pixel(p.lowUs * 10), y);
      middle << QPointF(mainAxis.pixel(p.main50Us * 10), y);
    }
    // One edge forwards and the other backwards give an outline that runs around the band; with
    // both forwards it would cross itself.
    QPolygonF band = upper;
    for (auto it = lower.rbegin(); it != lower.rend(); ++it) band << *it;
    painter.setPen(Qt::NoPen);
    painter.setBrush(BandColour);
    painter.drawPolygon(band);
    painter.setBrush(Qt::NoBrush);
    haloPolyline(painter, middle, boundaryPen);
    if (!bands.empty()) {
      // back() is the topmost band and front() the lowest, so one strip spans them all.
      const double top = bands.back().top, bottom = bands.front().bottom;
      const double lowX = mainAxis.pixel(curve.floorUs.low * 10), highX = mainAxis.pixel(curve.floorUs.high * 10);
      painter.setPen(Qt::NoPen);
      painter.setBrush(BandColour);
      painter.drawPath(rectPath(QRectF(QPointF(lowX, top), QPointF(highX, bottom))));
      painter.setBrush(Qt::NoBrush);
      const double x = mainAxis.pixel(curve.floorUs.estimate * 10);
      haloPolyline(painter, QPolygonF{QPointF(x, top), QPointF(x, bottom)}, boundaryPen);
    }
    // Ends the clip, which would otherwise cut off the axis labels and the legend drawn later.
    painter.restore();
    if (!mainAxis.readable(curve.floorUs.estimate * 10)) edgeArrow(curve.floorUs.estimate);
    // The curve at the shortest off delay drawn, its other end. A second arrow follows just when
    // it differs from the floor by more than 0.005 µs, since closer values would show nearly the
    // same two-decimal figure twice.
    const double highest = curve.main50(denseOff.firstTenths / 10);
    if (!mainAxis.readable(highest * 10) && std::abs(highest - curve.floorUs.estimate) > 0.005) edgeArrow(highest);
  }

  // A calibration's certified settings as diamonds (hollow where none
  // certified: the last tried), its recommended delay as a dashed line.
  if (data.calibration) {
    for (const CalibrationMarks::Setting& s : data.calibration->settings) {
      // A setting off the readable stretch is left out without an arrow; offPixel puts one inside
      // a band at that band's middle.
      if (!mainAxis.readable(s.mainUs * 10)) continue;
      drawDiamond(painter, QPointF(mainAxis.pixel(s.mainUs * 10), layout.offPixel(s.offUs * 10)), 0.4 * line,
                  s.certified);
    }
    if (const std::optional<double> rec = data.calibration->recommendedUs) {
      if (mainAxis.readable(*rec * 10)) {
        const double x = mainAxis.pixel(*rec * 10);
        haloPolyline(painter, QPolygonF{QPointF(x, plot.top()), QPointF(x, plot.bottom())},
                     QPen(MarkColour, 1.4, Qt::DashLine));
      } else {
        edgeArrow(*rec);
      }
    }
  }
  if (data.hasStart) {
    drawRing(painter, QPointF(mainAxis.pixel(data.startMainTenths), layout.offPixel(data.startOffTenths)), 0.35 * line);
  }

  // Frame, ticks and labels.
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.setPen(QPen(FrameColour, 1));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(rectPath(plot.adjusted(-0.5, -0.5, 0.5, 0.5)));
  const double tick = std::round(0.35 * line);
  painter.setPen(TextColour);
  const auto width = [&](const QString& s) { return metrics.horizontalAdvance(s); };
  for (const Tick& t : axisTicks(mainAxis, 5 * line, width)) {
    painter.drawLine(QPointF(t.pixel, plot.bottom() + 1), QPointF(t.pixel, plot.bottom() + tick));
    painter.drawText(QRectF(t.pixel - 50 * line, plot.bottom() + tick, 100 * line, line),
                     Qt::AlignHCenter | Qt::AlignTop, t.label);
  }
  // Draws with the current pen, so the band loop below has to restore TextColour after each
  // frame-coloured line.
  const auto offLabel = [&](double y, const QString& label) {
    painter.drawLine(QPointF(plot.left() - tick, y), QPointF(plot.left() - 1, y));
    painter.drawText(QRectF(0, y - line / 2, plot.left() - tick - 0.3 * line, line), Qt::AlignRight | Qt::AlignVCenter,
                     label);
  };
  for (const Tick& t : axisTicks(layout.offAxis(), 2.5 * line, [&](const QString&) { return line; })) {
    offLabel(t.pixel, t.label);
  }
  for (const OffBand& b : bands) {
    offLabel((b.top + b.bottom) / 2, analysis::delayText(b.lowTenths) + u'\u2013' + analysis::delayText(b.highTenths));
    painter.setPen(QPen(FrameColour, 1));
    painter.drawLine(QPointF(plot.left(), b.top), QPointF(plot.right(), b.top));
    painter.setPen(TextColour);
  }
  // Break marks: two slashes on the axis where a stretch is squeezed or the
  // rows give way to bands.
  painter.setRenderHint(QPainter::Antialiasing, true);
  for (std::size_t i = 1; i < mainSegments.size(); ++i) {
    // The middle of the gap: ends at 300 and 310 give 305, with slashes around 302.5 and 307.5.
    const double c = (mainSegments[i - 1].toPixel + mainSegments[i].fromPixel) / 2;
    for (const double dx : {-2.5, 2.5})
      painter.drawLine(QPointF(c + dx - 3, plot.bottom() + 5), QPointF(c + dx + 3, plot.bottom() - 5));
  }
  std::vector<double> offBreaks;
  for (std::size_t i = 1; i < offSegments.size(); ++i) {
    offBreaks.push_back((offSegments[i - 1].toPixel + offSegments[i].fromPixel) / 2);
  }
  if (!bands.empty()) offBreaks.push_back((bands.front().bottom + rowsTop) / 2);
  for (const double c : offBreaks) {
    for (const double dy : {-2.5, 2.5})
      painter.drawLine(QPointF(plot.left() - 5, c + dy + 3), QPointF(plot.left() + 5, c + dy - 3));
  }
  painter.drawText(QRectF(plot.left(), plot.bottom() + tick + line * 1.1, plot.width(), line),
                   Qt::AlignHCenter | Qt::AlignTop, QStringLiteral("Main delay as requested (\u00B5s)"));
  painter.save();
  // Moving before turning matters: after the quarter turn x runs up the canvas and y to the right,
  // so a box centred on x = 0 is centred on the plot's height.
  painter.translate(title.left(), plot.center().y());
  painter.rotate(-90);
  QString offTitle = QStringLiteral("Off delay as requested (\u00B5s");
  if (layout.offAxis().scale() == MapAxis::Scale::Logarithmic) offTitle += QStringLiteral(", logarithmic");
  // Bands exist just when the layout has set a cap, which is what allows the dereference.
  if (!bands.empty()) offTitle += QStringLiteral(", merged above ") + analysis::delayText(*layout.offCapTenths());
  painter.drawText(QRectF(-plot.height() / 2, 0, plot.height(), line), Qt::AlignHCenter | Qt::AlignTop,
                   offTitle + u')');
  painter.restore();

  // Legend: the colour scale, then what the marks mean.
  const QRectF legend = layout.legend_;
  double y = legend.top();
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.drawText(QRectF(legend.left(), y, legend.width(), line), Qt::AlignLeft | Qt::AlignVCenter, legendTexts()[0]);
  y += line * 1.4;
  // 35 % of the legend, held between two and seven lines: with a 16-pixel line, a legend 600 high
  // gives 112 and one 200 high gives 70.
  const double barHeight = std::max(2 * line, std::min(7 * line, legend.height() * 0.35));
  const QRectF bar(legend.left(), y, line, barHeight);
  QLinearGradient gradient(bar.bottomLeft(), bar.topLeft());
  // Twenty-one stops follow failureColour in steps of 5 %; the gradient runs from the bar's foot,
  // where the 0 % label stands.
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
  // Draws one row at y and moves y down. A row starting below the legend's bottom is skipped and
  // leaves y as it is, so the rows after it are skipped too. The save and restore let draw change
  // pen, font or antialiasing freely.
  const auto item = [&](int text, const std::function<void(const QRectF&)>& draw) {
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
  // drawOnceCell halves its area, so a swatch of 16 pixels is passed as 32 around the same centre
  // and comes out at 16.
  const auto doubled = [](const QRectF& box) {
    return QRectF(box.center() - QPointF(box.width(), box.height()), box.size() * 2);
  };
  item(1, [&](const QRectF& box) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(failureColour(0));
    painter.drawPath(rectPath(box.adjusted(-0.2 * line, 0, 0.2 * line, 0)));
    painter.setFont(small);
    painter.setPen(Background);
    painter.drawText(box.adjusted(-0.2 * line, 0, 0.2 * line, 0), Qt::AlignCenter, QStringLiteral("12"));
  });
  item(2, [&](const QRectF& box) { drawOnceCell(painter, doubled(box), false); });
  item(3, [&](const QRectF& box) { drawOnceCell(painter, doubled(box), true); });
  item(4, [&](const QRectF& box) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(failureColour(0.5));
    painter.drawPath(rectPath(box));
    painter.setRenderHint(QPainter::Antialiasing, true);
    drawStretchedMark(painter, box, failureColour(0.5), 0.25 * line);
  });
  item(5, [&](const QRectF& box) {
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPolygonF band{box.bottomLeft() + QPointF(0, -0.25 * line), box.topRight() + QPointF(-0.25 * line, 0),
                   box.topRight() + QPointF(0, 0.25 * line), box.bottomLeft() + QPointF(0.25 * line, 0)};
    painter.setPen(Qt::NoPen);
    painter.setBrush(BandColour);
    painter.drawPolygon(band);
    haloPolyline(painter, QPolygonF{QPointF(box.left(), box.bottom()), QPointF(box.right(), box.top())}, boundaryPen);
  });
  // These marks are drawn just for a map with a calibration, so without one their rows are left
  // out and later rows move up.
  if (data.calibration) {
    item(6, [&](const QRectF& box) {
      painter.setRenderHint(QPainter::Antialiasing, true);
      drawDiamond(painter, box.center(), 0.4 * line, true);
    });
    if (data.calibration->recommendedUs) {
      item(7, [&](const QRectF& box) {
        painter.setPen(QPen(MarkColour, 1.4, Qt::DashLine));
        painter.drawLine(QPointF(box.center().x(), box.top()), QPointF(box.center().x(), box.bottom()));
      });
    }
  }
  if (data.hasStart) {
    item(8, [&](const QRectF& box) {
      painter.setRenderHint(QPainter::Antialiasing, true);
      drawRing(painter, box.center(), 0.35 * line);
    });
  }
  item(9, framed);
  if (mainAxis.broken() || layout.offAxis().broken()) {
    item(10, [&](const QRectF& box) {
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
  // Pairs with the save at the top, so the caller gets the painter's state back as it was.
  painter.restore();
}

}  // namespace delaymap
