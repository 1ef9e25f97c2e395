#include "bench/CalibrationBench.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "board/Board.h"
#include "board/FlashProtocol.h"
#include "board/Ticks.h"
#include "platform/Clock.h"
#include "sim/SimBoard.h"

namespace {

using Clock = std::chrono::steady_clock;

void print(const char* name, double value) {
  std::printf("%s: %.4f\n", name, value);
  std::fflush(stdout);
}

constexpr double GridUs = 0.1;
const std::vector<double> CheckedOffUs{0, 0.5, 1, 1.5, 2, 3};

// The simulator in-process on the real clock, keeping what each test read
// saw of the waits by the simulator's own time stamps: clock readings of the
// bench's own between the calls would lengthen the very waits measured.
class WatchedSimulator : public board::Board {
 public:
  explicit WatchedSimulator(const sim::SimConfig& config) : sim_(config, [] { return nowNs(); }) {}

  int32_t getHighestBoardIndex() override { return sim_.highestBoardIndex(); }
  uint32_t getName(board::BoardIndex b, uint32_t capacity, char* buffer, uint32_t* length) override {
    return sim_.getName(b, capacity, buffer, length);
  }
  uint32_t getDeviceId(board::BoardIndex b, uint32_t* id) override { return sim_.getDeviceId(b, id); }
  uint32_t out32(board::BoardIndex b, uint32_t offset, uint32_t value) override { return sim_.out32(b, offset, value); }
  uint32_t in32(board::BoardIndex b, uint32_t offset) override {
    const uint32_t value = sim_.in32(b, offset);
    // The first read's gap runs from the start of time: no sample.
    if (offset == board::DataRegister && ++reads > 1) seen.push_back(sim_.lastReadTiming(b));
    return value;
  }

  std::vector<sim::SimBoard::ReadTiming> seen;

 private:
  // The clock the simulator library reads.
  static int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  }
  int64_t reads = 0;
  sim::SimBoard sim_;
};

// What the host added to the two waits of one read, as the board saw them.
struct Added {
  double mainUs = 0;
  double offUs = 0;  // to the gap before the read's address write
};

// The host's additions to back-to-back test reads at 11/1 µs, read by read.
std::vector<Added> hostOverhead() {
  sim::SimConfig config;
  WatchedSimulator sim(config);
  platform::Clock& clock = platform::clock();
  const board::FlashLink link{sim, 0, clock};
  const int64_t main = board::delayTicks("11", clock.counterFrequency());
  const int64_t off = board::delayTicks("1", clock.counterFrequency());
  for (int i = 0; i < 20000; ++i) board::readTestByteTimed(link, static_cast<uint16_t>(i), main, off);
  // A read with a wait over a microsecond late is a stretched probe, which
  // the calibration leaves out: so does the truth.
  std::vector<Added> added;
  for (const sim::SimBoard::ReadTiming& t : sim.seen) {
    const Added a{t.mainNs / 1e3 - 11, t.gapNs / 1e3 - 1};
    if (a.mainUs <= 1 && a.offUs <= 1) added.push_back(a);
  }
  return added;
}

double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The simulator's failure rate at requested delays: a read fails when its
// main wait, with what the host added, ends before the access time plus the
// recovery the gap before it left short, plus the uniform jitter. Averaged
// over the measured additions, so the truth carries the host's own spread
// (a median of each wait apart would misplace the curve below the knee,
// where both waits count).
double trueFailureRate(const std::vector<Added>& added, double mainUs, double offUs) {
  const sim::SimTimings t;
  double sum = 0;
  for (const Added& a : added) {
    const double threshold = t.accessUs + std::max(0.0, t.recoveryUs - (offUs + a.offUs));
    const double x = mainUs + a.mainUs - threshold;  // fails when the jitter exceeds x
    sum += std::clamp((t.jitterUs - x) / (2 * t.jitterUs), 0.0, 1.0);
  }
  return sum / static_cast<double>(added.size());
}

// The main delay at which the true failure rate falls to `rate`, by
// bisection (the rate only falls as the main delay grows).
double trueMainAt(const std::vector<Added>& added, double offUs, double rate) {
  double low = 0, high = 64;
  for (int i = 0; i < 60; ++i) {
    const double mid = (low + high) / 2;
    (trueFailureRate(added, mid, offUs) > rate ? low : high) = mid;
  }
  return high;
}

// The simulator's 50 % curve in requested delays.
double trueMain50(const std::vector<Added>& added, double offUs) { return trueMainAt(added, offUs, 0.5); }

// The smallest grid main delay at off 0 whose true failure rate is at most
// the target.
double trueS0(const std::vector<Added>& added, double target) {
  return std::ceil(trueMainAt(added, 0, target) / GridUs - 1e-9) * GridUs;
}

double curveMain50(const QJsonObject& curve, double offUs) {
  const double a = curve["floor_us"].toObject()["estimate"].toDouble();
  const double k = curve["rise_per_us"].toObject()["estimate"].toDouble();
  const double r = curve["knee_us"].toObject()["estimate"].toDouble();
  return a + k * std::max(0.0, r - offUs);
}

double worstError(const QJsonObject& curve, const std::vector<Added>& h) {
  if (!curve["floor_us"].isObject()) return INFINITY;
  double worst = 0;
  for (const double off : CheckedOffUs) worst = std::max(worst, std::abs(curveMain50(curve, off) - trueMain50(h, off)));
  if (std::getenv("VORLIN_BENCH_DETAIL") != nullptr) {
    for (const double off : CheckedOffUs) {
      std::fprintf(stderr, "  off %.1f: fitted %.3f true %.3f\n", off, curveMain50(curve, off), trueMain50(h, off));
    }
  }
  return worst;
}

struct Run {
  QJsonObject json;
  double seconds = 0;
};

// vorlin-flash as a user runs it, on the simulator at its default timing.
Run runProgram(const QStringList& args, uint64_t simSeed, const QString& stateHome) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const QString& name : env.keys()) {
    if (name.startsWith("ZENDRA_")) env.remove(name);
  }
  env.insert("ZENDRA_LIBRARY", VORLIN_SIM_LIBRARY);
  env.insert("ZENDRA_SIM_SEED", QString::number(simSeed));
  env.insert("XDG_STATE_HOME", stateHome);
  env.insert("VORLIN_FLASH_SHARED_DIR", stateHome + "/shared");
  QProcess program;
  program.setProcessEnvironment(env);
  const auto start = Clock::now();
  program.start(VORLIN_CLI_PROGRAM, QStringList{"--json"} + args);
  program.waitForFinished(-1);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const QJsonObject json = QJsonDocument::fromJson(program.readAllStandardOutput()).object();
  if (program.exitCode() != 0) {
    std::fprintf(stderr, "vorlin-flash %s: exit %d: %s\n", args.join(' ').toUtf8().constData(), program.exitCode(),
                 json["error"].toString().toUtf8().constData());
  }
  return {json, seconds};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The 95th percentile by nearest rank.
double p95(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(std::ceil(0.95 * static_cast<double>(v.size()))) - 1];
}

}  // namespace

void calibrationBench() {
  // About 15 s a seed: VORLIN_BENCH_QUICK settles for fewer.
  const int seeds = std::getenv("VORLIN_BENCH_QUICK") != nullptr ? 3 : 10;
  const std::vector<Added> h = hostOverhead();
  std::vector<double> mains, offs;
  for (const Added& a : h) {
    mains.push_back(a.mainUs);
    offs.push_back(a.offUs);
  }
  print("calibrate_host_overhead_main_us", medianOf(mains));
  print("calibrate_host_overhead_off_us", medianOf(offs));
  print("calibrate_seeds", seeds);

  QTemporaryDir stateHome;
  std::vector<double> probes, reads, errors, seconds, stepsAbove;
  for (int seed = 1; seed <= seeds; ++seed) {
    const Run run =
        runProgram({"calibrate", "--seed", QString::number(seed)}, static_cast<uint64_t>(seed), stateHome.path());
    const QJsonObject c = run.json["calibration"].toObject();
    // The locate step's probes; the confirmation runs' reads are set by the
    // target (29,956 a certified off delay at 1e-4) and printed apart.
    probes.push_back(c["probes"].toObject()["locate"].toDouble());
    reads.push_back(c["probes"].toObject()["certification"].toDouble());
    errors.push_back(worstError(c["curve"].toObject(), h));
    seconds.push_back(run.seconds);
    const QJsonArray certified = c["certified"].toArray();
    const QJsonObject atZero = certified.isEmpty() ? QJsonObject() : certified[0].toObject();
    stepsAbove.push_back(atZero["end"].toString() == "certified"
                             ? std::round((atZero["main_us"].toDouble() - trueS0(h, 1e-4)) / GridUs)
                             : INFINITY);
  }
  print("calibrate_probes", median(probes));
  print("calibrate_certification_reads", median(reads));
  print("calibrate_main50_err_p95_us", p95(errors));
  print("calibrate_s0_steps_above_truth", *std::max_element(stepsAbove.begin(), stepsAbove.end()));
  print("calibrate_s0_steps_above_truth_min", *std::min_element(stepsAbove.begin(), stepsAbove.end()));
  print("calibrate_seconds", median(seconds));

  // The staircase's own curve: the knee model over one full run's tally, as
  // analyze reports it. One run: its 95th percentile over the off delays
  // checked is, by nearest rank, the worst of them.
  const Run staircase = runProgram({"analyze", "--seed", "1"}, 1, stateHome.path());
  print("staircase_seconds", staircase.seconds);
  print("staircase_main50_err_p95_us", worstError(staircase.json["curve"].toObject(), h));
}
