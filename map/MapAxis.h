#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

// A map axis: delay tenths to pixels, its breaks and its ticks.
namespace delaymap {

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
  // Whether a delay lies where the axis reads true: in a segment that is not
  // squeezed. pixel() takes any other delay to a segment end, so a line
  // drawn there would show a delay the map does not hold.
  bool readable(double tenths) const;
  // The segment that is not squeezed.
  const Segment& dense() const;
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

struct Tick {
  double pixel;
  QString label;
};

// Ticks at round delays (steps of 1, 2 or 5 times a power of ten, at least a
// tenth) about `spacing` pixels apart in every segment (on a logarithmic
// axis at 0 and at 1, 2 and 5 times the powers of ten), and at the far end of
// a squeezed stretch, so the map says how far the run went; a tick whose
// label would touch the one before is left out, one at a far end never.
std::vector<Tick> axisTicks(const MapAxis& axis, double spacing, const std::function<double(const QString&)>& extent);

}  // namespace delaymap
