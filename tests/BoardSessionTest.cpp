// The board session, the one door to a board: one process per board, the
// pending-journal rule on every path, a board that does not answer, and
// recover's check that a sector is still what an interrupted write left.
// Through the command line on the simulated board (its flash in a state
// folder two processes share), and the session's own API as a window uses it.
#include <signal.h>
#include <unistd.h>

#include <QProcess>
#include <QThread>
#include <chrono>
#include <vector>

#include "CommandLineFixture.h"
#include "board/Scheduler.h"
#include "fakes/Scoped.h"
#include "fakes/ScriptedClock.h"
#include "fakes/SimulatedBoard.h"
#include "flash/BoardSession.h"
#include "flash/Journal.h"

namespace {

using clitest::Result;

constexpr uint32_t SectorSize = board::SectorSize;
constexpr uint32_t Sector3 = 3 * SectorSize;

class BoardSessionTest : public clitest::CommandLineTest {
 protected:
  QProcessEnvironment environment() const override {
    QProcessEnvironment env = clitest::CommandLineTest::environment();
    env.insert("ZENDRA_SIM_BOARDS", "2");
    return env;
  }

  QString journalFolder() const { return stateHome() + "/vorlin-flash/"; }

  // A journal as a write of `image` into sector 3 of board `index` leaves it
  // once the sector is erased: the sector's old bytes are `old`.
  QString pendJournal(int index, const QByteArray& old, flash::AddressRange image = {Sector3 + 0x10, 0x10}) const {
    EXPECT_TRUE(QDir().mkpath(journalFolder()));
    const flash::JournalEntry entry{index,
                                    0x5A7100u + static_cast<uint32_t>(index),
                                    3,
                                    {image},
                                    std::vector<uint8_t>(old.begin() + Sector3, old.begin() + Sector3 + SectorSize),
                                    QString("Simulated Board %1").arg(index)};
    return flash::writeJournal(journalFolder(), entry, platform::DateTime{2026, 1, 2, 3, 4, 5, 6});
  }

  QByteArray flashOf(int board) const { return readFile(statePath(board)); }

  // Lines of the trace for one board's flash: its register traffic.
  QStringList trafficOf(int board) const {
    QStringList lines;
    for (const QString& line : registerTraffic()) {
      if (line.startsWith(QString("out %1 ").arg(board)) || line.startsWith(QString("in %1 ").arg(board))) {
        lines << line;
      }
    }
    return lines;
  }
  // An erase command, or an address written with the program flag.
  static bool changes(const QString& line) {
    const QStringList f = line.split(' ');
    if (f.size() < 4 || f[0] != "out") return false;
    const uint32_t offset = f[2].toUInt(nullptr, 16);
    const uint32_t value = f[3].toUInt(nullptr, 16);
    return offset == board::CommandRegister || (offset == board::AddressRegister && (value & board::WriteFlag) != 0);
  }
};

TEST_F(BoardSessionTest, APendingJournalRefusesEveryChangeOnEveryPathAndEveryOtherCommandWarns) {
  const QByteArray before0 = clitest::randomBytes(clitest::FlashSize, 1);
  const QByteArray before1 = clitest::randomBytes(clitest::FlashSize, 2);
  writeFile(statePath(0), before0);
  writeFile(statePath(1), before1);
  writeFile("image.bin", clitest::randomBytes(64, 3));
  const QString journal = pendJournal(0, before0);

  const QStringList write{"write", "image.bin", "--flash-start", "0x30000"};
  const struct {
    const char* path;
    QStringList args;
    bool logByEnvironment;
  } cases[] = {
      {"one board", write, false},
      {"--log", QStringList{"--log", "run.log"} + write, false},
      {"VORLIN_FLASH_LOG", write, true},
      {"--board 0", QStringList{"--board", "0"} + write, false},
      {"--board 0,1", QStringList{"--board", "0,1"} + write, false},
      {"--board all", QStringList{"--board", "all"} + write, false},
      {"erase", {"erase", "--sectors", "3"}, false},
      {"--board all erase", {"--board", "all", "erase", "--chip"}, false},
      {"analyze's fill", {"analyze", "--probes", "100"}, false},
      {"calibrate's fill", {"calibrate"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    QFile::remove(tracePath());
    QProcessEnvironment env = tracedEnvironment();
    env.insert("ZENDRA_SIM_BOARDS", "2");
    if (c.logByEnvironment) env.insert("VORLIN_FLASH_LOG", path("run.log"));
    const Result r = run(QStringList{"--delay", "0"} + c.args, env);
    EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(("board 0 has 1 pending journal of an interrupted write (" + journal + ")").toUtf8()))
        << r.err.toStdString();
    EXPECT_EQ(trafficOf(0), QStringList()) << "board 0 was sent register traffic";
    EXPECT_EQ(flashOf(0), before0);
    EXPECT_TRUE(QFile::exists(journal));
    // The other board of a list has no journal: it is written.
    if (c.args.contains("all") || c.args.contains("0,1")) {
      EXPECT_FALSE(trafficOf(1).isEmpty());
      writeFile(statePath(1), before1);
    }
  }

  for (const QStringList& args : {QStringList{"list"}, QStringList{"read", "-o", "x.bin", "--end", "0xF"},
                                  QStringList{"--board", "all", "blank-check", "--end", "0xF"}}) {
    SCOPED_TRACE(args.join(' ').toStdString());
    const Result r = run(QStringList{"--delay", "0"} + args);
    EXPECT_NE(r.exitCode, 3) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(("warning: board 0 has 1 pending journal of an interrupted write (" + journal +
                                "): part of its flash is not as it was; recover it first (vorlin-flash recover)")
                                   .toUtf8()))
        << r.err.toStdString();
  }
}

TEST_F(BoardSessionTest, RecoverLeavesASectorWrittenSinceItsJournalAloneUnlessForced) {
  const QByteArray old = clitest::randomBytes(clitest::FlashSize, 4);
  const QString journal = pendJournal(0, old);
  // Since the journal, something wrote zeros into the sector: no interrupted
  // erase, program or restore leaves a 0 where the old byte had a 1.
  QByteArray now = old;
  int rewritten = 0;
  int first = -1;
  for (int a = 0x38000; a < 0x38040; ++a) {
    if (old[a] != 0 && first < 0) first = a;
    rewritten += old[a] != 0;
    now[a] = 0;
  }
  // The rest of the sector as an interrupted write leaves it: erased.
  for (int a = 0x39000; a < 0x3A000; ++a) now[a] = static_cast<char>(0xFF);
  setFlash(now);

  const Result refused = run({"--delay", "0", "recover"}, tracedEnvironment());
  EXPECT_EQ(refused.exitCode, 1) << refused.err.toStdString();
  const QString expected =
      QString(
          "sector 3 (0x30000..0x3FFFF) was changed since its journal: %1 bytes outside the image hold what an "
          "interrupted write cannot have left, the first at 0x%2 (0x00, the journal has 0x%3); nothing was "
          "changed in sector 3 (0x30000..0x3FFFF), the journal %4 is kept")
          .arg(rewritten)
          .arg(first, 5, 16, QChar('0'))
          .arg(static_cast<uint8_t>(old[first]), 2, 16, QChar('0'))
          .arg(journal);
  EXPECT_TRUE(QString::fromUtf8(refused.err).contains(expected, Qt::CaseInsensitive)) << refused.err.toStdString();
  for (const QString& line : trafficOf(0)) EXPECT_FALSE(changes(line)) << line.toStdString();
  EXPECT_EQ(flash(), now);
  EXPECT_TRUE(QFile::exists(journal));

  const Result forced = run({"--delay", "0", "recover", "--force"});
  ASSERT_EQ(forced.exitCode, 0) << forced.err.toStdString();
  EXPECT_TRUE(forced.err.contains("warning: sector 3 (0x30000..0x3FFFF) was changed since its journal"))
      << forced.err.toStdString();
  EXPECT_TRUE(forced.err.contains("--force: restoring anyway")) << forced.err.toStdString();
  const QByteArray after = flash();
  EXPECT_EQ(after.left(Sector3 + 0x10), old.left(Sector3 + 0x10));
  EXPECT_EQ(after.mid(Sector3 + 0x20), old.mid(Sector3 + 0x20));
  EXPECT_FALSE(QFile::exists(journal));
}

TEST_F(BoardSessionTest, AJournalWithARangePastItsSectorIsNamedAndRefusedWithNothingSent) {
  // The fuzz corpus's crafted journal for board 0: whole, checksum right,
  // its image range two sectors past its own.
  const QByteArray crafted = readFile(QString(VORLIN_TEST_HELPERS_DIR) + "/../fuzz/corpus/journal/range-past-sector");
  ASSERT_FALSE(crafted.isEmpty());
  const QString journal = journalFolder() + "board0-005A7100-20260102T030405006Z-sector3.journal";
  writeFile(journal, crafted);
  const QByteArray before = clitest::randomBytes(clitest::FlashSize, 5);
  setFlash(before);
  const Result r = run({"--delay", "0", "recover"}, tracedEnvironment());
  EXPECT_EQ(r.exitCode, 4) << r.err.toStdString();
  EXPECT_TRUE(
      r.err.contains(("the journal " + journal + " cannot be used: an image range lies outside its sector").toUtf8()))
      << r.err.toStdString();
  EXPECT_EQ(trafficOf(0).filter(QRegularExpression("^out ")), QStringList());
  EXPECT_EQ(flash(), before);
  EXPECT_TRUE(QFile::exists(journal));
}

TEST_F(BoardSessionTest, ABoardThatDoesNotAnswerIsExitThreeAloneAsInAList) {
  QProcessEnvironment env = tracedEnvironment();
  env.insert("ZENDRA_SIM_BOARDS", "4");
  env.insert("ZENDRA_SIM_DEAD_AFTER_2", "0");
  for (const QStringList& args : {QStringList{"--board", "2", "blank-check", "--start", "0x20000", "--end", "0x20FFF"},
                                  QStringList{"--board", "2", "erase", "--sectors", "2"},
                                  QStringList{"--board", "2", "read", "-o", "x.bin", "--end", "0xF"}}) {
    SCOPED_TRACE(args.join(' ').toStdString());
    QFile::remove(tracePath());
    const Result r = run(QStringList{"--delay", "0"} + args, env);
    EXPECT_EQ(r.exitCode, 3) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("board 2 does not answer")) << r.err.toStdString();
    EXPECT_EQ(trafficOf(2), QStringList());
  }
}

// Starts vorlin-flash with the environment; returns once `ready` holds.
void startUntil(QProcess& program, const QStringList& args, const QProcessEnvironment& env, const QString& folder,
                const std::function<bool()>& ready) {
  program.setProcessEnvironment(env);
  program.setWorkingDirectory(folder);
  program.start(VORLIN_CLI_PROGRAM, args);
  ASSERT_TRUE(program.waitForStarted());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ready()) {
    ASSERT_EQ(program.state(), QProcess::Running) << "ended first: " << program.readAllStandardError().toStdString();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "never got there";
    QThread::msleep(5);
  }
}

TEST_F(BoardSessionTest, ASecondProcessIsRefusedBeforeAnyCallOrWaitsAndNoFinishedWriteIsUndone) {
  setFlash(clitest::randomBytes(clitest::FlashSize, 6));
  // Four sectors to erase and put back: every erase settles for seconds.
  const QByteArray first = clitest::randomBytes(4 * SectorSize - 0x200, 7);
  const QByteArray second = clitest::randomBytes(16, 8);
  writeFile("first.bin", first);
  writeFile("second.bin", second);
  QProcessEnvironment a = tracedEnvironment();
  QProcessEnvironment b = tracedEnvironment();
  b.insert("VORLIN_TRACE_FILE", path("trace-b.txt"));

  QProcess writer;
  // Its first register traffic: it holds the board.
  startUntil(writer, {"--delay", "0", "write", "first.bin", "--flash-start", "0x10100"}, a, dir.path(), [&] {
    QFile trace(tracePath());
    return trace.open(QIODevice::ReadOnly) && trace.read(4096).contains("\nout 0 ");
  });
  // Into the first writer's sector 1, while it works on it.
  const Result refused = run({"--delay", "0", "write", "second.bin", "--flash-start", "0x10300"}, b);
  EXPECT_EQ(refused.exitCode, 75) << refused.err.toStdString();
  EXPECT_TRUE(
      refused.err.contains(QString("board 0 is in use by vorlin-flash write (process %1); nothing was sent to it")
                               .arg(writer.processId())
                               .toUtf8()))
      << refused.err.toStdString();
  QFile traceB(path("trace-b.txt"));
  ASSERT_TRUE(traceB.open(QIODevice::ReadOnly));
  for (const QString& line : QString::fromLatin1(traceB.readAll()).split('\n', Qt::SkipEmptyParts)) {
    EXPECT_FALSE(line.contains(" 0")) << "a call to board 0: " << line.toStdString();
  }
  EXPECT_EQ(writer.state(), QProcess::Running) << "the refusal came after the first writer had ended";

  QProcess waiter;
  waiter.setReadChannel(QProcess::StandardError);
  QByteArray waited;
  startUntil(waiter, {"--delay", "0", "--wait", "write", "second.bin", "--flash-start", "0x10300"}, b, dir.path(), [&] {
    waiter.waitForReadyRead(20);
    waited += waiter.readAllStandardError();
    return waited.contains("waiting for board 0, in use by vorlin-flash write");
  });
  EXPECT_EQ(writer.state(), QProcess::Running) << "the waiter never had to wait";
  ASSERT_TRUE(writer.waitForFinished(120000));
  ASSERT_TRUE(waiter.waitForFinished(120000));
  EXPECT_EQ(writer.exitCode(), 0) << writer.readAllStandardError().toStdString();
  EXPECT_EQ(waiter.exitCode(), 0) << (waited + waiter.readAllStandardError()).toStdString();
  const QByteArray now = flash();
  EXPECT_EQ(now.mid(0x10300, 16), second);
  EXPECT_EQ(now.mid(0x10100, 0x200), first.left(0x200));
  EXPECT_EQ(now.mid(0x10310, first.size() - 0x210), first.mid(0x210));
}

// The session as a window's board thread opens it: the same refusals, as
// errors carrying the core's message.
TEST(BoardSessionApiTest, AWindowJobIsRefusedOverAJournalAndByAHeldLockAndRecoversThroughItsSession) {
  QTemporaryDir dir;
  fakes::ScopedEnvironment env{{"XDG_STATE_HOME", (dir.path() + "/state").toUtf8().constData()},
                               {"XDG_RUNTIME_DIR", dir.path().toUtf8().constData()}};
  fakes::ScriptedClock clock;
  platform::ScopedClock scoped{clock};
  fakes::SimulatedBoard board;
  const auto request = [&](flash::BoardPurpose purpose, const QString& holder) {
    return flash::SessionRequest{.board = board,
                                 .libraryFile = "/in/process/simulator.so",
                                 .index = 0,
                                 .purpose = purpose,
                                 .holder = holder,
                                 .wait = false,
                                 .stop = nullptr,
                                 .note = {}};
  };

  // A lock held elsewhere (here, by an earlier session not yet closed).
  {
    const auto held =
        flash::BoardSession::open(request(flash::BoardPurpose::Inspect, "Vorlin Flash Uploader Download"));
    try {
      flash::BoardSession::open(request(flash::BoardPurpose::Change, "Vorlin Flash Uploader Upload"));
      ADD_FAILURE() << "a second session on a held board";
    } catch (const flash::SessionError& e) {
      EXPECT_EQ(e.why(), flash::SessionRefusal::InUse);
      EXPECT_EQ(e.message(), QString("board 0 is in use by Vorlin Flash Uploader Download (process %1); nothing was "
                                     "sent to it")
                                 .arg(::getpid()));
    }
  }

  // A journal pending: an upload is refused naming it; a recovery lists it
  // and puts the sector back.
  std::vector<uint8_t> old(SectorSize, 0x5A);
  const QString folder = flash::journalFolder();
  const QString journal =
      flash::writeJournal(folder, {0, 0x5A7100, 3, {{Sector3, 0x10}}, old, QString("Simulated Board 0")}, clock.utc);
  try {
    flash::BoardSession::open(request(flash::BoardPurpose::Change, "Vorlin Flash Uploader Upload"));
    ADD_FAILURE() << "an upload over a pending journal";
  } catch (const flash::SessionError& e) {
    EXPECT_EQ(e.why(), flash::SessionRefusal::JournalsPending);
    EXPECT_EQ(e.journals(), std::vector<QString>{journal});
    EXPECT_TRUE(e.message().contains(journal)) << e.message().toStdString();
  }
  const auto session = flash::BoardSession::open(request(flash::BoardPurpose::Recover, "Vorlin Flash Uploader"));
  ASSERT_EQ(session->pendingJournals(), std::vector<QString>{journal});
  board::Pacer pacer(clock);
  const flash::RecoverResult r =
      board::runAlone(pacer, flash::recoverJournal(pacer, session->recoverJob(journal, 0, {}, false)));
  EXPECT_EQ(r.outcome, flash::RecoverOutcome::Restored);
  const auto bytes = board.sim().flash(0);
  EXPECT_EQ(bytes[Sector3 + 0x10], 0x5A);
  EXPECT_EQ(bytes[Sector3 + 0xFFFF], 0x5A);
  EXPECT_FALSE(QFile::exists(journal));
}

}  // namespace
