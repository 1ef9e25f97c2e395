// The command line beside the window, in one run, on the timed simulator.
//
// The floor is a bare loop of the same busy-waits (and erase sleeps) with no
// library call: on a virtual machine it is itself a little longer than the
// waits asked for, because the hypervisor stalls some of them. The floor and
// the operation take turns, Rounds times each, and the ratio is that of the
// two shortest: on a machine shared with other work the shortest run is the
// one least disturbed by it.
//
// The window's upload and download run through the real window (offscreen,
// dialogs scripted). The command line's read and write run as processes of
// the real program, start-up and library loading included. The analysis runs
// in-process through the same core calls as the command line's analyze,
// recording each read's delays so the floor can replay exactly those waits.
#include "bench/CommandLineBench.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "analysis/DelayAnalysis.h"
#include "analysis/TestArea.h"
#include "analysis/TestFill.h"
#include "bench/OwnFolders.h"
#include "board/BoardLibrary.h"
#include "board/FlashOperations.h"
#include "board/Ticks.h"
#include "gui/FileDialogs.h"
#include "gui/MainForm.h"
#include "platform/Clock.h"
#include "randomity/Randomity.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

constexpr int Rounds = 2;

void print(const char* name, double value) {
  std::printf("%s: %.4f\n", name, value);
  std::fflush(stdout);
}

const char* const TimingVariables[] = {"ZENDRA_SIM_ACCESS_US",       "ZENDRA_SIM_RECOVERY_US",
                                       "ZENDRA_SIM_JITTER_US",       "ZENDRA_SIM_PROGRAM_US",
                                       "ZENDRA_SIM_SECTOR_ERASE_MS", "ZENDRA_SIM_CHIP_ERASE_MS"};

// The simulator with its default timings, one board, in memory.
void useTimedSimulator() {
  for (const char* name : TimingVariables) unsetenv(name);
  unsetenv("ZENDRA_SIM_STATE_DIR");
  setenv("ZENDRA_SIM_BOARDS", "1", 1);
  setenv("ZENDRA_LIBRARY", VORLIN_SIM_LIBRARY, 1);
}

int64_t ticksOf(const char* microseconds) {
  return board::delayTicks(microseconds, platform::clock().counterFrequency());
}

// `waits` busy-waits of `ticks`, after a sleep of sleepMs: what an operation
// asks of the machine, without the board.
double floorSeconds(int64_t waits, int64_t ticks, uint32_t sleepMs = 0) {
  platform::Clock& clock = platform::clock();
  const auto start = Clock::now();
  if (sleepMs > 0) clock.sleepMs(sleepMs);
  for (int64_t i = 0; i < waits; ++i) board::busyWait(clock, ticks);
  return secondsSince(start);
}

// Floor and operation in turns; prints the shortest of each and their ratio.
template <typename Floor, typename Operation>
void againstFloor(const char* name, Floor&& floor, Operation&& operation) {
  double bestFloor = 1e300;
  double bestWall = 1e300;
  for (int round = 0; round < Rounds; ++round) {
    bestFloor = std::min(bestFloor, floor());
    bestWall = std::min(bestWall, operation());
  }
  const std::string prefix(name);
  print((prefix + "_floor_s").c_str(), bestFloor);
  print((prefix + "_wall_s").c_str(), bestWall);
  print((prefix + "_wall_over_floor").c_str(), bestWall / bestFloor);
}

struct ProgramRun {
  double seconds = 0;
  QJsonObject json;  // with --json
};

ProgramRun runProgramFor(const QStringList& args) {
  QProcess program;
  const auto start = Clock::now();
  program.start(VORLIN_CLI_PROGRAM, args);
  if (!program.waitForFinished(600000) || program.exitStatus() != QProcess::NormalExit || program.exitCode() != 0) {
    std::fprintf(stderr, "vorlin-flash %s failed: %s\n", args.join(' ').toLocal8Bit().constData(),
                 program.readAllStandardError().constData());
    std::exit(1);
  }
  const double seconds = secondsSince(start);
  return {seconds, QJsonDocument::fromJson(program.readAllStandardOutput()).object()};
}

double runProgram(const QStringList& args) { return runProgramFor(args).seconds; }

// The waits a write asked for, from its --json: a delay after each read
// cycle (its plan reads and the verify of what it changed) and each program
// cycle, and a settle after each erase.
struct WriteWaits {
  int64_t cycles = 0;
  uint32_t settleMs = 0;
};

WriteWaits waitsOf(const QJsonObject& write) {
  WriteWaits w;
  w.cycles = write["read"].toInteger() + write["programmed"].toInteger() + write["restored"].toInteger();
  if (write["chip_erased"].toBool()) {
    w.settleMs = board::ChipEraseSettleMs;
  } else {
    w.settleMs = static_cast<uint32_t>(write["sectors_erased"].toArray().size()) * board::SectorEraseSettleMs;
  }
  return w;
}

void writeBytes(const QString& path, const std::vector<uint8_t>& bytes) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly) ||
      file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size())) !=
          static_cast<qint64>(bytes.size())) {
    std::fprintf(stderr, "cannot write %s\n", path.toLocal8Bit().constData());
    std::exit(1);
  }
}

std::vector<uint8_t> randomImage(unsigned seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> image(board::FlashSize);
  for (auto& b : image) b = static_cast<uint8_t>(random());
  return image;
}

// Random bytes (none 0xFF) with runs of 0xFF padding, 40 % of the image, as
// FPGA images carry them.
std::vector<uint8_t> paddedImage(unsigned seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> image(board::FlashSize);
  size_t i = 0;
  while (i < image.size()) {
    const size_t data = std::min<size_t>(image.size() - i, 1536 + random() % 3072);
    for (size_t k = 0; k < data; ++k) image[i++] = static_cast<uint8_t>(random() % 255);
    const size_t padding = std::min<size_t>(image.size() - i, data * 2 / 3);
    for (size_t k = 0; k < padding; ++k) image[i++] = board::ErasedByte;
  }
  return image;
}

// The real main window on the simulator with a whole-flash image opened, set
// to upload all of it with a chip erase at 16 µs, no pre-read; its dialogs
// answer from `answers`, and its backups go to the folder.
class WindowRig {
 public:
  WindowRig(const QString& folder, const QString& image)
      : library_(board::BoardLibrary::load(VORLIN_SIM_LIBRARY)), previousDir_(QDir::currentPath()) {
    QDir::setCurrent(folder);
    answers.push_back(image);
    gui::FileDialog::setScript([this](const gui::FileDialog&) -> std::optional<QString> {
      if (answers.empty()) return std::nullopt;
      const QString answer = answers.front();
      answers.erase(answers.begin());
      return answer;
    });
    form_.emplace(*library_, false);
    gui::TMainForm& form = *form_;
    form.show();
    QApplication::processEvents();
    form.OpenButtonClick();
    form.FileEndEdit->setText("7FFFF");
    form.FlashEndEdit->setText("7FFFF");
    form.EraseTechniqueItem1->setChecked(true);
    form.PreReadCheck->setChecked(false);
    form.DelayEdit->setText("16");
  }
  ~WindowRig() {
    form_.reset();
    gui::FileDialog::setScript({});
    QDir::setCurrent(previousDir_);
  }
  WindowRig(const WindowRig&) = delete;
  WindowRig& operator=(const WindowRig&) = delete;

  gui::TMainForm& form() { return *form_; }
  std::vector<QString> answers;

 private:
  std::unique_ptr<board::BoardLibrary> library_;
  QString previousDir_;
  std::optional<gui::TMainForm> form_;
};

// Upload (chip erase, no pre-read) and download of the whole flash through
// the real main window at 16 µs.
void windowAt16us(const QString& folder, int64_t ticks16) {
  const QString image = folder + "/window-image.bin";
  writeBytes(image, randomImage(11));
  {
    WindowRig rig(folder, image);
    gui::TMainForm& form = rig.form();
    std::vector<QString>& answers = rig.answers;

    againstFloor(
        "window_upload_512k_16us_chip_erase",
        [&] { return floorSeconds(board::FlashSize, ticks16, board::ChipEraseSettleMs); },
        [&] {
          const auto start = Clock::now();
          form.UploadButtonClick();
          return secondsSince(start);
        });
    againstFloor(
        "window_download_512k_16us", [&] { return floorSeconds(board::FlashSize, ticks16); },
        [&] {
          answers.push_back(folder + "/window-download.bin");
          const auto start = Clock::now();
          form.DownloadButtonClick();
          return secondsSince(start);
        });
  }
}

// vorlin-flash read and write --full of the whole flash at 16 µs, as
// processes. The write always reads back what it changed, so its floor holds
// those reads' waits too, counted from its own report.
void commandLineAt16us(const QString& folder, int64_t ticks16) {
  const QString image = folder + "/cli-image.bin";
  writeBytes(image, randomImage(12));

  againstFloor(
      "cli_read_512k_16us", [&] { return floorSeconds(board::FlashSize, ticks16); },
      [&] {
        return runProgram({"--quiet", "read", "-o", folder + "/cli-read.bin"});
      });
  const QStringList write{"--json", "write", image, "--erase", "chip", "--full"};
  const WriteWaits waits = waitsOf(runProgramFor(write).json);
  print("cli_write_full_512k_16us_chip_erase_wait_cycles", static_cast<double>(waits.cycles));
  againstFloor(
      "cli_write_full_512k_16us_chip_erase", [&] { return floorSeconds(waits.cycles, ticks16, waits.settleMs); },
      [&] { return runProgram(write); });
}

// The default write, which leaves 0xFF bytes as the erase left them, against
// writing every byte, 0xFF too, as the window's upload does, on an image that
// is 40 % padding: both erase the chip, program the image and read it back.
void erasedByteSkip(const QString& folder) {
  const std::vector<uint8_t> image = paddedImage(13);
  int64_t padding = 0;
  for (const uint8_t b : image) padding += b == board::ErasedByte ? 1 : 0;
  const QString path = folder + "/padded-image.bin";
  writeBytes(path, image);
  // The ratio times programming alone on both sides: the command line's
  // program phase (from its --json), which leaves out the 0xFF bytes, and
  // the window's byte loop over every byte after the same chip erase. The
  // whole runs differ by more than the skip (the command line's erase check
  // and sample reads), so their wall times are printed but not compared.
  const auto library = board::BoardLibrary::load(VORLIN_SIM_LIBRARY);
  const board::FlashLink link{*library, 0, platform::clock()};
  const int64_t ticks16 = ticksOf("16");
  double skipping = 1e300, every = 1e300, skippingWall = 1e300, everyWall = 1e300;
  {
    WindowRig rig(folder, path);
    rig.form().VerifyCheck->setChecked(true);
    for (int round = 0; round < Rounds; ++round) {
      const ProgramRun run = runProgramFor({"--json", "write", path, "--erase", "chip"});
      skippingWall = std::min(skippingWall, run.seconds);
      skipping = std::min(skipping, run.json["phase_seconds"].toObject()["program"].toDouble());
      const auto start = Clock::now();
      rig.form().UploadButtonClick();
      everyWall = std::min(everyWall, secondsSince(start));
      board::eraseChip(link, board::unlockWord(board::readDeviceId(link)));
      const auto programStart = Clock::now();
      board::programRange(link, 0, image, false, ticks16);
      every = std::min(every, secondsSince(programStart));
    }
  }
  print("padded_image_share_0xFF", static_cast<double>(padding) / static_cast<double>(image.size()));
  print("cli_write_padded_default_wall_s", skippingWall);
  print("window_upload_padded_every_byte_wall_s", everyWall);
  print("cli_write_padded_program_s", skipping);
  print("every_byte_program_s", every);
  print("cli_write_padded_program_over_every_byte", skipping / every);
}

// A full analysis from 128/16 µs through the command line's core calls; the
// floor replays the very waits its reads asked for.
void analysisAgainstFloor() {
  const auto library = board::BoardLibrary::load(VORLIN_SIM_LIBRARY);
  platform::Clock& clock = platform::clock();
  const board::FlashLink link{*library, 0, clock};
  const int64_t frequency = clock.counterFrequency();
  randomity::Generator generator(clock);
  generator.seed(2024);
  const std::vector<uint8_t> fill = analysis::GenerateFill(generator);
  analysis::eraseTestSector(link);
  analysis::programTestArea(link, fill, ticksOf("16"), ticksOf("2"));

  // Each run takes its own path through the delays, so each is held against
  // the replay of its own waits; the least disturbed pair counts.
  std::vector<std::pair<int64_t, int64_t>> waits;
  waits.reserve(2 * analysis::ProbeCount);
  double bestRatio = 1e300;
  double bestWall = 0;
  double bestFloor = 0;
  for (int round = 0; round < Rounds; ++round) {
    waits.clear();
    analysis::DelayAnalysis analysis("128", "16", frequency, fill);
    // The command line reads its stop flag before every read; so does this.
    const board::StopFlag stop{false};
    analysis::AnalysisIo io;
    io.randomWord = [&] { return generator.word(); };
    io.randomBit = [&] { return generator.bit(); };
    io.readTestByte = [&](uint16_t offset, int64_t main, int64_t off) {
      if (stop.load(std::memory_order_relaxed)) throw board::Stopped(0);
      waits.emplace_back(main, off);
      return board::readTestByte(link, offset, main, off);
    };
    io.progress = [](int) {};
    const auto start = Clock::now();
    analysis.run(io);
    const double wall = secondsSince(start);

    const auto floorStart = Clock::now();
    for (const auto& [main, off] : waits) {
      board::busyWait(clock, main);
      board::busyWait(clock, off);
    }
    const double floor = secondsSince(floorStart);
    if (wall / floor < bestRatio) {
      bestRatio = wall / floor;
      bestWall = wall;
      bestFloor = floor;
    }
  }
  print("cli_analysis_102400_probes_floor_s", bestFloor);
  print("cli_analysis_102400_probes_wall_s", bestWall);
  print("cli_analysis_102400_probes_wall_over_floor", bestRatio);
}

// The write engine against --full (erase every touched sector, program every
// byte) for the same image, each side starting from the same flash. The
// simulator keeps its flash in a state folder so each run sees what the set
// up left; the ratio is the engine's wall time over --full's.
void writeAgainstFull(const QString& folder) {
  const QString state = folder + "/state";
  QDir().mkpath(state);
  setenv("ZENDRA_SIM_STATE_DIR", state.toLocal8Bit().constData(), 1);
  const QString flashFile = state + "/board-0.flash";
  const std::vector<uint8_t> image = randomImage(14);
  const std::vector<uint8_t> other = randomImage(15);
  std::vector<uint8_t> oneSectorOff = image;
  std::copy(other.begin() + 3 * board::SectorSize, other.begin() + 4 * board::SectorSize,
            oneSectorOff.begin() + 3 * board::SectorSize);
  const std::vector<uint8_t> erased(board::FlashSize, board::ErasedByte);
  const QString imagePath = folder + "/engine-image.bin";
  writeBytes(imagePath, image);
  const QString sectorPath = folder + "/engine-sector.bin";
  writeBytes(sectorPath, std::vector<uint8_t>(image.begin(), image.begin() + board::SectorSize));

  const struct {
    const char* name;
    const std::vector<uint8_t>& before;
    QStringList args;
  } cases[] = {
      {"write_identical", image, {imagePath}},
      {"write_one_sector", oneSectorOff, {imagePath}},
      {"write_new", other, {imagePath}},
      {"write_into_erased", erased, {sectorPath, "--flash-start", "0x20000"}},
  };
  for (const auto& c : cases) {
    writeBytes(flashFile, c.before);
    const double engine = runProgram(QStringList{"--quiet", "write"} + c.args);
    writeBytes(flashFile, c.before);
    const double full = runProgram(QStringList{"--quiet", "write", "--full"} + c.args);
    const std::string prefix(c.name);
    print((prefix + "_engine_s").c_str(), engine);
    print((prefix + "_full_s").c_str(), full);
    print((prefix + "_over_full").c_str(), engine / full);
  }
  unsetenv("ZENDRA_SIM_STATE_DIR");
}

}  // namespace

void writeEngineBench() {
  useTimedSimulator();
  QTemporaryDir folder;
  useOwnFolders(folder);
  writeAgainstFull(folder.path());
}

void commandLineBench() {
  useTimedSimulator();
  QTemporaryDir folder;
  useOwnFolders(folder);
  const int64_t ticks16 = ticksOf("16");
  windowAt16us(folder.path(), ticks16);
  commandLineAt16us(folder.path(), ticks16);
  erasedByteSkip(folder.path());
  analysisAgainstFloor();
  writeAgainstFull(folder.path());
}
