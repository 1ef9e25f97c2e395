#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "analysis/KneeFit.h"
#include "board/FlashOperations.h"

// Calibration: find the read delays at which the board's flash reads right,
// with a bound on how often it still might not.
//
//   locate     adaptive probes at a few off delays find the 50 % curve and
//              its knee (fitKnee over every probe);
//   certify    per off delay, the smallest main delay on the grid at which a
//              confirmation run keeps the one-sided Clopper–Pearson bound on
//              the failure rate at or below the target;
//   recommend  the certified main delay at off 0 plus a guard, once the
//              caller's check at that delay (programming and verifying the
//              test fill) has passed.
//
// Everything goes through a Prober, so the steps run the same against a
// board, the simulator or a model.
namespace analysis {

// One read at a delay pair. stretched: a wait ended more than a microsecond
// late, so the pair actually tested had a longer delay than asked for.
struct Probe {
  bool failed = false;
  bool stretched = false;
};

class Prober {
 public:
  virtual ~Prober() = default;
  virtual Probe probe(double mainUs, double offUs) = 0;
};

struct CalibrationSettings {
  // Locate: the off delays searched, the main delays searched between, the
  // grid the probes sit on and the probes spent per off delay.
  std::vector<double> locateOffUs{0, 0.5, 1, 1.5, 2, 2.5, 3, 16};
  double lowMainUs = 0;
  double highMainUs = 64;
  double gridUs = 0.1;
  int probesPerOff = 300;
  KneeFitSettings fit;

  // Certify: the failure rate to bound, the bound's confidence, the reads of
  // a confirmation run (0: zeroFailureReadsFor(target, confidence)), and the
  // off delays beyond 0 and knee + kneeMarginUs, certified in this order
  // after those two.
  double target = 1e-4;
  double confidence = 0.95;
  int64_t confirmationReads = 0;
  double kneeMarginUs = 0.5;
  std::vector<double> certifyOffUs;

  // Recommend: added to the certified main delay at off 0.
  double guardUs = 0.5;
  // The trade-off table's off delays besides the certified ones.
  std::vector<double> tradeOffOffUs{0, 0.5, 1, 1.5, 2, 3, 4};
};

enum class Step { Locate, Certify, Verify };

struct CalibrationProgress {
  Step step = Step::Locate;
  int64_t probes = 0;  // done so far in all steps
  // Locate: probes done and planned. Certify: reads of the current
  // confirmation run and its length.
  int64_t stepDone = 0;
  int64_t stepTotal = 0;
  double mainUs = 0;
  double offUs = 0;
};

// How often progress is called, in probes, besides at each step's start.
inline constexpr int64_t CalibrationProgressEvery = 256;

// progress may be empty; a set stop flag ends the run before its next probe
// with board::Stopped carrying the probes done.
struct CalibrationControl {
  std::function<void(const CalibrationProgress&)> progress;
  const board::StopFlag* stop = nullptr;
};

// --- Locate ------------------------------------------------------------------

enum class SearchEnd {
  Found,
  AlwaysPasses,  // passed at lowMainUs: the curve lies below the range
  NeverPasses,   // failed at highMainUs: no main delay in the range reads right
};

struct OffSearch {
  double offUs = 0;
  SearchEnd end = SearchEnd::Found;
  int64_t probes = 0;
};

struct LocateResult {
  int64_t probes = 0;
  StretchedCount stretched;
  std::vector<Cell> cells;  // every unstretched probe, by delay pair
  std::vector<OffSearch> searches;
  KneeFit curve;
  // The highest main delay seen failing, per off delay (stretched probes
  // included: a read that failed with a longer delay fails at the shorter).
  std::vector<std::pair<double, double>> highestFailures;  // (off, main), off ascending
};

LocateResult locate(Prober& prober, const CalibrationSettings& settings, const CalibrationControl& control = {});

// --- Certify -----------------------------------------------------------------

// One confirmation run at one main delay.
struct Trial {
  double mainUs = 0;
  int64_t reads = 0;  // counted reads: every failure and every unstretched pass
  int64_t failures = 0;
  int64_t stretched = 0;  // stretched probes, failed or not
  int64_t probes = 0;     // every probe of the run
};

enum class CertifyEnd {
  Certified,
  AboveRange,        // no main delay up to highMainUs got there
  TooManyStretched,  // a run saw more stretched probes than its length: the machine is too busy to tell
};

struct CertifiedSetting {
  double offUs = 0;
  CertifyEnd end = CertifyEnd::AboveRange;
  // The certified main delay S and its run; the last run tried otherwise.
  double mainUs = 0;
  int64_t reads = 0;
  int64_t failures = 0;
  double bound = 1;           // one-sided upper bound on the failure rate
  std::vector<Trial> trials;  // every run, in the order tried
  StretchedCount stretched;
  bool certified() const noexcept { return end == CertifyEnd::Certified; }
};

// Confirmation runs at off delay offUs from startMainUs upward in gridUs
// steps: a run stops at the first failure that puts the bound out of reach
// and the next starts gridUs higher; the first run that completes certifies
// its main delay. Failures can only fall as either delay grows, so that main
// delay also covers every longer one. reads 0: zeroFailureReadsFor.
// highestFailures, when given, takes every failure seen at offUs.
CertifiedSetting certifyAt(Prober& prober, double offUs, double startMainUs, const CalibrationSettings& settings,
                           const CalibrationControl& control = {}, int64_t probesBefore = 0);

// The main delay a certification at offUs starts from: one grid step above
// the highest failure seen at that off delay or a longer one; without any, the
// grid point at or below the curve's 50 % point (or lowMainUs).
double certifyStart(double offUs, const std::vector<std::pair<double, double>>& highestFailures, const KneeFit& curve,
                    const CalibrationSettings& settings);

// The off delays certified, in order: 0, the knee + kneeMarginUs (when the
// curve has one), then certifyOffUs; each once.
std::vector<double> certifyOrder(const KneeFit& curve, const CalibrationSettings& settings);

// --- The whole run ------------------------------------------------------------

struct TradeOff {
  double offUs = 0;
  double main50Us = 0;
  double cycle50Us = 0;                    // main50 + off
  std::optional<double> certifiedMainUs;   // S(off), where certified
  std::optional<double> certifiedCycleUs;  // S(off) + off
};

enum class CalibrationEnd {
  Recommended,
  NoCurve,       // the located probes gave no curve (see curve.status)
  NotCertified,  // no main delay certified at off 0
  NotVerified,   // the check at the recommended delay found mismatches
};

// "recommended", "no curve", "not certified at off 0", "did not verify".
const char* calibrationEndName(CalibrationEnd end);

struct CalibrationResult {
  CalibrationEnd end = CalibrationEnd::NoCurve;
  int64_t locateProbes = 0;
  int64_t certificationReads = 0;  // every probe of every confirmation run
  StretchedCount stretched;        // over both steps
  KneeFit curve;
  std::vector<OffSearch> searches;
  // What the run read, by delay pair: the located probes (stretched ones
  // left out) and each confirmation run's counted reads.
  std::vector<Cell> cells;
  std::vector<CertifiedSetting> certified;
  std::vector<TradeOff> tradeOffs;
  double target = 0;
  double confidence = 0;
  double guardUs = 0;
  // S(0) + guard once the check passed; only with end Recommended.
  std::optional<double> recommendedUs;
  // What the check reported: mismatches at the recommended delay.
  std::optional<int64_t> verifyMismatches;
};

// The check before recommending: given the delay about to be recommended,
// returns the number of mismatches it found (0: recommend). May throw; the
// run then ends with the exception.
using VerifyAt = std::function<int64_t(double recommendedUs)>;

// Locate, certify, then (with S(0) found) verify and recommend. Without a
// verify function nothing is checked and the recommendation rests on the
// confirmation runs alone.
CalibrationResult calibrate(Prober& prober, const CalibrationSettings& settings, const CalibrationControl& control = {},
                            const VerifyAt& verify = {});

// The trade-off table for a curve and the certified settings.
std::vector<TradeOff> tradeOffTable(const KneeFit& curve, const std::vector<CertifiedSetting>& certified,
                                    const std::vector<double>& offUs);

}  // namespace analysis
