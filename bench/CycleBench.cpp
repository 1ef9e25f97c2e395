// station_cycle_8_over_cli: flash::runCycle on eight boards (the serial read,
// the ledger's synced lines, the image and the serial written and verified)
// against `vorlin-flash --board all write` of the same image, each from
// erased boards, library loading counted on both sides. The serial lies in
// the image's last sector, as a line puts it where the image's plan reads
// anyway. Rounds of each take turns; the ratio is that of the shortest.
#include "bench/CycleBench.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "bench/OwnFolders.h"
#include "flash/Cycle.h"
#include "flash/JobFile.h"
#include "platform/Clock.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int Boards = 8;
constexpr int Rounds = 2;
constexpr int ImageSize = 0xFFF0;  // the serial's 4 bytes follow at 0xFFF0

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void write(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) {
    std::fprintf(stderr, "cannot write %s\n", path.toLocal8Bit().constData());
    std::exit(1);
  }
}

void eraseBoards(const QString& stateDir) {
  for (int b = 0; b < Boards; ++b) {
    write(QString("%1/board-%2.flash").arg(stateDir).arg(b), QByteArray(0x80000, '\xFF'));
  }
}

}  // namespace

void cycleBench() {
  QTemporaryDir folder;
  useOwnFolders(folder);
  const QString state = folder.filePath("state");
  QDir().mkpath(state);
  for (const char* name : {"ZENDRA_SIM_ACCESS_US", "ZENDRA_SIM_RECOVERY_US", "ZENDRA_SIM_JITTER_US",
                           "ZENDRA_SIM_PROGRAM_US", "ZENDRA_SIM_SECTOR_ERASE_MS", "ZENDRA_SIM_CHIP_ERASE_MS"}) {
    unsetenv(name);
  }
  unsetenv("VORLIN_FLASH_LOG");
  setenv("ZENDRA_LIBRARY", VORLIN_SIM_LIBRARY, 1);
  setenv("ZENDRA_SIM_BOARDS", "8", 1);
  setenv("ZENDRA_SIM_STATE_DIR", state.toLocal8Bit().constData(), 1);

  std::mt19937 random(9);
  QByteArray image(ImageSize, '\0');
  for (char& b : image) b = static_cast<char>(random());
  write(folder.filePath("top.bin"), image);
  write(folder.filePath("line.vfjob"),
        R"({"version":1,"name":"bench","request":{"image":"top.bin"},
            "serial":{"address":"0xFFF0","bytes":4,"format":"le","first":1,"last":1000000}})");
  const flash::JobFile job = flash::loadJobFile(folder.filePath("line.vfjob"));

  double cycleBest = 1e99;
  double cliBest = 1e99;
  bool allDone = true;
  for (int round = 0; round < Rounds; ++round) {
    eraseBoards(state);
    {
      const auto start = Clock::now();
      flash::JobContext context{.clock = platform::clock()};
      flash::CycleEvents events;
      const board::StopFlag stop{false};
      const flash::CycleResult r = flash::runCycle(context, job, std::nullopt, events, stop);
      cycleBest = std::min(cycleBest, secondsSince(start));
      allDone = allDone && r.error == flash::ErrorKind::None && r.boards.size() == Boards;
    }
    eraseBoards(state);
    {
      QProcess program;
      const auto start = Clock::now();
      program.start(VORLIN_CLI_PROGRAM, {"--board", "all", "write", folder.filePath("top.bin")});
      const bool done =
          program.waitForFinished(600000) && program.exitStatus() == QProcess::NormalExit && program.exitCode() == 0;
      cliBest = std::min(cliBest, secondsSince(start));
      allDone = allDone && done;
    }
  }
  std::printf("station_cycle_8_seconds: %.2f\n", cycleBest);
  std::printf("cli_write_all_8_seconds: %.2f\n", cliBest);
  std::printf("station_cycle_8_over_cli: %.3f\n", cycleBest / cliBest);
  std::printf("station_cycle_all_done: %d\n", allDone ? 1 : 0);
}
