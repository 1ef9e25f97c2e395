/*
 * Times one write cycle of the station window on eight simulated boards in this process. It writes
 * a random image and a job file with a serial rule, opens the job in the window and runs an event
 * loop until the boards are listed. Then it clicks start and runs the loop again until the cycle
 * ends. A probe set on the window gathers each event's delay, from which the p99 and the maximum
 * are printed.
 */
#include "bench/StationBench.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "bench/InProcessSim.h"
#include "bench/OwnFolders.h"
#include "flash/JobFile.h"
#include "gui/ErrorBox.h"
#include "gui/StationForm.h"

namespace {

using Clock = std::chrono::steady_clock;

void print(const char* name, double value) { std::printf("%s: %.4f\n", name, value); }

}  // namespace

void stationBench() {
  QTemporaryDir dir;
  useOwnFolders(dir);
  sim::SimConfig config;
  config.boards = 8;
  InProcessSim sim(config);

  // A sector's worth of image and a serial outside it, as a line's job has.
  std::vector<char> image(0x10000);
  std::mt19937 random(35);
  for (char& b : image) b = static_cast<char>(random());
  const QString imagePath = dir.filePath("image.bin");
  {
    QFile file(imagePath);
    file.open(QIODevice::WriteOnly);
    file.write(image.data(), static_cast<qint64>(image.size()));
  }
  flash::JobFile job;
  job.name = "bench";
  job.request.op = flash::JobOp::Write;
  job.request.file = imagePath.toStdString();
  job.request.flashStart = 0x20000;
  flash::SerialRule serial;
  // The image covers 0x20000 to 0x2FFFF, so the serial at 0x7FFF0 does not overlap it.
  serial.address = 0x7FFF0;
  serial.first = 1;
  serial.last = 1'000'000;
  serial.ledger = dir.filePath("bench.ledger");
  job.serial = serial;
  const QString jobPath = dir.filePath("bench.vfjob");
  QStringList errors;
  gui::setErrorPresenter([&](const QString&, const QString& text) { errors.push_back(text); });
  try {
    flash::saveJobFile(job, jobPath);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "station bench: %s\n", e.what());
    return;
  }

  // Declared outside the window's block because the probe appends to it while the window lives and
  // the figures are worked out after it is gone.
  std::vector<double> latencyMs;
  {
    gui::StationForm form(sim, QStringLiteral("in-process simulator"), false);
    form.show();
    form.setEventLatencyProbe([&](std::chrono::nanoseconds late) {
      latencyMs.push_back(std::chrono::duration<double, std::milli>(late).count());
    });
    QEventLoop loop;
    QObject::connect(&form, &gui::StationForm::boardsListed, &loop, &QEventLoop::quit);
    QObject::connect(&form, &gui::StationForm::cycleEnded, &loop, &QEventLoop::quit);
    if (!form.openJob(jobPath)) return;
    // Both signals quit the same loop: this run ends with the listing, the one after StartClick
    // with the cycle. A quit that comes before exec has no effect, so the signal has to arrive
    // while the loop runs.
    loop.exec();
    latencyMs.clear();  // the listing's are not a cycle's
    const auto start = Clock::now();
    form.StartClick();
    loop.exec();
    print("station_cycle_8_s", std::chrono::duration<double>(Clock::now() - start).count());
  }
  for (const QString& e : errors) std::fprintf(stderr, "station bench: %s\n", qPrintable(e));
  std::sort(latencyMs.begin(), latencyMs.end());
  // For 400 events this is index 396, with three later ones above it; with no events the figure is
  // 0.
  const double p99 = latencyMs.empty() ? 0 : latencyMs[std::min(latencyMs.size() - 1, latencyMs.size() * 99 / 100)];
  print("station_events", static_cast<double>(latencyMs.size()));
  print("station_event_latency_p99_ms", p99);
  print("station_event_latency_max_ms", latencyMs.empty() ? 0 : latencyMs.back());
  gui::setErrorPresenter({});
}
