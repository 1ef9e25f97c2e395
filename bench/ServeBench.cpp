// vorlin-flash serve beside the command line, on the simulated boards at
// their default timing.
//
// serve_write_over_cli: a write of two sectors at 16 µs onto erased flash
// through `vorlin-flash --server` (a running server, its library loaded)
// against `vorlin-flash write` (loading its own); both are a process the
// bench starts. The shortest of Rounds runs each.
//
// serve_8_clients_over_1: one sector written on each of 8 boards by 8
// clients at once, against the same write on one board alone, through one
// server: its board thread interleaves the boards by their waits.
//
// serve_event_latency_p99_ms: from the board's last register call of a job
// to its result event arriving at the client, with the server in this
// process on a board library shim that notes when its last call was made
// (cancel-board); p99 over Samples blank-checks of 4 KiB.
//
// serve_flood_rss_growth: 10,000 version requests from 16 clients at once
// against a server process; its resident memory afterwards over before
// (every answer read, no error).
#include "bench/ServeBench.h"

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/OwnFolders.h"
#include "board/FlashOperations.h"
#include "cli/CommandTable.h"
#include "cli/Options.h"
#include "cli/Output.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each timed figure is the least of this many runs, so a single disturbed run does not decide it.
constexpr int Rounds = 2;
// With 200 sorted samples the p99 is index 200 * 99 / 100 = 198, the second largest, so one
// outlier does not set it.
constexpr int Samples = 200;

// Flushed at once, so a figure already measured reaches a pipe or log even if a later part ends
// the process.
void print(const char* name, double value) {
  std::printf("%s: %.4f\n", name, value);
  std::fflush(stdout);
}

// Ends the whole process from whichever thread calls it, the client threads included. Being
// noreturn, it also lets residentKiB end without a return value.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "serve bench: %s\n", what.c_str());
  std::exit(1);
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// serveBench unsets these before the first server starts. Child processes inherit the environment,
// so a value left in the user's shell would otherwise change the timing on every board.
const char* const TimingVariables[] = {"ZENDRA_SIM_ACCESS_US",       "ZENDRA_SIM_RECOVERY_US",
                                       "ZENDRA_SIM_JITTER_US",       "ZENDRA_SIM_PROGRAM_US",
                                       "ZENDRA_SIM_SECTOR_ERASE_MS", "ZENDRA_SIM_CHIP_ERASE_MS"};

// The seed fixes the bytes, so each run of the bench programs the same data and its figures can be
// compared with an earlier run's.
void writeImage(const QString& path, size_t size, unsigned seed) {
  std::mt19937 random(seed);
  QByteArray bytes(static_cast<qsizetype>(size), '\0');
  for (char& b : bytes) b = static_cast<char>(random());
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) fail("cannot write " + path.toStdString());
}

// A client of the server, a JSON line at a time.
class Line {
 public:
  // Tries the connection 400 times, 25 ms apart, so a server that was just started has about 10 s
  // to open its socket before the bench gives up.
  explicit Line(const QString& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(socket);
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    for (int i = 0; i < 400; ++i) {
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return;
      QThread::msleep(25);
    }
    fail("no server on " + socket.toStdString());
  }
  ~Line() { ::close(fd_); }
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  // A stream socket may take just part of the bytes, so the loop goes on from where the last call
  // stopped. MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would end
  // the bench with no message.
  void send(const QByteArray& bytes) {
    for (qsizetype sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.constData() + sent, static_cast<size_t>(bytes.size() - sent), MSG_NOSIGNAL);
      if (n <= 0) fail("the server stopped taking requests");
      sent += n;
    }
  }
  // Sends the request and returns without waiting; the caller reads the answer with next().
  void call(int id, const char* method, const QJsonObject& params = {}) {
    // A newline ends a message, so the JSON has to be compact: the indented form would spread one
    // request over several lines.
    send(QJsonDocument(QJsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}})
             .toJson(QJsonDocument::Compact) +
         '\n');
  }
  // Blocks until a whole line is there. One recv may bring half a message or several, so what
  // follows the newline stays in in_ for the next call. A line that is not a JSON object comes
  // back as an empty object.
  QJsonObject next() {
    for (;;) {
      const qsizetype end = in_.indexOf('\n');
      if (end >= 0) {
        const QByteArray line = in_.left(end);
        in_.remove(0, end + 1);
        return QJsonDocument::fromJson(line).object();
      }
      char buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) fail("the server closed a connection");
      in_.append(buffer, n);
    }
  }
  // Starts a job and waits for its result notification.
  QJsonObject run(const QJsonObject& request) {
    // The id can be the same for each job because run() does not return before its job has ended,
    // so a connection has one such request open at a time.
    call(1, "start", request);
    int64_t job = 0;
    for (;;) {
      const QJsonObject m = next();
      if (m.contains("error")) fail("refused: " + QJsonDocument(m).toJson().toStdString());
      // The reply carries the job's number and no method; notifications carry a method. The number
      // has to be known before a result can be matched, so results of other jobs are passed over.
      if (m.value("id").toInt() == 1 && !m.contains("method"))
        job = m.value("result").toObject().value("job").toInteger();
      if (m.value("method") == "result" && m.value("params").toObject().value("job").toInteger() == job) {
        return m.value("params").toObject();
      }
    }
  }

 private:
  int fd_ = -1;
  QByteArray in_;
};

// A job that failed still ends with a result notification, and its params then hold an error
// member. A refused request is a different case: run() ends the bench on it.
bool done(const QJsonObject& result) { return !result.contains("error"); }

// Returns once a connection has been accepted, so the clients that follow do not count the
// server's start in their times. The probe connection closes on return.
QProcess* startServer(QProcess& server, const QString& socket) {
  server.start(VORLIN_CLI_PROGRAM, {"serve", "--socket", socket});
  if (!server.waitForStarted()) fail("cannot start vorlin-flash serve");
  Line probe(socket);
  return &server;
}

// The server has to turn SIGTERM into an exit with code 0 within two minutes; a different code or
// a timeout fails the bench with what the server wrote to stderr.
void stopServer(QProcess& server) {
  ::kill(static_cast<pid_t>(server.processId()), SIGTERM);
  if (!server.waitForFinished(120000) || server.exitCode() != 0) {
    fail("the server did not stop cleanly: " + server.readAllStandardError().toStdString());
  }
}

// Both sides are timed from before their process starts until it has exited, so program start
// counts on each. The image is two sectors, 128 KiB, at 0x20000, which is sectors 2 and 3, the
// same two that the erase names.
void writeOverCli(const QString& folder) {
  const QString socket = folder + "/write.sock";
  const QString image = folder + "/serve-image.bin";
  writeImage(image, 2 * board::SectorSize, 31);
  QProcess server;
  startServer(server, socket);
  Line control(socket);
  const QJsonObject erase{{"op", "erase"}, {"boards", 0}, {"sectors", "2-3"}};
  double served = 1e300, alone = 1e300;
  for (int round = 0; round < Rounds; ++round) {
    // One server lives through all rounds, so its flash still holds the last round's image here.
    // The erase comes before the clock starts and is not part of the figure.
    if (!done(control.run(erase))) fail("the erase before a write failed");
    QProcess client;
    auto start = Clock::now();
    client.start(VORLIN_CLI_PROGRAM, {"--server", socket, "--quiet", "write", image, "--flash-start", "0x20000"});
    if (!client.waitForFinished(600000) || client.exitCode() != 0) {
      fail("vorlin-flash --server write: " + client.readAllStandardError().toStdString());
    }
    served = std::min(served, secondsSince(start));

    // The command line on its own board library, erased flash as well.
    QProcess program;
    start = Clock::now();
    program.start(VORLIN_CLI_PROGRAM, {"--quiet", "--board", "1", "write", image, "--flash-start", "0x20000"});
    if (!program.waitForFinished(600000) || program.exitCode() != 0) {
      fail("vorlin-flash write: " + program.readAllStandardError().toStdString());
    }
    alone = std::min(alone, secondsSince(start));
  }
  stopServer(server);
  print("serve_write_128k_16us_wall_s", served);
  print("cli_write_128k_16us_wall_s", alone);
  print("serve_write_over_cli", served / alone);
}

// The write at 0x30000 falls in sector 3, the one erased before it. Board 0 serves both
// measurements and is therefore erased again before the eight start.
void eightClients(const QString& folder) {
  const QString socket = folder + "/eight.sock";
  const QString image = folder + "/serve-sector.bin";
  writeImage(image, board::SectorSize, 32);
  QProcess server;
  startServer(server, socket);
  const auto write = [&](int board) {
    return QJsonObject{{"op", "write"}, {"boards", QJsonArray{board}}, {"image", image}, {"flash_start", "0x30000"}};
  };
  const auto erase = [&](int board) {
    return QJsonObject{{"op", "erase"}, {"boards", QJsonArray{board}}, {"sectors", "3"}};
  };
  double one = 1e300, eight = 1e300;
  for (int round = 0; round < Rounds; ++round) {
    {
      Line client(socket);
      if (!done(client.run(erase(0)))) fail("erase");
      const auto start = Clock::now();
      if (!done(client.run(write(0)))) fail("the write on one board failed");
      one = std::min(one, secondsSince(start));
    }
    // All connections are made and all boards erased one after another before the clock starts, so
    // the timed part holds just the writes and the starting of their threads.
    std::vector<std::unique_ptr<Line>> clients;
    for (int b = 0; b < 8; ++b) {
      clients.push_back(std::make_unique<Line>(socket));
      if (!done(clients.back()->run(erase(b)))) fail("erase");
    }
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int b = 0; b < 8; ++b) {
      // Each thread uses its own connection and gets b by value, since the loop variable moves on
      // while the threads run. Failures are counted and reported after the join.
      threads.emplace_back([&, b] { failed += done(clients[static_cast<size_t>(b)]->run(write(b))) ? 0 : 1; });
    }
    for (std::thread& t : threads) t.join();
    if (failed > 0) fail("a write of the eight failed");
    eight = std::min(eight, secondsSince(start));
  }
  stopServer(server);
  print("serve_1_board_sector_wall_s", one);
  print("serve_8_clients_sector_wall_s", eight);
  // A ratio near 1 means the other seven boards cost almost no extra time; 8 would mean the boards
  // were served one after another.
  print("serve_8_clients_over_1", eight / one);
}

// The shim stamps its calls with CLOCK_MONOTONIC in nanoseconds. On Linux steady_clock reads the
// same clock, which is what makes the two values subtractable.
int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void eventLatency(const QString& folder) {
  // The shim passes every call on to a simulator of this run's own.
  const QString sim = folder + "/libzendra-sim-serve.so";
  QFile::remove(sim);
  if (!QFile::copy(VORLIN_SIM_LIBRARY, sim)) fail("cannot copy the simulator");
  // Has to be set before the first board call, because the shim looks its target up then and
  // aborts without one.
  setenv("VORLIN_CANCEL_BOARD_TARGET", sim.toLocal8Bit().constData(), 1);
  void* shim = dlopen(VORLIN_CANCEL_BOARD, RTLD_NOW | RTLD_GLOBAL);
  if (shim == nullptr) fail("cannot load the cancel-board shim");
  const auto lastCall = reinterpret_cast<int64_t (*)()>(dlsym(shim, "cancel_board_last_call_ns"));
  if (lastCall == nullptr) fail("the shim lacks cancel_board_last_call_ns");

  const QString socket = folder + "/latency.sock";
  cli::Options options;
  // The server gets the same library path that was opened above. Within one process that is one
  // loaded instance, so lastCall reads the time that the server's own calls store.
  options.library = VORLIN_CANCEL_BOARD;
  options.serve.socket = socket.toStdString();
  // Stays false throughout; the server thread is ended by the signal sent below.
  const board::StopFlag unused{false};
  std::thread server([&] {
    cli::Output out(false, true, false);
    cli::serveCommand(options, out, unused);
  });
  std::vector<double> latencies;
  {
    Line client(socket);
    const QJsonObject read{{"op", "read"},
                           {"boards", 0},
                           {"start", "0x1000"},
                           {"end", "0x1FFF"},
                           {"output", folder + "/latency-read.bin"}};
    for (int i = 0; i < Samples; ++i) {
      client.call(i, "start", read);
      for (;;) {
        const QJsonObject m = client.next();
        // Taken before the message is looked at, so the checks below do not count as latency.
        const int64_t arrived = nowNs();
        if (m.value("method") == "event" && m.value("params").toObject().value("event") == "result") {
          // The shim keeps just the latest call, so this holds only while the board is idle after
          // the job. The next read is not started until this job's result notification has ended
          // the inner loop.
          latencies.push_back(static_cast<double>(arrived - lastCall()) / 1e6);
        }
        if (m.value("method") == "result") break;
        if (m.contains("error")) fail("the read was refused");
      }
    }
  }
  ::kill(::getpid(), SIGTERM);
  // The client has closed its connection by now. The join returns once serveCommand has ended on
  // the signal this process sent itself.
  server.join();
  std::sort(latencies.begin(), latencies.end());
  print("serve_event_latency_median_ms", latencies[latencies.size() / 2]);
  print("serve_event_latency_p99_ms", latencies[latencies.size() * 99 / 100]);
}

// Reads the VmRSS line of /proc: from "VmRSS:   5120 kB", mid(6) drops the label, trimming leaves
// "5120 kB" and the first word gives 5120.
qint64 residentKiB(qint64 pid) {
  QFile status(QString("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) fail("cannot read the server's memory");
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLongLong();
  }
  fail("no VmRSS");
}

void flood(const QString& folder) {
  const QString socket = folder + "/flood.sock";
  QProcess server;
  startServer(server, socket);
  // Warm: a few requests of each kind, so what stays is the flood's.
  {
    Line warm(socket);
    for (int i = 0; i < 100; ++i) {
      warm.call(i, "version");
      warm.next();
    }
  }
  QThread::msleep(200);
  const qint64 before = residentKiB(server.processId());
  constexpr int Clients = 16;
  // 10,000 / 16 = 625 requests for each client, with no remainder.
  constexpr int Each = 10'000 / Clients;
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < Clients; ++c) {
    threads.emplace_back([&] {
      Line client(socket);
      QByteArray all;
      for (int i = 0; i < Each; ++i) {
        all += "{\"jsonrpc\":\"2.0\",\"id\":" + QByteArray::number(i) + ",\"method\":\"version\"}\n";
      }
      // All 625 requests go out before the first answer is read, so answers pile up for a client
      // that is not reading yet.
      client.send(all);
      for (int i = 0; i < Each; ++i) errors += client.next().contains("result") ? 0 : 1;
    });
  }
  for (std::thread& t : threads) t.join();
  // The clients have closed their connections; the pause gives the server time to let go of them
  // before its memory is read.
  QThread::msleep(200);
  const qint64 after = residentKiB(server.processId());
  stopServer(server);
  if (errors > 0) fail("a flooded request got an error");
  print("serve_flood_rss_before_kib", static_cast<double>(before));
  print("serve_flood_rss_after_kib", static_cast<double>(after));
  print("serve_flood_rss_growth", static_cast<double>(after) / static_cast<double>(before));
}

}  // namespace

// The environment is set up first because the servers and command lines started below inherit it.
// Eight boards are needed for indexes 0 to 7 in eightClients.
void serveBench() {
  QTemporaryDir folder;
  useOwnFolders(folder);
  for (const char* name : TimingVariables) unsetenv(name);
  unsetenv("ZENDRA_SIM_STATE_DIR");
  setenv("ZENDRA_SIM_BOARDS", "8", 1);
  setenv("ZENDRA_LIBRARY", VORLIN_SIM_LIBRARY, 1);
  writeOverCli(folder.path());
  eightClients(folder.path());
  flood(folder.path());
  eventLatency(folder.path());
}
