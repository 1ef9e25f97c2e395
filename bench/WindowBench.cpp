#include "bench/WindowBench.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <vector>

#include "bench/InProcessSim.h"
#include "board/FlashOperations.h"
#include "board/Ticks.h"
#include "gui/ErrorBox.h"
#include "gui/FileDialogs.h"
#include "gui/MainForm.h"
#include "platform/Clock.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void print(const char* name, double value) { std::printf("%s: %.4f\n", name, value); }

}  // namespace

void windowBench() {
  QTemporaryDir dir;
  const QString previousDir = QDir::currentPath();
  QDir::setCurrent(dir.path());  // the upload's backup goes here
  InProcessSim sim(sim::SimConfig{});
  platform::Clock& clock = platform::clock();
  const board::FlashLink link{sim, 0, clock};
  const int64_t ticks = board::delayTicks("16", clock.counterFrequency());

  std::vector<uint8_t> image(board::FlashSize);
  std::mt19937 random(11);
  for (auto& b : image) b = static_cast<uint8_t>(random());
  const QString imagePath = dir.filePath("image.bin");
  {
    QFile file(imagePath);
    file.open(QIODevice::WriteOnly);
    file.write(reinterpret_cast<const char*>(image.data()), static_cast<qint64>(image.size()));
  }
  gui::FileDialog::setScript([&](const gui::FileDialog& d) -> std::optional<QString> {
    if (d.kind() == gui::FileDialog::Kind::Open) return imagePath;
    return std::nullopt;  // the download's bytes are not saved: the read is what is timed
  });
  QStringList errors;
  gui::setErrorPresenter([&](const QString&, const QString& text) { errors.push_back(text); });

  gui::TMainForm form(sim, false);
  form.show();
  QApplication::processEvents();
  form.OpenButtonClick();
  form.FlashStartEdit->setText("0");
  form.FlashEndEdit->setText("7FFFF");
  form.FileStartEdit->setText("0");
  form.FileEndEdit->setText("7FFFF");

  // The window's default settings: sector erase, 16 µs, Pre Read, no verify.
  // The floor is the same erase and byte loop called on this thread.
  const auto floorUpload = [&] {
    const auto start = Clock::now();
    board::eraseSectors(link, board::unlockWord(board::readDeviceId(link)), 0, 7);
    board::programRange(link, 0, image, true, ticks);
    return secondsSince(start);
  };
  const auto floorDownload = [&] {
    const auto start = Clock::now();
    board::readRange(link, 0, board::FlashSize, true, ticks);
    return secondsSince(start);
  };

  // A 10 ms timer on the window's thread: how late it fires while an upload
  // runs on the board thread.
  std::vector<double> lateMs;
  QElapsedTimer sinceLast;
  QTimer timer;
  timer.setTimerType(Qt::PreciseTimer);
  timer.setInterval(10);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    if (sinceLast.isValid()) lateMs.push_back(std::max(0.0, static_cast<double>(sinceLast.nsecsElapsed()) / 1e6 - 10));
    sinceLast.start();
  });
  const auto windowUpload = [&] {
    sinceLast.invalidate();
    timer.start();
    const auto start = Clock::now();
    gui::guarded([&] { form.UploadButtonClick(); });
    const double seconds = secondsSince(start);
    timer.stop();
    return seconds;
  };
  const auto windowDownload = [&] {
    const auto start = Clock::now();
    gui::guarded([&] { form.DownloadButtonClick(); });
    return secondsSince(start);
  };

  // Each side twice, in the order floor, window, window, floor, and the
  // faster run of each: a drift in the machine's load over the minutes of
  // the run then weighs on both sides alike.
  double upFloor = floorUpload();
  double upWindow = windowUpload();
  upWindow = std::min(upWindow, windowUpload());
  upFloor = std::min(upFloor, floorUpload());
  double downFloor = floorDownload();
  double downWindow = windowDownload();
  downWindow = std::min(downWindow, windowDownload());
  downFloor = std::min(downFloor, floorDownload());

  for (const QString& e : errors) std::fprintf(stderr, "window bench: %s\n", qPrintable(e));
  print("window_upload_512k_wall_s", upWindow);
  print("window_upload_over_floor", upWindow / upFloor);
  print("window_download_512k_wall_s", downWindow);
  print("window_download_over_floor", downWindow / downFloor);
  std::sort(lateMs.begin(), lateMs.end());
  const double p99 = lateMs.empty() ? 0 : lateMs[std::min(lateMs.size() - 1, lateMs.size() * 99 / 100)];
  print("window_event_latency_p99_ms", p99);
  print("window_event_latency_max_ms", lateMs.empty() ? 0 : lateMs.back());
  gui::FileDialog::setScript({});
  gui::setErrorPresenter({});
  QDir::setCurrent(previousDir);
}
