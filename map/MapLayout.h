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
#include <vector>

#include "map/MapAxis.h"
#include "map/MapData.h"

class QPainter;

// Where the parts of a map go on a canvas, and what lies under a point.
namespace delaymap {

// Off delays well above the knee no longer move the boundary: their rows are
// merged into a few bands, each from just above the previous one's end to
// twice it, instead of hundreds of thin rows.
struct OffBand {
  int32_t lowTenths = 0;   // first off delay held, in tenths
  int32_t highTenths = 0;  // last
  double top = 0;          // on the canvas
  double bottom = 0;
};

// What the map draws at one place: a cell of the tally, or in a band the
// probes of every off delay it holds at one main delay, summed.
struct DisplayCell {
  int32_t mainTenths = 0;
  int32_t offLowTenths = 0;
  int32_t offHighTenths = 0;  // equal to offLowTenths outside the bands
  TallyCell counts;
  QRectF area;
  // In a squeezed stretch of the main axis: too narrow to tell cells apart,
  // so not drawn.
  bool squeezed = false;

  bool banded() const noexcept { return offHighTenths != offLowTenths; }
  // The probes that tested the delays asked for: stretched ones are left
  // out of the colour as of every fit.
  int64_t counted() const noexcept { return counts.Total - counts.Stretched; }
  int64_t countedFails() const noexcept { return counts.Fails - counts.StretchedFails; }
  // A rate needs more than one counted probe; otherwise the cell is an
  // outline.
  bool filled() const noexcept { return counted() >= 2; }
  double rate() const noexcept { return static_cast<double>(countedFails()) / static_cast<double>(counted()); }
};

// Where everything of a map goes on a canvas of a given size. Keeps a
// reference to the data, which must outlive it.
class DelayMapLayout {
 public:
  DelayMapLayout(const DelayMapData& data, QSizeF size, const QFont& font);

  QRectF plot() const noexcept { return plot_; }
  const MapAxis& mainAxis() const noexcept { return mainAxis_; }
  // The off axis below the bands (all of it without bands).
  const MapAxis& offAxis() const noexcept { return offAxis_; }
  const std::vector<OffBand>& bands() const noexcept { return bands_; }
  // The highest off delay drawn row by row when rows above it are banded.
  std::optional<int32_t> offCapTenths() const noexcept { return offCap_; }
  // The vertical pixel of an off delay: on the off axis, or the middle of
  // its band.
  double offPixel(double offTenths) const;
  // Whether a line at this off delay reads true there (not in a band or a
  // squeezed stretch).
  bool offReadable(double offTenths) const;

  // Every place drawn, row cells and band cells.
  const std::vector<DisplayCell>& cells() const noexcept { return cells_; }
  // The full area of a cell, or of its band at that main delay.
  QRectF cellArea(int32_t mainTenths, int32_t offTenths) const;
  // The rectangle a cell's colour fills: its area, or the middle half of it
  // for a cell with fewer than two counted probes (drawn hollow).
  QRectF cellRect(int32_t mainTenths, int32_t offTenths) const;
  // The drawn cell under a canvas point.
  const DisplayCell* cellAt(QPointF point) const;

  // The cell's report line as the log has it, under its row's heading:
  // "Main: 12.2µs\n0.5µs: 9.38% Failure (3/32)"; a band's names its range
  // ("3.1–6µs: …"); empty off the cells.
  QString toolTipAt(QPointF point) const;

 private:
  friend void renderDelayMap(QPainter&, const DelayMapData&, QSizeF, const QFont&);
  const DelayMapData* data_;
  double line_ = 0;  // a text line's height
  int titleLines_ = 2;
  QRectF title_;
  QRectF plot_;
  QRectF legend_;
  MapAxis mainAxis_;
  MapAxis offAxis_;
  std::optional<int32_t> offCap_;
  std::vector<OffBand> bands_;
  std::vector<DisplayCell> cells_;
};

// The middle half of a cell's area, on whole pixels: where a cell probed
// once is outlined.
QRectF middleHalf(const QRectF& area);

// The legend's texts, in the order it lists them; the layout sizes the
// legend to the longest.
const QStringList& legendTexts();

}  // namespace delaymap
