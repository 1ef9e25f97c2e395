// A cycle killed with SIGKILL at each moment of a board's cycle, on
// simulated boards with their real timing, then the ledger resolved: no
// number is lost without an outcome, none is on two boards, none is given
// twice, and every committed one is on a board that holds the image.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <QRegularExpression>
#include <QThread>
#include <chrono>
#include <functional>

#include "CycleFixture.h"
#include "cli/Options.h"
#include "flash/JobResults.h"

namespace {

using cycletest::Boards;
using cycletest::SerialAddress;

// The simulator with its described timing, so each moment lasts long enough
// to be seen and hit.
class LedgerCrashTest : public cycletest::CycleTest {
 protected:
  QProcessEnvironment environment() const override {
    QProcessEnvironment env = cycletest::CycleTest::environment();
    for (const char* name : {"ZENDRA_SIM_ACCESS_US", "ZENDRA_SIM_RECOVERY_US", "ZENDRA_SIM_JITTER_US",
                             "ZENDRA_SIM_PROGRAM_US", "ZENDRA_SIM_SECTOR_ERASE_MS", "ZENDRA_SIM_CHIP_ERASE_MS"}) {
      env.remove(name);
    }
    return env;
  }

  // Starts a cycle on every board, waits until `moment` says it has come,
  // then kills the process outright.
  void killAt(const std::function<bool()>& moment, const QProcessEnvironment& env,
              const std::function<void()>& beforeKill = {}) {
    QProcess program;
    program.setProcessEnvironment(env);
    program.setWorkingDirectory(dir.path());
    program.start(VORLIN_CLI_PROGRAM, {"cycle", job()});
    ASSERT_TRUE(program.waitForStarted());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    bool came = false;
    while (!came && std::chrono::steady_clock::now() < deadline && program.state() == QProcess::Running) {
      came = moment();
      if (!came) QThread::msleep(5);
    }
    ASSERT_TRUE(came) << "the moment never came: " << program.readAllStandardError().toStdString();
    if (beforeKill) beforeKill();
    ::kill(static_cast<pid_t>(program.processId()), SIGKILL);
    ASSERT_TRUE(program.waitForFinished(30000));
    EXPECT_EQ(program.exitStatus(), QProcess::CrashExit);
  }

  int reservedCount() const {
    int n = 0;
    for (const cycletest::LedgerLine& l : ledger()) n += l.record == "reserved";
    return n;
  }
  int runLogCount(const QString& result) const {
    int n = 0;
    for (const QByteArray& line : readFile("run.log").split('\n')) {
      if (!line.isEmpty()) n += QJsonDocument::fromJson(line).object().value("result").toString() == result;
    }
    return n;
  }

  // The trace's lines so far, read on from where the last call stopped.
  QStringList newTrace() {
    QFile f(tracePath());
    if (!f.open(QIODevice::ReadOnly) || !f.seek(traceRead_)) return {};
    const QByteArray bytes = f.readAll();
    const qsizetype end = bytes.lastIndexOf('\n') + 1;
    traceRead_ += end;
    return QString::fromLatin1(bytes.left(end)).split('\n', Qt::SkipEmptyParts);
  }

  QStringList resolve() {
    const clitest::Result r = run({"ledger", job(), "--resolve", "--json"});
    EXPECT_EQ(r.exitCode, cli::ExitDone) << r.err.toStdString();
    QStringList outcomes;
    for (const QJsonValue& v : r.json().value("resolved").toArray()) {
      outcomes << (v.toObject().value("committed").toBool() ? "committed" : "void");
    }
    const clitest::Result after = run({"ledger", job(), "--json"});
    EXPECT_TRUE(after.json().value("unresolved").toArray().isEmpty()) << after.out.toStdString();
    return outcomes;
  }

  // New boards on the line: erased, or with old contents all over.
  void newBoards(bool erased) {
    for (int b = 0; b < Boards; ++b) {
      writeFile(statePath(b),
                erased ? QByteArray(clitest::FlashSize, '\xFF') : clitest::randomBytes(clitest::FlashSize, 50 + b));
    }
  }

  int64_t traceRead_ = 0;
};

// A held flock on a file, as another appender would hold it.
class Held {
 public:
  explicit Held(const QString& path) : fd_(::open(path.toLocal8Bit().constData(), O_RDWR | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0) << path.toStdString();
    EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
  }
  ~Held() { ::close(fd_); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  int fd_;
};

TEST_F(LedgerCrashTest, EachMomentOfACycleKilledLeavesNoNumberLostOrDoubled) {
  const QByteArray erased(clitest::FlashSize, '\xFF');

  // 1. After every board's reservation, before any erase or program: the
  // run log's "started" line (written just before a board's first change)
  // is held up, so the process dies there.
  newBoards(true);
  {
    std::unique_ptr<Held> log;
    killAt([&] { return reservedCount() == 4; }, environment(),
           [&] {
             log = std::make_unique<Held>(path("run.log"));
             QThread::msleep(300);
           });
  }
  for (int b = 0; b < Boards; ++b) EXPECT_EQ(boardFlash(b), erased) << "board " << b << " was changed";
  EXPECT_EQ(resolve(), QStringList(4, "void"));
  expectLedgerSound();

  // 2. Mid-programming, over old contents: each board's sector 0 was erased
  // with a journal of what it must get back.
  newBoards(false);
  QProcessEnvironment traced = environment();
  addTracing(traced);
  QFile::remove(tracePath());
  traceRead_ = 0;
  int programs = 0;
  const QRegularExpression programCycle(" 0x70 0x8[0-9A-F]{7}$");
  killAt(
      [&] {
        for (const QString& line : newTrace()) programs += line.contains(programCycle);
        return programs > 4000;
      },
      traced);
  EXPECT_EQ(runLogCount("done"), 0);
  EXPECT_EQ(resolve(), QStringList(4, "void"));
  expectLedgerSound();
  // The journals are the session's to guard: each board is refused with
  // its words and counted failed, with no number reserved for it.
  const int reservedBefore = reservedCount();
  const clitest::Result refused = run({"cycle", job(), "--json"});
  EXPECT_EQ(refused.exitCode, flash::exitStatus(flash::ErrorKind::Journal)) << refused.err.toStdString();
  EXPECT_TRUE(refused.err.contains("pending journal")) << refused.err.toStdString();
  EXPECT_EQ(reservedCount(), reservedBefore);
  EXPECT_EQ(run({"ledger", job(), "--json"}).json().value("counters").toObject().value("failed").toInteger(), 12);
  for (int b = 0; b < Boards; ++b) {
    const clitest::Result recovered = run({"--board", QString::number(b), "recover"});
    EXPECT_EQ(recovered.exitCode, cli::ExitDone) << recovered.err.toStdString();
  }

  // 3. After programming, before the verify: the first board's serial is
  // programmed (the last bytes of its sector) and no board has verified.
  newBoards(true);
  QFile::remove(tracePath());
  traceRead_ = 0;
  const QString serialProgram = QString(" 0x70 0x%1").arg(0x80000000u | (SerialAddress + 3), 0, 16).toUpper();
  killAt(
      [&] {
        for (const QString& line : newTrace()) {
          if (line.toUpper().endsWith(serialProgram.toUpper())) return true;
        }
        return false;
      },
      traced);
  EXPECT_EQ(runLogCount("done"), 0) << "a board verified before the kill";
  const QStringList third = resolve();
  EXPECT_EQ(third.size(), 4);
  EXPECT_GE(third.count("committed"), 1) << third.join(',').toStdString();
  expectLedgerSound();

  // 4. After a board verified, before its number's commit: the ledger is
  // held up, so the process dies with the verify done and the commit not
  // written.
  newBoards(true);
  {
    std::unique_ptr<Held> held;
    killAt(
        [&] {
          if (!held && reservedCount() == 16) held = std::make_unique<Held>(ledgerPath());
          return held && runLogCount("done") >= 1;
        },
        environment(), [] { QThread::msleep(200); });
  }
  const QStringList fourth = resolve();
  EXPECT_EQ(fourth.size(), 4);
  EXPECT_EQ(fourth.count("committed"), 4) << fourth.join(',').toStdString();
  expectLedgerSound();

  // Across the whole sequence: sixteen numbers, each reserved once, each
  // with one outcome.
  std::set<uint64_t> numbers;
  for (const cycletest::LedgerLine& l : ledger()) {
    if (l.record == "reserved") EXPECT_TRUE(numbers.insert(l.serial).second) << l.serial;
  }
  EXPECT_EQ(numbers.size(), 16u);
  EXPECT_EQ(outcomes().size(), 16u);
}

}  // namespace
