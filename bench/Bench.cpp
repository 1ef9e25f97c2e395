// vorlin-bench: how much the tool adds on top of the waits it is asked for.
// The waits are fixed by the user's delays, so the figures are overheads and
// ratios of wall time to the waits and settle times requested (ideal 1.00).
// Each figure is printed as "name: value" on a line of its own.
#include <QApplication>
#include <QPlainTextEdit>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "analysis/BoundaryFit.h"
#include "analysis/DelayAnalysis.h"
#include "analysis/KneeFit.h"
#include "analysis/TestFill.h"
#include "bench/ApiBench.h"
#include "bench/CalibrationBench.h"
#include "bench/CommandLineBench.h"
#include "bench/CycleBench.h"
#include "bench/EngineBench.h"
#include "bench/GangBench.h"
#include "bench/ServeBench.h"
#include "bench/StationBench.h"
#include "bench/WindowBench.h"
#include "board/BoardLibrary.h"
#include "board/FlashOperations.h"
#include "board/Ticks.h"
#include "gui/MainForm.h"
#include "map/MapData.h"
#include "map/MapFiles.h"
#include "platform/Clock.h"
#include "randomity/Randomity.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void print(const char* name, double value) { std::printf("%s: %.4f\n", name, value); }

// Processor time of the calling thread: for work that only computes, a
// measure that other processes on the machine do not stretch.
double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::unique_ptr<board::BoardLibrary> loadSimulator(bool timed) {
  if (timed) {
    for (const char* name : {"ZENDRA_SIM_ACCESS_US", "ZENDRA_SIM_RECOVERY_US", "ZENDRA_SIM_JITTER_US",
                             "ZENDRA_SIM_PROGRAM_US", "ZENDRA_SIM_SECTOR_ERASE_MS", "ZENDRA_SIM_CHIP_ERASE_MS"})
      unsetenv(name);
  } else {
    for (const char* name : {"ZENDRA_SIM_ACCESS_US", "ZENDRA_SIM_RECOVERY_US", "ZENDRA_SIM_JITTER_US",
                             "ZENDRA_SIM_PROGRAM_US", "ZENDRA_SIM_SECTOR_ERASE_MS", "ZENDRA_SIM_CHIP_ERASE_MS"})
      setenv(name, "0", 1);
  }
  unsetenv("ZENDRA_SIM_STATE_DIR");
  setenv("ZENDRA_SIM_BOARDS", "1", 1);
  return board::BoardLibrary::load(VORLIN_SIM_LIBRARY);
}

// Read and program cycles per second with no wait, through the loaded
// library: the cost of the tool's own byte loop plus two library calls.
void cyclesAtDelayZero(board::Board& sim) {
  const board::FlashLink link{sim, 0, platform::clock()};
  const std::vector<uint8_t> bytes(board::FlashSize, 0x5A);
  const auto start = Clock::now();
  board::programRange(link, 0, bytes, false, 0);
  const double programSeconds = secondsSince(start);
  const auto readStart = Clock::now();
  const std::vector<uint8_t> back = board::readRange(link, 0, board::FlashSize, false, 0);
  const double readSeconds = secondsSince(readStart);
  print("program_cycles_per_second_delay0", board::FlashSize / programSeconds);
  print("read_cycles_per_second_delay0", board::FlashSize / readSeconds);
}

// How far past its deadline the busy-wait returns, in µs.
void busyWaitOvershoot() {
  platform::Clock& clock = platform::clock();
  for (const int micros : {1, 16, 128}) {
    const int64_t ticks = board::delayTicks(QString::number(micros), clock.counterFrequency());
    std::vector<double> overshoot;
    const int rounds = micros >= 128 ? 5000 : 20000;
    overshoot.reserve(rounds);
    for (int i = 0; i < rounds; ++i) {
      const int64_t before = clock.counter();
      board::busyWait(clock, ticks);
      const int64_t after = clock.counter();
      overshoot.push_back(static_cast<double>(after - before - ticks) * 1e6 / clock.counterFrequency());
    }
    std::sort(overshoot.begin(), overshoot.end());
    const std::string name = "busy_wait_" + std::to_string(micros) + "us_overshoot_us";
    // The mean shows what stalls of the machine (interrupts, the hypervisor)
    // add on average; the median what the loop itself costs.
    double sum = 0;
    for (const double o : overshoot) sum += o;
    print((name + "_mean").c_str(), sum / overshoot.size());
    print(("busy_wait_" + std::to_string(micros) + "us_share_stalled_over_5us").c_str(),
          static_cast<double>(overshoot.end() - std::upper_bound(overshoot.begin(), overshoot.end(), 5.0)) /
              overshoot.size());
    print((name + "_median").c_str(), overshoot[overshoot.size() / 2]);
    print((name + "_p99").c_str(), overshoot[overshoot.size() * 99 / 100]);
  }
}

// A whole-flash download and upload at the default 16 µs on the timed
// simulator, against the waits and settle times they ask for.
void flashAt16us(board::Board& sim) {
  platform::Clock& clock = platform::clock();
  const board::FlashLink link{sim, 0, clock};
  const int64_t ticks = board::delayTicks("16", clock.counterFrequency());
  const double waitSeconds = static_cast<double>(ticks) / clock.counterFrequency();

  auto start = Clock::now();
  const std::vector<uint8_t> bytes = board::readRange(link, 0, board::FlashSize, false, ticks);
  double wall = secondsSince(start);
  print("download_512k_16us_wall_s", wall);
  print("download_16us_wall_over_waits", wall / (board::FlashSize * waitSeconds));

  std::vector<uint8_t> data(board::FlashSize);
  std::mt19937 random(7);
  for (auto& b : data) b = static_cast<uint8_t>(random());
  start = Clock::now();
  board::flashCommand(link, board::ChipEraseOpcode, board::ChipEraseSettleMs);
  board::programRange(link, 0, data, false, ticks);
  wall = secondsSince(start);
  print("upload_512k_chip_erase_16us_wall_s", wall);
  print("upload_16us_wall_over_waits", wall / (board::FlashSize * waitSeconds + board::ChipEraseSettleMs / 1000.0));
  const std::vector<uint8_t> back = board::readRange(link, 0, board::FlashSize, false, ticks);
  int64_t wrong = 0;
  for (size_t i = 0; i < back.size(); ++i) wrong += back[i] != data[i] ? 1 : 0;
  print("upload_16us_bytes_wrong", static_cast<double>(wrong));
}

// 64 KiB of test fill from the byte stream, against std::mt19937.
void fillGeneration() {
  constexpr int rounds = 200;
  std::vector<uint8_t> fill(0x10000);
  randomity::Generator generator(platform::clock());
  auto start = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    generator.seed(static_cast<uint32_t>(r + 1));
    for (auto& b : fill) b = generator.byte();
  }
  const double ours = secondsSince(start) / rounds;
  start = Clock::now();
  uint32_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    std::mt19937 reference(static_cast<uint32_t>(r + 1));
    for (size_t i = 0; i < fill.size(); i += 4) {
      const uint32_t word = reference();
      fill[i] = static_cast<uint8_t>(word);
      fill[i + 1] = static_cast<uint8_t>(word >> 8);
      fill[i + 2] = static_cast<uint8_t>(word >> 16);
      fill[i + 3] = static_cast<uint8_t>(word >> 24);
    }
    sink += fill[r];
  }
  const double reference = secondsSince(start) / rounds;
  print("fill_64k_randomity_us", ours * 1e6);
  print("fill_64k_std_mt19937_us", reference * 1e6 + (sink == 0xFFFFFFFF ? 1 : 0));
  print("fill_64k_randomity_over_std_mt19937", ours / reference);
}

// The main window's log: 10,000 lines, each repainted as it comes.
void logLines(board::Board& sim) {
  gui::TMainForm form(sim, false);
  form.show();
  QApplication::processEvents();
  const auto start = Clock::now();
  for (int i = 0; i < 10000; ++i) form.Log(QString("Erasing sector %1…").arg(i));
  const double wall = secondsSince(start);
  print("log_10000_lines_s", wall);
  print("log_line_us", wall / 10000 * 1e6);
}

// A full analysis run from 128/16 µs on the timed simulator: wall time
// against the busy-waits it asked for, the time outside them per probe, and
// where the staircase spent its probes.
void analysisRun(board::Board& sim) {
  platform::Clock& clock = platform::clock();
  const board::FlashLink link{sim, 0, clock};
  const int64_t frequency = clock.counterFrequency();
  randomity::Generator generator(clock);
  generator.seed(12345);
  const std::vector<uint8_t> fill = analysis::GenerateFill(generator);
  const int64_t programMain = board::delayTicks("16", frequency);
  const int64_t programOff = board::delayTicks("2", frequency);
  board::flashCommand(link, static_cast<uint8_t>(board::TestBase / board::SectorSize), 600);
  for (size_t i = 0; i < fill.size(); ++i)
    board::writeTestByte(link, static_cast<uint16_t>(i), fill[i], programMain, programOff);

  analysis::DelayAnalysis analysis("128", "16", frequency, fill);
  int64_t waitedTicks = 0;
  std::map<int32_t, int> probesPerMainTenths;
  analysis::AnalysisIo io;
  io.randomWord = [&] { return generator.word(); };
  io.randomBit = [&] { return generator.bit(); };
  io.readTestByte = [&](uint16_t offset, int64_t mainTicks, int64_t offTicks) {
    waitedTicks += std::max<int64_t>(mainTicks, 0) + std::max<int64_t>(offTicks, 0);
    return board::readTestByteTimed(link, offset, mainTicks, offTicks);
  };
  int lastPercent = 0;
  io.progress = [&](int percent) { lastPercent = percent; };
  // Counting where the probes went needs the delays per probe: the word
  // stream is wrapped to note the delays of the probe about to start.
  const auto randomWord = io.randomWord;
  io.randomWord = [&] {
    ++probesPerMainTenths[analysis.mainTenths()];
    return randomWord();
  };
  const auto start = Clock::now();
  const QStringList report = analysis.run(io);
  const double wall = secondsSince(start);
  const double waits = static_cast<double>(waitedTicks) / frequency;
  print("analysis_102400_probes_wall_s", wall);
  print("analysis_wall_over_waits", wall / waits);
  print("analysis_outside_waits_per_probe_us", (wall - waits) / analysis::ProbeCount * 1e6);
  print("analysis_report_lines", report.size());
  print("analysis_progress_last_percent", lastPercent);

  // The boundary the map reports: fitted over all cells and over the off
  // delays that leave the board its 2 µs of recovery (the simulator's access
  // time is 11.0 µs; the waits end a little late, so a little below).
  const auto fitStart = Clock::now();
  const analysis::BoundaryFits fits = analysis::fitBoundary(analysis.tally());
  const double fitMs = secondsSince(fitStart) * 1e3;
  const analysis::BoundaryFit fromTwo = analysis::fitPooled(analysis.tally(), 20);
  int64_t stretched = 0;
  analysis.tally().forEachVisited([&](int32_t, int32_t, const analysis::TallyCell& c) { stretched += c.Stretched; });
  print("analysis_stretched_probes", static_cast<double>(stretched));
  print("analysis_fit_all_columns_ms", fitMs);
  if (fits.pooled.fitted()) print("analysis_pooled_fifty_us", fits.pooled.fiftyUs);
  if (fromTwo.fitted()) {
    print("analysis_pooled_off_from_2us_fifty_us", fromTwo.fiftyUs);
    print("analysis_pooled_off_from_2us_margin_us", fromTwo.marginUs);
  }
  // The rows that took at least 1% of the probes: the staircase's path.
  for (const auto& [tenths, probes] : probesPerMainTenths) {
    if (probes * 100 >= analysis::ProbeCount) {
      std::printf("analysis_probes_at_main_%d.%dus: %d\n", tenths / 10, tenths % 10, probes);
    }
  }
}

// The knee model's fit with its 200-resample bands over a tally shaped like a
// full staircase run: 491 off delays from 0 to 49 µs, each with a dozen main
// delays across its 50 % point (11 µs, rising 1 µs per µs below a knee at
// 2 µs), well sampled near the knee and thinly above it, counts drawn with a
// fixed seed. What the analysis window and analyze add after a run.
void kneeFitOfAFullRun() {
  std::mt19937_64 random(5);
  std::vector<analysis::Cell> cells;
  for (int32_t off = 0; off <= 490; ++off) {
    const double fifty = 11.0 + std::max(0.0, 2.0 - off / 10.0);
    const int64_t total = off <= 30 ? 60 : 8;
    for (int32_t step = -6; step <= 6; ++step) {
      const double main = std::round((fifty + step * 0.1) * 10) / 10;
      const double rate = 1.0 / (1.0 + std::exp(8 * (main - fifty)));
      std::binomial_distribution<int64_t> draw(total, rate);
      cells.push_back({main, off / 10.0, draw(random), total});
    }
  }
  const auto start = Clock::now();
  const double cpuStart = threadCpuSeconds();
  const analysis::KneeFit fit = analysis::fitKnee(cells);
  const double cpu = threadCpuSeconds() - cpuStart;
  print("knee_fit_full_run_cells", static_cast<double>(cells.size()));
  // The processor time the fit took: what it costs, the same alone and
  // inside the full run; its wall time beside it grows with whatever else
  // the machine runs (about 16-fold at a load of 18 on 2 cores).
  print("knee_fit_full_run_ms", cpu * 1e3);
  print("knee_fit_full_run_wall_ms", secondsSince(start) * 1e3);
  print("knee_fit_full_run_knee_us", fit.curveFitted() ? fit.kneeUs.estimate : -1);
}

// The map of a 5,000-cell tally (50 main delays by 100 off delays, rates
// falling across the boundary, some cells probed once, some stretched) drawn
// and encoded as PNG and as SVG: the best of five, in milliseconds.
void mapRendering() {
  analysis::TallyTable table;
  for (int32_t main = 100; main < 150; ++main) {
    for (int32_t off = 0; off < 100; ++off) {
      const int32_t total = (main + off) % 9 == 0 ? 1 : 2 + (main * 7 + off) % 40;
      const double rate = 1.0 / (1.0 + std::exp((main - 112 - 10.0 / (1 + off)) / 1.5));
      const auto fails = static_cast<int32_t>(std::lround(rate * total));
      for (int32_t i = 0; i < total; ++i) table.record(main, off, i < fails, i % 17 == 3);
    }
  }
  const delaymap::DelayMapData data =
      delaymap::DelayMapData::fromTally(std::move(table), 1280, 160, "bench board", "now");
  const auto best = [](const std::function<QByteArray()>& draw, qsizetype& size) {
    double fastest = 1e9;
    for (int round = 0; round < 5; ++round) {
      const auto start = Clock::now();
      size = draw().size();
      fastest = std::min(fastest, secondsSince(start) * 1e3);
    }
    return fastest;
  };
  qsizetype pngBytes = 0, svgBytes = 0;
  print("map_cells", static_cast<double>(data.cells));
  print("map_5000_cells_png_ms", best([&] { return delaymap::delayMapPng(data); }, pngBytes));
  print("map_5000_cells_svg_ms", best([&] { return delaymap::delayMapSvg(data); }, svgBytes));
  print("map_5000_cells_png_kib", pngBytes / 1024.0);
  print("map_5000_cells_svg_kib", svgBytes / 1024.0);
}

// The groups of the full run, in its order; --only picks some, in the order
// given (to see whether one group's figure depends on what ran before it).
struct Group {
  const char* name;
  std::function<void()> run;
  bool needsWindows;
};

// One timed simulator for the groups that share it, as one board would be.
board::Board& timedSimulator() {
  static const std::unique_ptr<board::BoardLibrary> library = loadSimulator(true);
  return *library;
}

std::vector<Group> groups() {
  return {
      {"overshoot", busyWaitOvershoot, false},
      {"fill", fillGeneration, false},
      {"calibration", calibrationBench, false},
      {"cycles", [] { cyclesAtDelayZero(*loadSimulator(false)); }, false},
      {"engine", engineBench, false},
      {"gang", gangBench, false},
      {"cycle", cycleBench, false},
      {"flash16", [] { flashAt16us(timedSimulator()); }, true},
      {"log", [] { logLines(timedSimulator()); }, true},
      {"window", windowBench, true},
      {"analysis", [] { analysisRun(timedSimulator()); }, true},
      {"knee-fit", kneeFitOfAFullRun, false},
      {"map", mapRendering, true},
      {"command-line", commandLineBench, true},
      {"api", apiBench, false},
      {"station", stationBench, true},
      {"serve", serveBench, false},
  };
}

int runGroups(int argc, char** argv, const std::vector<std::string>& names) {
  const std::vector<Group> all = groups();
  std::vector<const Group*> chosen;
  for (const std::string& name : names) {
    const auto found = std::find_if(all.begin(), all.end(), [&](const Group& g) { return name == g.name; });
    if (found == all.end()) {
      std::fprintf(stderr, "vorlin-bench: no group %s; the groups:", name.c_str());
      for (const Group& g : all) std::fprintf(stderr, " %s", g.name);
      std::fprintf(stderr, "\n");
      return 2;
    }
    chosen.push_back(&*found);
  }
  std::optional<QApplication> app;
  for (const Group* g : chosen) {
    if (g->needsWindows && !app) app.emplace(argc, argv);
    g->run();
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  std::vector<std::string> names;
  const std::string first = argc > 1 ? argv[1] : "";
  // One group's figures alone: minutes instead of the whole run.
  if (first == "--gang") {
    names = {"gang"};
  } else if (first == "--knee-fit") {
    names = {"knee-fit"};
  } else if (first == "--window") {
    names = {"window"};
  } else if (first == "--calibration") {
    names = {"calibration"};
  } else if (first == "--write-engine-only") {
    names = {"write-engine"};
  } else if (first == "--only" && argc > 2) {
    std::string list = argv[2];
    for (size_t at = 0; at <= list.size();) {
      const size_t comma = std::min(list.find(',', at), list.size());
      names.push_back(list.substr(at, comma - at));
      at = comma + 1;
    }
  } else {
    for (const Group& g : groups()) names.push_back(g.name);
  }
  if (names == std::vector<std::string>{"write-engine"}) {
    QApplication app(argc, argv);
    writeEngineBench();
    return 0;
  }
  return runGroups(argc, argv, names);
}
