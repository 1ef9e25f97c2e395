#pragma once

#include <QByteArray>
#include <QColor>
#include <QFont>
#include <QPointF>
#include <QRectF>
#include <QSize>
#include <QString>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "analysis/BoundaryFit.h"
#include "analysis/DelayAnalysis.h"

class QPainter;

// The delay map: one run's tally as a picture, main delay across, off delay
// up, each visited cell coloured by its failure rate, with the fitted 50 %
// boundary. Drawn with Qt Gui alone, so the analysis window, the files it
// saves and the command line all draw the same map.
namespace delaymap {

// The map draws what the analysis measured.
using analysis::BoundaryFit;
using analysis::BoundaryFits;
using analysis::DelayAnalysis;
using analysis::TallyCell;
using analysis::TallyTable;

// What the map shows of one completed run.
struct DelayMapData {
  TallyTable tally;
  BoundaryFits fits;
  int32_t startMainTenths = 0;
  int32_t startOffTenths = 0;
  int64_t probes = 0;     // all probes of the tally
  int64_t stretched = 0;  // those with a wait that ended late
  int64_t cells = 0;      // visited cells
  QString board;          // the board as the device list names it
  QString finished;       // when the run ended, as date-time text

  // The run's tally (a copy) with its fits and sums.
  static DelayMapData fromRun(const DelayAnalysis& run, QString board, QString finished);
  static DelayMapData fromTally(TallyTable tally, int32_t startMainTenths, int32_t startOffTenths, QString board,
                                QString finished);
};

// --- Colours -------------------------------------------------------------------

// The failure rate's colour, 0 (never failed) to 1 (always failed): dark
// blue-violet through teal and green to yellow, steadily lighter, so the
// order survives grey-scale printing and the common colour blindnesses.
// Rates outside 0..1 are clamped.
QColor failureColour(double rate);

// A cell is marked as stretched when more than this share of its probes had
// a wait that ended late.
inline constexpr double StretchedMarkShare = 0.05;
bool markedStretched(const TallyCell& cell);

// --- Texts ---------------------------------------------------------------------

// "Delay map: <board>, <finished>, start 128/16 µs, 102400 probes".
QString mapTitle(const DelayMapData& data);
// "Pooled fit: " + fitSummaryText of the pooled fit + "; stretched probes:
// 2311" (probes with a wait more than 1 µs late).
QString mapFitLine(const DelayMapData& data);

// --- Layout and drawing -------------------------------------------------------

// A map's axis from delay tenths to pixels. Where the visited cells reach far
// beyond the well-sampled ones (a run that starts at 128 µs walks down to a
// boundary near 11 µs, one probe per step), the far stretch is squeezed into
// a narrow segment after a break, so the part that holds the probes keeps
// the room. A logarithmic axis places a delay d at log(1 + d / 1 µs): nearly
// even below a microsecond, where the boundary bends, and ever closer above.
class MapAxis {
 public:
  enum class Scale { Linear, Logarithmic };

  struct Segment {
    double firstTenths;  // cell edge: the first cell's tenths - 0.5
    double lastTenths;   // the last cell's tenths + 0.5
    double fromPixel;    // where firstTenths lies
    double toPixel;      // where lastTenths lies
    bool squeezed;       // a far stretch after a break
  };

  // Cells from `lowest` to `highest` were visited, those from `denseLowest`
  // to `denseHighest` more than once; fromPixel and toPixel are the ends of
  // the axis (toPixel < fromPixel for an axis that runs upward); gap is the
  // room a break takes.
  MapAxis(int32_t lowest, int32_t highest, int32_t denseLowest, int32_t denseHighest, double fromPixel, double toPixel,
          double gap, Scale scale = Scale::Linear);

  const std::vector<Segment>& segments() const noexcept { return segments_; }
  Scale scale() const noexcept { return scale_; }
  bool broken() const noexcept { return segments_.size() > 1; }
  // The pixel of a delay in tenths; a delay in a break or beyond the ends is
  // taken to the nearest segment end.
  double pixel(double tenths) const;
  // The cell whose tenths the pixel lies in, if any.
  std::optional<int32_t> tenthsAt(double pixel) const;
  // The pixel span of one cell, at least one pixel wide, on whole pixels.
  std::pair<double, double> cellSpan(int32_t tenths) const;

 private:
  // Tenths to the axis's own measure and back.
  double warp(double tenths) const;
  double unwarp(double position) const;

  std::vector<Segment> segments_;
  Scale scale_;
};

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

// Draws the map on a canvas of the given size, whose text follows `font`.
// Cells are the map's only rectangles (QPainter::fillRect); everything else
// is drawn as paths, lines, ellipses or text, so an SVG reader can tell the
// cells apart.
void renderDelayMap(QPainter& painter, const DelayMapData& data, QSizeF size, const QFont& font);

// The font and size maps are saved with.
inline constexpr QSize MapFileSize{1200, 760};
QFont mapFileFont();

QByteArray delayMapPng(const DelayMapData& data, QSize size = MapFileSize);
QByteArray delayMapSvg(const DelayMapData& data, QSize size = MapFileSize);

// --- Saving --------------------------------------------------------------------

enum class MapFormat { Png, Svg, Csv };

// The format a file name's extension asks for (.png, .svg, .csv, any case).
std::optional<MapFormat> mapFormatOf(const QString& path);

// Writes the map as PNG or SVG, or the tally as CSV (tallyCsv), by the
// extension of path, which must be one of `allowed`. The file appears under
// its name only when complete. Throws platform::UserError for another
// extension and when the file cannot be written.
void saveDelayMap(const QString& path, const DelayMapData& data,
                  std::initializer_list<MapFormat> allowed = {MapFormat::Png, MapFormat::Svg, MapFormat::Csv});

}  // namespace delaymap
