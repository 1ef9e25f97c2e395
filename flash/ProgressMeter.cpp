#include "flash/ProgressMeter.h"

#include <algorithm>

namespace flash {
namespace {

// An estimate needs this much of the job behind it before the pace measured
// so far is trusted over what was expected.
constexpr double TrustAfterSeconds = 1.0;

}  // namespace

ProgressMeter::Phase& ProgressMeter::phase(const QString& name) {
  const auto at = std::find_if(phases_.begin(), phases_.end(), [&](const Phase& p) { return p.name == name; });
  if (at != phases_.end()) return *at;
  phases_.push_back(Phase{name, 0, unexpectedSecondsPerUnit_, 0});
  return phases_.back();
}

void ProgressMeter::expect(const QString& name, int64_t units, double secondsPerUnit) {
  Phase& p = phase(name);
  p.units = std::max<int64_t>(units, 0);
  p.secondsPerUnit = std::max(secondsPerUnit, 0.0);
}

void ProgressMeter::report(const QString& name, int64_t done, int64_t total, double now) {
  if (!start_) start_ = now;
  lastReport_ = now;
  if (!planned()) {
    if (name != current_) {
      current_ = name;
      start_ = now;
      currentStartDone_ = done;
      permille_ = 0;
      leftAtReport_.reset();
    }
    if (total > 0) permille_ = std::max(permille_, static_cast<int>(std::clamp<int64_t>(done * 1000 / total, 0, 1000)));
    const double elapsed = now - *start_;
    const int64_t doneHere = done - currentStartDone_;
    if (total > 0 && doneHere > 0 && elapsed >= TrustAfterSeconds) {
      leftAtReport_ = elapsed * static_cast<double>(total - done) / static_cast<double>(doneHere);
    }
    return;
  }

  Phase& p = phase(name);
  if (total > 0) p.units = total;
  p.done = std::clamp<int64_t>(std::max(p.done, done), 0, p.units);
  double expected = 0;
  double doneExpected = 0;
  for (const Phase& q : phases_) {
    expected += static_cast<double>(q.units) * q.secondsPerUnit;
    doneExpected += static_cast<double>(q.done) * q.secondsPerUnit;
  }
  if (expected <= 0) return;
  permille_ = std::max(permille_, static_cast<int>(std::clamp(doneExpected / expected, 0.0, 1.0) * 1000));
  // The pace so far against what was expected scales what is left; until it
  // means something, what is left is taken as expected.
  const double elapsed = now - *start_;
  const double pace = elapsed >= TrustAfterSeconds && doneExpected > 0 ? elapsed / doneExpected : 1.0;
  leftAtReport_ = (expected - doneExpected) * pace;
}

void ProgressMeter::complete(const QString& name) {
  if (!planned()) return;
  Phase& p = phase(name);
  p.done = p.units;
}

std::optional<double> ProgressMeter::secondsLeft(double now) const {
  if (!leftAtReport_) return std::nullopt;
  return std::max(0.0, *leftAtReport_ - std::max(0.0, now - lastReport_));
}

}  // namespace flash
