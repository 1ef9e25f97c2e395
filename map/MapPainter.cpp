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

const QColor Background(Qt::white);
const QColor FrameColour(0x80, 0x80, 0x80);
const QColor TextColour(0x20, 0x20, 0x20);
const QColor BreakColour(0xEC, 0xEC, 0xEC);
const QColor BoundaryColour(0xD6, 0x27, 0x28);  // red: a hue the scale never takes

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
  const double radius = std::clamp(std::min(area.width(), area.height()) * 0.22, 0.8, largest);
  p.setPen(Qt::NoPen);
  p.setBrush(cellColour.lightnessF() > 0.45 ? QColor(Qt::black) : Background);
  p.drawEllipse(QPointF(area.right() - radius - 0.5, area.top() + radius + 0.5), radius, radius);
}

}  // namespace

void renderDelayMap(QPainter& painter, const DelayMapData& data, QSizeF size, const QFont& font) {
  const DelayMapLayout layout(data, size, font);
  const double line = layout.line_;
  const QRectF plot = layout.plot();
  const QFontMetricsF metrics(font);
  painter.save();
  painter.setFont(font);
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
      painter.fillRect(layout.cellRect(m, o), failureColour(static_cast<double>(cell.Fails) / cell.Total));
    });
  }

  painter.setRenderHint(QPainter::Antialiasing, true);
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
  int32_t lastOff = -100;
  const auto flush = [&] {
    if (run.size() >= 2) haloPolyline(painter, run, boundaryPen);
    run.clear();
  };
  for (const analysis::ColumnFit& column : data.fits.columns) {
    if (!column.fit.fitted()) continue;
    const double x = column.fit.fiftyUs * 10;
    if (!layout.mainAxis().readable(x) || !layout.offAxis().readable(column.offTenths)) {
      flush();
      continue;
    }
    if (column.offTenths - lastOff > 3) flush();
    run << QPointF(layout.mainAxis().pixel(x), layout.offAxis().pixel(column.offTenths));
    lastOff = column.offTenths;
  }
  flush();
  // A pooled point off the readable stretch of the main axis is not drawn
  // at its edge, where it would read as that edge's delay: an arrow there
  // points the way, with the figure.
  int edgeMarks = 0;
  const auto verticalAt = [&](double us, Qt::PenStyle style) {
    const double tenths = us * 10;
    const MapAxis& axis = layout.mainAxis();
    if (axis.readable(tenths)) {
      const double x = axis.pixel(tenths);
      QPen pen(TextColour, 1.2, style);
      haloPolyline(painter, QPolygonF{QPointF(x, plot.top()), QPointF(x, plot.bottom())}, pen);
      return;
    }
    const bool beyond = tenths > axis.dense().lastTenths;
    const double x = axis.pixel(beyond ? axis.dense().lastTenths : axis.dense().firstTenths);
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
  if (data.fits.pooled.fitted()) {
    verticalAt(data.fits.pooled.fiftyUs, Qt::DashLine);
    verticalAt(data.fits.pooled.marginUs, Qt::DotLine);
  }

  // Frame, ticks and labels.
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.setPen(QPen(FrameColour, 1));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(rectPath(plot.adjusted(-0.5, -0.5, 0.5, 0.5)));
  const double tick = std::round(0.35 * line);
  painter.setPen(TextColour);
  const auto width = [&](const QString& s) { return metrics.horizontalAdvance(s); };
  for (const Tick& t : axisTicks(layout.mainAxis(), 5 * line, width)) {
    painter.drawLine(QPointF(t.pixel, plot.bottom() + 1), QPointF(t.pixel, plot.bottom() + tick));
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
  const double barHeight = std::max(2 * line, std::min(9 * line, legend.height() * 0.45));
  const QRectF bar(legend.left(), y, line, barHeight);
  QLinearGradient gradient(bar.bottomLeft(), bar.topLeft());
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
  item(1, [&](const QRectF& box) {
    framed(box);
    painter.setPen(Qt::NoPen);
    painter.setBrush(failureColour(0));
    painter.drawPath(rectPath(QRectF(box.center() - QPointF(box.width() / 4, box.height() / 4), box.size() / 2)));
  });
  item(2, [&](const QRectF& box) {
    painter.setPen(Qt::NoPen);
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

}  // namespace delaymap
