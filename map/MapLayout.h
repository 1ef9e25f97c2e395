#pragma once

#include <QFont>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <utility>

#include "map/MapAxis.h"
#include "map/MapData.h"

class QPainter;

// Where the parts of a map go on a canvas, and what lies under a point.
namespace delaymap {

// Where everything of a map goes on a canvas of a given size. Keeps a
// reference to the data, which must outlive it.
class DelayMapLayout {
 public:
  DelayMapLayout(const DelayMapData& data, QSizeF size, const QFont& font);

  QRectF plot() const noexcept { return plot_; }
  const MapAxis& mainAxis() const noexcept { return mainAxis_; }
  const MapAxis& offAxis() const noexcept { return offAxis_; }
  // The rectangle of a visited cell's colour on the canvas.
  QRectF cellRect(int32_t mainTenths, int32_t offTenths) const;
  // The full area of a cell (a cell visited once is drawn smaller).
  QRectF cellArea(int32_t mainTenths, int32_t offTenths) const;
  // The visited cell under a canvas point: (main tenths, off tenths).
  std::optional<std::pair<int32_t, int32_t>> cellAt(QPointF point) const;

  // The cell's report line as the log has it, under its row's heading:
  // "Main: 12.2µs\n0.5µs: 9.38% Failure (3/32)"; empty off the cells.
  QString toolTipAt(QPointF point) const;

 private:
  friend void renderDelayMap(QPainter&, const DelayMapData&, QSizeF, const QFont&);
  const DelayMapData* data_;
  double line_ = 0;  // a text line's height
  QRectF title_;
  QRectF plot_;
  QRectF legend_;
  MapAxis mainAxis_;
  MapAxis offAxis_;
};

// The legend's texts, in the order it lists them; the layout sizes the
// legend to the longest.
const QStringList& legendTexts();

}  // namespace delaymap
