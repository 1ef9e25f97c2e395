// libvorlin against the command line, and its cancel's overshoot.
//
// api_write_over_cli: the same write (the same image over the same flash
// contents, the simulator's flash in a state folder rewritten before each
// run) through vorlin_job_start in this process and through vorlin-flash as a
// process; each side's library loading counts. The shortest of Rounds runs
// each.
//
// api_cancel_overshoot_ms: a job cancelled at a random moment of its
// programming, erasing or reading, from vorlin_job_cancel to the job's end
// (its board's result event), beyond the engine's next safe point: the later
// of the job's last register call and, while erasing, the end of the settle
// its last erase command began; p99 over every sample.
// api_cancel_overshoot_to_wait_return_ms is the same to the return of
// vorlin_job_wait in the thread that waited. The board library is a shim
// (cancel-board) that notes when those calls were made.
#include "bench/ApiBench.h"

#include <dlfcn.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/OwnFolders.h"
#include "board/FlashOperations.h"
#include "board/FlashProtocol.h"
#include "vorlin/vorlin.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int Rounds = 2;

void print(const char* name, double value) {
  std::printf("%s: %.4f\n", name, value);
  std::fflush(stdout);
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "api bench: %s\n", what.c_str());
  std::exit(1);
}

const char* const TimingVariables[] = {"ZENDRA_SIM_ACCESS_US",       "ZENDRA_SIM_RECOVERY_US",
                                       "ZENDRA_SIM_JITTER_US",       "ZENDRA_SIM_PROGRAM_US",
                                       "ZENDRA_SIM_SECTOR_ERASE_MS", "ZENDRA_SIM_CHIP_ERASE_MS"};

void writeBytes(const QString& path, const std::vector<uint8_t>& bytes) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly) ||
      file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size())) !=
          static_cast<qint64>(bytes.size())) {
    fail("cannot write " + path.toStdString());
  }
}

std::vector<uint8_t> randomBytes(unsigned seed, size_t size) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// A copy of the simulator of this run's own: loaded afresh, it reads the
// settings and state folder set now, whatever another group left loaded.
QString ownSimulator(const QString& folder, const char* name) {
  const QString path = folder + "/" + name;
  QFile::remove(path);
  if (!QFile::copy(VORLIN_SIM_LIBRARY, path)) fail("cannot copy the simulator");
  return path;
}

int waitFor(vorlin_job* job) {
  const int status = vorlin_job_wait(job, nullptr);
  vorlin_job_free(job);
  return status;
}

// Two sectors of new bytes over two sectors of other bytes, at 16 µs on the
// default timing: plan reads, the second read, erases, programming and
// verify, the same on both sides.
void writeOverCli(const QString& folder) {
  for (const char* name : TimingVariables) unsetenv(name);
  setenv("ZENDRA_SIM_BOARDS", "1", 1);
  const QString state = folder + "/state";
  QDir().mkpath(state);
  setenv("ZENDRA_SIM_STATE_DIR", state.toLocal8Bit().constData(), 1);
  const QString sim = ownSimulator(folder, "libzendra-sim-write.so");
  const QString flashFile = state + "/board-0.flash";
  std::vector<uint8_t> before(board::FlashSize, board::ErasedByte);
  const std::vector<uint8_t> other = randomBytes(21, 2 * board::SectorSize);
  std::copy(other.begin(), other.end(), before.begin() + 2 * board::SectorSize);
  const QString image = folder + "/api-image.bin";
  writeBytes(image, randomBytes(22, 2 * board::SectorSize));
  const std::string request =
      "{\"op\":\"write\",\"image\":\"" + image.toStdString() + "\",\"flash_start\":\"0x20000\",\"delay\":\"16\"}";

  double api = 1e300, cli = 1e300;
  for (int round = 0; round < Rounds; ++round) {
    writeBytes(flashFile, before);
    auto start = Clock::now();
    vorlin_context* context = nullptr;
    if (vorlin_context_new(sim.toLocal8Bit().constData(), &context) != VORLIN_OK) fail(vorlin_last_error());
    vorlin_job* job = nullptr;
    if (vorlin_job_start(context, request.c_str(), nullptr, nullptr, &job) != VORLIN_OK) fail(vorlin_last_error());
    if (waitFor(job) != VORLIN_OK) fail(std::string("the write through libvorlin: ") + vorlin_last_error());
    vorlin_context_free(context);
    api = std::min(api, secondsSince(start));

    writeBytes(flashFile, before);
    QProcess program;
    start = Clock::now();
    program.start(VORLIN_CLI_PROGRAM, {"--library", sim, "--quiet", "write", image, "--flash-start", "0x20000"});
    if (!program.waitForFinished(600000) || program.exitStatus() != QProcess::NormalExit || program.exitCode() != 0) {
      fail("vorlin-flash write: " + program.readAllStandardError().toStdString());
    }
    cli = std::min(cli, secondsSince(start));
  }
  unsetenv("ZENDRA_SIM_STATE_DIR");
  print("api_write_128k_16us_wall_s", api);
  print("cli_write_128k_16us_wall_s", cli);
  print("api_write_over_cli", api / cli);
}

// A job's progress as far as the bench needs it: whether a phase has begun.
struct Watch {
  std::mutex mutex;
  std::condition_variable changed;
  std::string phase;
  bool begun = false;
  int64_t resultAt = 0;  // when the board's result was told, on the board thread
};

void watchEvent(void* user, const char* event) {
  auto* w = static_cast<Watch*>(user);
  const std::string text(event);
  if (text.find("\"event\":\"result\"") != std::string::npos) {
    const int64_t now = nowNs();
    const std::lock_guard lock(w->mutex);
    w->resultAt = now;
    return;
  }
  if (text.find("\"event\":\"progress\"") == std::string::npos) return;
  if (text.find("\"phase\":\"" + w->phase + "\"") == std::string::npos) return;
  const std::lock_guard lock(w->mutex);
  w->begun = true;
  w->changed.notify_all();
}

class CancelRig {
 public:
  CancelRig(const QString& folder) : folder_(folder) {
    for (const char* name : TimingVariables) setenv(name, "0", 1);
    setenv("ZENDRA_SIM_BOARDS", "2", 1);
    unsetenv("ZENDRA_SIM_STATE_DIR");
    const QString sim = ownSimulator(folder, "libzendra-sim-cancel.so");
    setenv("VORLIN_CANCEL_BOARD_TARGET", sim.toLocal8Bit().constData(), 1);
    if (vorlin_context_new(VORLIN_CANCEL_BOARD, &context_) != VORLIN_OK) fail(vorlin_last_error());
    shim_ = dlopen(VORLIN_CANCEL_BOARD, RTLD_NOW | RTLD_NOLOAD);
    if (shim_ == nullptr) fail("the cancel board is not loaded");
    lastCall_ = reinterpret_cast<int64_t (*)()>(dlsym(shim_, "cancel_board_last_call_ns"));
    lastCommand_ = reinterpret_cast<int64_t (*)()>(dlsym(shim_, "cancel_board_last_command_ns"));
    if (lastCall_ == nullptr || lastCommand_ == nullptr) fail("the cancel board lacks its clocks");
  }
  ~CancelRig() {
    vorlin_context_free(context_);
    dlclose(shim_);
  }
  CancelRig(const CancelRig&) = delete;
  CancelRig& operator=(const CancelRig&) = delete;

  void run(const std::string& request) {
    vorlin_job* job = nullptr;
    if (vorlin_job_start(context_, request.c_str(), nullptr, nullptr, &job) != VORLIN_OK) fail(vorlin_last_error());
    if (waitFor(job) != VORLIN_OK) fail(request + ": " + vorlin_last_error());
  }

  // Past the safe point, in ms: to the board's result event (the job's end
  // on the board thread) and to the return of vorlin_job_wait (the waiting
  // thread woken too).
  struct Overshoot {
    double toResult = -1;
    double toWait = -1;
  };

  // Starts the job, cancels it `afterMs` into `phase`, and returns the
  // overshoot, negative when the job ended before the cancel could stop it.
  Overshoot cancelled(const std::string& request, const char* phase, int afterMs, uint32_t settleMs) {
    Watch watch;
    watch.phase = phase;
    vorlin_job* job = nullptr;
    if (vorlin_job_start(context_, request.c_str(), watchEvent, &watch, &job) != VORLIN_OK) {
      fail(vorlin_last_error());
    }
    {
      std::unique_lock lock(watch.mutex);
      watch.changed.wait(lock, [&] { return watch.begun; });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
    const int64_t cancel = nowNs();
    vorlin_job_cancel(job);
    const int status = vorlin_job_wait(job, nullptr);
    const int64_t end = nowNs();
    vorlin_job_free(job);
    if (status != VORLIN_E_STOPPED) return {};
    int64_t safe = std::max(cancel, lastCall_());
    const int64_t settleEnd = lastCommand_() + int64_t{settleMs} * 1'000'000;
    if (settleMs > 0 && settleEnd > cancel) safe = std::max(safe, settleEnd);
    const std::lock_guard lock(watch.mutex);
    return {static_cast<double>(watch.resultAt - safe) / 1e6, static_cast<double>(end - safe) / 1e6};
  }

  const QString& folder() const { return folder_; }

 private:
  QString folder_;
  vorlin_context* context_ = nullptr;
  void* shim_ = nullptr;
  int64_t (*lastCall_)() = nullptr;
  int64_t (*lastCommand_)() = nullptr;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

void cancelOvershoot(const QString& folder) {
  CancelRig rig(folder);
  std::mt19937 random(31);
  std::vector<double> all, allToWait, samples, toWait;
  int attempts = 0;
  const auto sample = [&](const CancelRig::Overshoot& o) {
    ++attempts;
    if (o.toResult < 0) return;
    samples.push_back(o.toResult);
    toWait.push_back(o.toWait);
  };
  const auto report = [&](const char* phase) {
    all.insert(all.end(), samples.begin(), samples.end());
    allToWait.insert(allToWait.end(), toWait.begin(), toWait.end());
    const std::string prefix = std::string("api_cancel_overshoot_") + phase;
    print((prefix + "_samples").c_str(), static_cast<double>(samples.size()));
    print((prefix + "_ended_before_the_cancel").c_str(), static_cast<double>(attempts) - samples.size());
    print((prefix + "_median_ms").c_str(), percentile(samples, 0.5));
    print((prefix + "_p99_ms").c_str(), percentile(samples, 0.99));
    print((prefix + "_to_wait_return_p99_ms").c_str(), percentile(toWait, 0.99));
    samples.clear();
    toWait.clear();
    attempts = 0;
  };

  // Programming: a write of two sectors into erased flash, cancelled while
  // it programs the first; the engine finishes that sector and stops. Each
  // board's sectors 0..7 take seven such writes between chip erases.
  {
    const QString image = folder + "/two-sectors.bin";
    writeBytes(image, randomBytes(32, 2 * board::SectorSize));
    for (int round = 0; round < 2; ++round) {
      for (int b = 0; b < 2; ++b) {
        rig.run("{\"op\":\"erase\",\"boards\":[" + std::to_string(b) + "],\"chip\":true,\"delay\":\"2\"}");
      }
      for (int sector = 0; sector < 7; ++sector) {
        for (int b = 0; b < 2; ++b) {
          char start[16];
          std::snprintf(start, sizeof start, "0x%X", sector * board::SectorSize);
          const std::string request = "{\"op\":\"write\",\"boards\":[" + std::to_string(b) + "],\"image\":\"" +
                                      image.toStdString() + "\",\"flash_start\":\"" + start + "\",\"delay\":\"2\"}";
          sample(rig.cancelled(request, "program", static_cast<int>(random() % 60), 0));
        }
      }
    }
    report("program");
  }
  // Erasing: every sector of a board, cancelled during one's settle; the
  // engine stops once that settle (and its check) is over.
  for (int i = 0; i < 16; ++i) {
    sample(rig.cancelled(
        "{\"op\":\"erase\",\"boards\":[" + std::to_string(i % 2) + "],\"sectors\":\"0-7\",\"delay\":\"2\"}", "erase",
        50 + static_cast<int>(random() % 1900), board::SectorEraseSettleMs));
  }
  report("erase");
  // Reading: the whole flash at 16 µs, cancelled after a moment; the read
  // stops after the byte it is at.
  const std::string output = (folder + "/read.bin").toStdString();
  for (int i = 0; i < 40; ++i) {
    sample(rig.cancelled(
        "{\"op\":\"read\",\"boards\":[" + std::to_string(i % 2) + "],\"output\":\"" + output + "\",\"delay\":\"16\"}",
        "read", static_cast<int>(random() % 100), 0));
  }
  report("read");
  // The job's end as the board thread tells it (its result event), and as
  // a thread blocked in vorlin_job_wait sees it: that one also waits for the
  // system to run it again, which a loaded machine delays by a tick or so.
  print("api_cancel_overshoot_ms", percentile(all, 0.99));
  print("api_cancel_overshoot_to_wait_return_ms", percentile(allToWait, 0.99));
}

}  // namespace

void apiBench() {
  QTemporaryDir folder;
  useOwnFolders(folder);
  writeOverCli(folder.path());
  cancelOvershoot(folder.path());
}
