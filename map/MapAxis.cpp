/*
 * Splits a range of delays into up to three stretches of pixels, converts between delays and
 * pixels through them, and picks labelled ticks. The constructor settles the segments once, in
 * rising delay order, and the conversions only read them. They interpolate in warped units, so
 * linear and logarithmic axes share the same code. Ticks are chosen per segment, but the end of
 * the last label carries over into the next one.
 */
#include "map/MapAxis.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "analysis/DelayAnalysis.h"

namespace delaymap {

namespace {

// Even a map of one cell spans a microsecond, so its ticks mean something.
constexpr int32_t MinSpanTenths = 10;
// The share of the axis a squeezed stretch takes.
constexpr double SqueezedShare = 0.18;

}  // namespace

MapAxis::MapAxis(int32_t lowest, int32_t highest, int32_t denseLowest, int32_t denseHighest, double fromPixel,
                 double toPixel, double gap, Scale scale)
    : scale_(scale) {
  double first = lowest - 0.5;
  double last = highest + 0.5;
  double denseFirst = denseLowest - 0.5;
  double denseLast = denseHighest + 0.5;
  // Widen a narrow dense stretch (and with it the axis) to the least span,
  // never below zero.
  if (denseLast - denseFirst < MinSpanTenths) {
    // Cells 120 to 122 span only 3 tenths: the centre is 121 and the stretch becomes 116.5 to
    // 126.5. Adding 0.5 after the floor keeps the edge halfway between two cells.
    const double centre = (denseFirst + denseLast) / 2;
    denseFirst = std::max(-0.5, std::floor(centre - MinSpanTenths / 2.0) + 0.5);
    denseLast = denseFirst + MinSpanTenths;
    first = std::min(first, denseFirst);
    last = std::max(last, denseLast);
  }
  // A far stretch is squeezed only when it is longer than the dense one in warped units. On a
  // linear axis with dense cells 100 to 140 and a highest cell of 1280, 1140 exceeds 41, so the
  // high side gets a break; otherwise the dense segment absorbs the stretch.
  const double dense = warp(denseLast) - warp(denseFirst);
  const bool squeezeLow = warp(denseFirst) - warp(first) > dense;
  const bool squeezeHigh = warp(last) - warp(denseLast) > dense;
  if (!squeezeLow) denseFirst = first;
  if (!squeezeHigh) denseLast = last;

  const double direction = toPixel >= fromPixel ? 1.0 : -1.0;
  const double breaks = (squeezeLow ? 1 : 0) + (squeezeHigh ? 1 : 0);
  // With 1000 pixels, one break and a gap of 20, 980 remain: 176.4 for the squeezed stretch and
  // 803.6 for the dense one.
  const double room = std::max(0.0, std::abs(toPixel - fromPixel) - breaks * gap);
  const double squeezed = room * SqueezedShare;
  double at = fromPixel;
  // Each call moves the position past its segment and a gap, so the calls must run from low to
  // high delays.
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
  // The lower limit of -9.5 tenths keeps the argument of log1p above -1, where the logarithm
  // diverges.
  return scale_ == Scale::Linear ? tenths : std::log1p(std::max(tenths, 0.5 - LogKneeTenths) / LogKneeTenths);
}

double MapAxis::unwarp(double position) const {
  return scale_ == Scale::Linear ? position : std::expm1(position) * LogKneeTenths;
}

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

bool MapAxis::readable(double tenths) const {
  const Segment& s = dense();
  return tenths >= s.firstTenths && tenths <= s.lastTenths;
}

const MapAxis::Segment& MapAxis::dense() const {
  for (const Segment& s : segments_) {
    if (!s.squeezed) return s;
  }
  return segments_.front();
}

std::optional<int32_t> MapAxis::tenthsAt(double pixel) const {
  for (const Segment& s : segments_) {
    const double lo = std::min(s.fromPixel, s.toPixel);
    const double hi = std::max(s.fromPixel, s.toPixel);
    // A zero-length segment is passed over because the share below would divide by zero.
    if (pixel < lo || pixel > hi || hi == lo) continue;
    const double share = (pixel - s.fromPixel) / (s.toPixel - s.fromPixel);
    const double tenths = unwarp(warp(s.firstTenths) + share * (warp(s.lastTenths) - warp(s.firstTenths)));
    const auto cell = static_cast<int32_t>(std::floor(tenths + 0.5));
    // The last edge rounds up into the next cell: 140.5 gives 141, which the clamp brings back to
    // 140.
    return std::clamp(cell, static_cast<int32_t>(std::ceil(s.firstTenths)),
                      static_cast<int32_t>(std::floor(s.lastTenths)));
  }
  return std::nullopt;
}

std::pair<double, double> MapAxis::cellSpan(int32_t tenths) const {
  const double a = pixel(tenths - 0.5);
  const double b = pixel(tenths + 0.5);
  double lo = std::round(std::min(a, b));
  double hi = std::round(std::max(a, b));
  // Edges at 10.6 and 11.2 both round to 11 and would leave nothing to draw, so the cell takes the
  // pixel holding its middle, 10 to 11.
  if (hi - lo < 1) {
    lo = std::floor((a + b) / 2);
    hi = lo + 1;
  }
  return {lo, hi};
}

std::vector<Tick> axisTicks(const MapAxis& axis, double spacing, const std::function<double(const QString&)>& extent) {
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
          // Zero is taken in the first decade only, since it would repeat in each later one.
          if ((digit != 0 || decade == 1) && t >= s.firstTenths && t <= s.lastTenths) at.push_back(t);
        }
      }
    } else {
      const double length = std::abs(s.toPixel - s.fromPixel);
      const double wanted = std::max(1.0, std::floor(length / spacing));
      // A span of 41 tenths over 800 pixels at a spacing of 80 wants 10 steps of 4.1, which rounds
      // up to 5.
      const double raw = (s.lastTenths - s.firstTenths) / wanted;
      const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
      const double normal = raw / magnitude;
      const double round = normal <= 1 ? 1 : normal <= 2 ? 2 : normal <= 5 ? 5 : 10;
      int64_t step = std::max<int64_t>(1, std::llround(round * magnitude));
      // A short segment far out may hold no multiple of that step: take the
      // next smaller round step until it holds one.
      const auto holdsTick = [&](int64_t candidate) {
        return std::floor(s.lastTenths / static_cast<double>(candidate)) >=
               std::ceil(s.firstTenths / static_cast<double>(candidate));
      };
      while (step > 1 && !holdsTick(step)) {
        const auto power = static_cast<int64_t>(std::pow(10.0, std::floor(std::log10(static_cast<double>(step)))));
        // Walks down the series: 500 goes to 200, then 100, then 50.
        step = step / power == 5 ? step * 2 / 5 : step / 2;
      }
      for (int64_t t = static_cast<int64_t>(std::ceil(s.firstTenths / static_cast<double>(step))) * step;
           t <= s.lastTenths; t += step) {
        at.push_back(t);
      }
    }
    std::optional<int64_t> farEnd;
    if (s.squeezed) {
      // The far end is the outermost cell itself, half a tenth inside the edge. A squeezed segment
      // at the front is the low one, any other the high one.
      farEnd = &s == &axis.segments().front() ? std::llround(s.firstTenths + 0.5) : std::llround(s.lastTenths - 0.5);
      at.push_back(*farEnd);
      std::sort(at.begin(), at.end());
      // The far end may already be a round tick and would otherwise appear twice.
      at.erase(std::unique(at.begin(), at.end()), at.end());
    }
    const auto place = [&](int64_t t) {
      const QString label = analysis::delayText(static_cast<int32_t>(t));
      const double p = axis.pixel(static_cast<double>(t));
      // Negating the pixel on an upward axis makes positions grow with the delay, so one overlap
      // test serves both directions.
      const double along = upward ? -p : p;
      return std::make_tuple(label, p, along - extent(label) / 2 - 3, along + extent(label) / 2 + 3);
    };
    const double farStart = farEnd ? std::get<2>(place(*farEnd)) : INFINITY;
    const double farStop = farEnd ? std::get<3>(place(*farEnd)) : -INFINITY;
    for (const int64_t t : at) {
      const auto [label, p, start, stop] = place(t);
      const bool isFar = farEnd && t == *farEnd;
      // A round tick gives way to the label before it and to the far end's label, even when that
      // one comes later.
      if (!isFar && (start < lastEnd || (stop > farStart && start < farStop))) continue;
      lastEnd = stop;
      ticks.push_back({p, label});
    }
  }
  return ticks;
}

}  // namespace delaymap
