// The board session, the one door to a board: one process per board, the
// pending-journal rule on every path, a board that does not answer, and
// recover's check that a sector is still what an interrupted write left.
// Through the command line on the simulated board (its flash in a state
// folder two processes share), and the session's own API as a window uses it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QProcess>
#include <QThread>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "CommandLineFixture.h"
#include "board/Scheduler.h"
#include "fakes/FaultyFileCalls.h"
#include "fakes/Scoped.h"
#include "fakes/ScriptedClock.h"
#include "fakes/SimulatedBoard.h"
#include "flash/BoardLock.h"
#include "flash/BoardSession.h"
#include "flash/DurableFile.h"
#include "flash/Journal.h"
#include "flash/Recovery.h"
#include "platform/FileCalls.h"
#include "platform/FileNames.h"
#include "platform/UserError.h"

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
    // Its marker where the programs the test starts look.
    fakes::ScopedEnvironment shared{{"VORLIN_FLASH_SHARED_DIR", sharedDir().toUtf8().constData()}};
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
  EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
  EXPECT_TRUE(
      r.err.contains(("the journal " + journal + " is damaged: an image range lies outside its sector").toUtf8()))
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
  // Its name and device ID asked (the lock's key), nothing more.
  QFile traceB(path("trace-b.txt"));
  ASSERT_TRUE(traceB.open(QIODevice::ReadOnly));
  for (const QString& line : QString::fromLatin1(traceB.readAll()).split('\n', Qt::SkipEmptyParts)) {
    EXPECT_TRUE(line == "highest" || line == "name 0" || line == "id 0") << "a call to board 0: " << line.toStdString();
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
                               {"VORLIN_FLASH_SHARED_DIR", (dir.path() + "/shared").toUtf8().constData()}};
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

// A second process on a board another holds is refused however it reaches
// the board: through a copy of the library or a hard link to it, from
// another runtime or state folder, or after the lock file was removed.
TEST_F(BoardSessionTest, OneProcessPerBoardWhateverItsLibraryFileOrEnvironment) {
  const QByteArray before = clitest::randomBytes(clitest::FlashSize, 20);
  setFlash(before);
  writeFile("image.bin", clitest::randomBytes(0x100, 21));
  ASSERT_TRUE(QDir().mkpath(path("a")) && QDir().mkpath(path("b")) && QDir().mkpath(path("link")));
  const QString library = path("a/libzendra-sim.so");
  const QString copy = path("b/libzendra-sim.so");
  const QString link = path("link/libzendra-sim.so");
  ASSERT_TRUE(QFile::copy(VORLIN_SIM_LIBRARY, library));
  ASSERT_TRUE(QFile::copy(VORLIN_SIM_LIBRARY, copy));
  ASSERT_EQ(::link(library.toLocal8Bit().constData(), link.toLocal8Bit().constData()), 0) << std::strerror(errno);
  QProcessEnvironment holderEnv = environment();
  holderEnv.insert("ZENDRA_LIBRARY", library);
  const QString lockFile = sharedDir() + "/board0-005A7100.lock";

  const struct {
    const char* name;
    std::function<void(QProcessEnvironment&)> change;
    bool removeLockFile;
  } cases[] = {
      {"a copy of the library", [&](QProcessEnvironment& e) { e.insert("ZENDRA_LIBRARY", copy); }, false},
      {"a hard link to it", [&](QProcessEnvironment& e) { e.insert("ZENDRA_LIBRARY", link); }, false},
      {"another XDG_RUNTIME_DIR", [&](QProcessEnvironment& e) { e.insert("XDG_RUNTIME_DIR", path("runtime-b")); },
       false},
      {"no XDG_RUNTIME_DIR", [](QProcessEnvironment& e) { e.remove("XDG_RUNTIME_DIR"); }, false},
      {"another XDG_STATE_HOME", [&](QProcessEnvironment& e) { e.insert("XDG_STATE_HOME", path("state-b")); }, false},
      {"the lock file removed while held", [](QProcessEnvironment&) {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QProcess holder;
    // A read this slow holds the board for the whole case.
    // The lock file names its holder once the lock is taken (a killed
    // holder's text stays behind).
    startUntil(holder, {"--delay", "5000", "read", "-o", "held.bin"}, holderEnv, dir.path(), [&] {
      QFile file(lockFile);
      return file.open(QIODevice::ReadOnly) &&
             file.readAll() == "vorlin-flash read\n" + QByteArray::number(holder.processId()) + '\n';
    });
    if (c.removeLockFile) {
      ASSERT_TRUE(QFile::remove(lockFile));
    }
    QProcessEnvironment other = holderEnv;
    c.change(other);
    const Result r = run({"--delay", "0", "write", "image.bin", "--flash-start", "0x10000"}, other);
    EXPECT_EQ(r.exitCode, 75) << r.err.toStdString();
    const QString who = c.removeLockFile ? QString("another process")
                                         : QString("vorlin-flash read (process %1)").arg(holder.processId());
    EXPECT_TRUE(r.err.contains(("board 0 is in use by " + who + "; nothing was sent to it").toUtf8()))
        << r.err.toStdString();
    EXPECT_EQ(holder.state(), QProcess::Running) << "the refusal came after the holder had ended";
    ::kill(static_cast<pid_t>(holder.processId()), SIGKILL);
    holder.waitForFinished();
    EXPECT_EQ(flash(), before);
  }
}

// A journal lives in the state folder of the environment that wrote it; its
// marker in the shared folder makes every other environment see it: a write
// from another is refused naming it, reads and list warn, and recover there
// deals with it where it is.
TEST_F(BoardSessionTest, AJournalLeftInOneEnvironmentRefusesAWriteFromAnother) {
  const QByteArray before = clitest::randomBytes(clitest::FlashSize, 22);
  setFlash(before);
  writeFile("image.bin", clitest::randomBytes(0x10, 23));
  // A write whose erase does not take stops with its journal kept.
  QProcessEnvironment a = environment();
  a.insert("XDG_STATE_HOME", path("state-a"));
  a.insert("ZENDRA_SIM_IGNORE_ERASE", "1");
  const QStringList write{"--delay", "0", "write", "image.bin", "--flash-start", "0x60000"};
  ASSERT_EQ(run(write, a).exitCode, 1);
  const QStringList names = QDir(path("state-a/vorlin-flash")).entryList({"*.journal"}, QDir::Files);
  ASSERT_EQ(names.size(), 1);
  const QString journal = path("state-a/vorlin-flash/") + names.front();
  const QByteArray pending =
      ("board 0 has 1 pending journal of a write whose erase did not take (" + journal + ")").toUtf8();

  QProcessEnvironment b = environment();
  b.insert("XDG_STATE_HOME", path("state-b"));
  const Result refused = run(write, b);
  EXPECT_EQ(refused.exitCode, 1) << refused.err.toStdString();
  EXPECT_TRUE(refused.err.contains(pending)) << refused.err.toStdString();
  EXPECT_EQ(flash(), before);
  for (const QStringList& args : {QStringList{"list"}, QStringList{"--delay", "0", "read", "-o", "x.bin"}}) {
    const Result r = run(args, b);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("warning: " + pending)) << r.err.toStdString();
  }

  const Result recovered = run({"--delay", "0", "recover"}, b);
  EXPECT_EQ(recovered.exitCode, 0) << recovered.err.toStdString();
  EXPECT_FALSE(QFile::exists(journal));
  EXPECT_TRUE(QDir(sharedDir()).entryList({"*.pending"}, QDir::Files).isEmpty());
  EXPECT_EQ(flash(), before);
  EXPECT_EQ(run(write, b).exitCode, 0);
}

// Under its own name a journal was once whole: damaged since, it is kept and
// named, recover refuses it (with what --force would do) and sends nothing,
// and a write stays refused. Only a journal under its temporary name is
// torn, and recover removes it.
TEST_F(BoardSessionTest, ADamagedJournalIsKeptAndRefusedAndOnlyATornOneIsRemoved) {
  const QByteArray old = clitest::randomBytes(clitest::FlashSize, 24);
  QByteArray crashed = old;
  crashed.replace(Sector3, SectorSize, QByteArray(SectorSize, '\xFF'));
  setFlash(crashed);
  writeFile("image.bin", clitest::randomBytes(0x10, 25));
  const QString journal = pendJournal(0, old);
  const QByteArray whole = readFile(journal);
  ASSERT_TRUE(QFile::remove(journal));
  QByteArray flipped = whole;
  flipped[whole.size() / 2] = static_cast<char>(flipped[whole.size() / 2] ^ 0x01);

  const struct {
    const char* name;
    std::function<void()> make;
    int exitCode;
    QString says;
  } cases[] = {
      {"one byte short", [&] { writeFile(journal, whole.chopped(1)); }, 1, "is damaged: it holds"},
      {"cut in half", [&] { writeFile(journal, whole.left(whole.size() / 2)); }, 1, "is damaged: it holds"},
      {"emptied", [&] { writeFile(journal, {}); }, 1, "is damaged: it is empty"},
      {"a bit flipped", [&] { writeFile(journal, flipped); }, 1, "is damaged: its checksum does not match"},
      {"a link to /dev/zero", [&] { ASSERT_TRUE(QFile::link("/dev/zero", journal)); }, 4, "cannot be read: "},
      {"a folder", [&] { ASSERT_TRUE(QDir().mkdir(journal)); }, 4, "cannot be read: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const QByteArray kept = QFileInfo(journal).isFile() ? readFile(journal) : QByteArray();
    QFile::remove(tracePath());
    const Result r = run({"--delay", "0", "recover"}, tracedEnvironment());
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(("the journal " + journal + ' ' + c.says).toUtf8())) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("nothing was sent to the board, the journal is kept")) << r.err.toStdString();
    if (c.exitCode == 1) {
      EXPECT_TRUE(r.err.contains(("recover --force sets it aside as " + journal + ".damaged").toUtf8()))
          << r.err.toStdString();
    }
    EXPECT_EQ(registerTraffic(), QStringList());
    EXPECT_EQ(flash(), crashed);
    ASSERT_TRUE(QFileInfo::exists(journal) || QFileInfo(journal).isSymLink());
    if (QFileInfo(journal).isFile() && !QFileInfo(journal).isSymLink()) {
      EXPECT_EQ(readFile(journal), kept);
    }
    const Result write = run({"--delay", "0", "write", "image.bin", "--flash-start", "0x10000"});
    EXPECT_EQ(write.exitCode, 1) << write.err.toStdString();
    EXPECT_TRUE(write.err.contains(journal.toUtf8())) << write.err.toStdString();
    if (QFileInfo(journal).isDir() && !QFileInfo(journal).isSymLink()) {
      ASSERT_TRUE(QDir().rmdir(journal));
    } else {
      ASSERT_TRUE(QFile::remove(journal));
    }
  }

  // --force writes nothing from it either: it sets it aside, kept whole,
  // and the board can be written again.
  writeFile(journal, flipped);
  const Result forced = run({"--delay", "0", "recover", "--force"}, tracedEnvironment());
  EXPECT_EQ(forced.exitCode, 1) << forced.err.toStdString();
  EXPECT_TRUE(forced.err.contains(("set aside as " + journal + ".damaged").toUtf8())) << forced.err.toStdString();
  EXPECT_FALSE(QFile::exists(journal));
  EXPECT_EQ(readFile(journal + ".damaged"), flipped);
  EXPECT_EQ(flash(), crashed);
  EXPECT_EQ(run({"--delay", "0", "write", "image.bin", "--flash-start", "0x10000"}).exitCode, 0);

  // A write that died before renaming its journal had not erased: recover
  // removes the leftover and says so, the flash as it was.
  setFlash(old);
  const QString leftover = QString(journal).replace("sector3", "sector5") + flash::TemporarySuffix;
  writeFile(leftover, whole.left(100));
  const Result torn = run({"--delay", "0", "recover"}, tracedEnvironment());
  EXPECT_EQ(torn.exitCode, 0) << torn.err.toStdString();
  EXPECT_TRUE(torn.out.contains(("the journal " + leftover + " was never completed").toUtf8()))
      << torn.out.toStdString();
  EXPECT_TRUE(torn.out.contains("its erase never began: removed")) << torn.out.toStdString();
  EXPECT_FALSE(QFile::exists(leftover));
  EXPECT_EQ(registerTraffic(), QStringList());
  EXPECT_EQ(flash(), old);
}

// No journal folder to look in: nobody can tell whether a journal is
// pending, so every change is refused with the reason, and list says it.
TEST_F(BoardSessionTest, AJournalFolderThatCannotBeUsedRefusesEveryChangeAndListSaysSo) {
  const QByteArray before = clitest::randomBytes(clitest::FlashSize, 26);
  setFlash(before);
  writeFile("image.bin", clitest::randomBytes(0x10, 27));
  writeFile(stateHome() + "/vorlin-flash", "a file where the folder should be");
  const QString why = "cannot look for write journals: Cannot create folder " + stateHome() +
                      "/vorlin-flash: a file of that name is in the way";
  for (const QStringList& args : {QStringList{"write", "image.bin", "--flash-start", "0x10000"},
                                  QStringList{"erase", "--sectors", "1"}, QStringList{"recover"}}) {
    SCOPED_TRACE(args.join(' ').toStdString());
    QFile::remove(tracePath());
    const Result r = run(QStringList{"--delay", "0"} + args, tracedEnvironment());
    EXPECT_EQ(r.exitCode, 4) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains((why + "; nothing was erased or programmed").toUtf8())) << r.err.toStdString();
    EXPECT_EQ(registerTraffic(), QStringList());
  }
  EXPECT_EQ(flash(), before);
  const Result list = run({"list"});
  EXPECT_EQ(list.exitCode, 0);
  EXPECT_TRUE(list.err.contains(("warning: " + why).toUtf8())) << list.err.toStdString();
}

// The real file calls, but one path that cannot be looked at, as in another
// user's private folder.
class HiddenPath : public platform::FileCalls {
 public:
  explicit HiddenPath(QString hidden) : hidden_(platform::nativeName(hidden).toStdString()), scope_(*this) {}
  int stat(const char* path, struct stat* info) override {
    if (hidden_ == path) {
      errno = EACCES;
      return -1;
    }
    return FileCalls::stat(path, info);
  }

 private:
  std::string hidden_;
  platform::ScopedFileCalls scope_;
};

// The markers as a session judges them: one whose journal cannot be looked
// at refuses a change, naming the journal and who wrote it; one whose
// journal is gone is stale, and the session that finds it removes it; a
// journal folder that cannot be listed refuses a change with its reason
// and only warns a read.
TEST(BoardSessionApiTest, MarkersAndAnUnlistableJournalFolderAsASessionJudgesThem) {
  QTemporaryDir dir;
  const QString shared = dir.path() + "/shared";
  fakes::ScopedEnvironment env{{"XDG_STATE_HOME", (dir.path() + "/state").toUtf8().constData()},
                               {"VORLIN_FLASH_SHARED_DIR", shared.toUtf8().constData()}};
  fakes::ScriptedClock clock;
  platform::ScopedClock scoped{clock};
  fakes::SimulatedBoard board;
  const auto open = [&](flash::BoardPurpose purpose, std::function<void(const QString&)> note = {}) {
    return flash::BoardSession::open({.board = board,
                                      .libraryFile = "/in/process/simulator.so",
                                      .index = 0,
                                      .purpose = purpose,
                                      .holder = "test",
                                      .note = std::move(note)});
  };
  const QString elsewhere = dir.path() + "/other-user/";
  ASSERT_TRUE(QDir().mkpath(elsewhere));
  const QString journal = flash::writeJournal(
      elsewhere, {0, 0x5A7100, 3, {{Sector3, 0x10}}, std::vector<uint8_t>(SectorSize, 0x5A), {}}, clock.utc);
  ASSERT_EQ(QDir(shared).entryList({"*.pending"}, QDir::Files).size(), 1);
  {
    HiddenPath hidden(journal);
    try {
      open(flash::BoardPurpose::Change);
      ADD_FAILURE() << "a change over a journal another user's marker names";
    } catch (const flash::SessionError& e) {
      EXPECT_EQ(e.why(), flash::SessionRefusal::JournalsPending);
      EXPECT_EQ(e.journals(), std::vector<QString>{journal});
      EXPECT_TRUE(
          e.message().contains(journal + " cannot be looked at from here (Permission denied); its marker says "))
          << e.message().toStdString();
      EXPECT_TRUE(e.message().contains("wrote it at 2026-12-16T10:15:30.250Z: recover it as that user"))
          << e.message().toStdString();
    }
  }

  // Its journal removed by hand: the marker is stale.
  ASSERT_TRUE(QFile::remove(journal));
  EXPECT_NO_THROW(open(flash::BoardPurpose::Change));
  EXPECT_TRUE(QDir(shared).entryList({"*.pending"}, QDir::Files).isEmpty());

  fakes::FaultyFileCalls unlistable(fakes::FaultyFileCalls::Call::ListFolder, EIO);
  const QString why =
      "cannot look for write journals: Cannot list folder " + dir.path() + "/state/vorlin-flash: Input/output error";
  try {
    open(flash::BoardPurpose::Change);
    ADD_FAILURE() << "a change without looking for journals";
  } catch (const flash::SessionError& e) {
    EXPECT_EQ(e.why(), flash::SessionRefusal::Folder);
    EXPECT_EQ(e.message(), why + "; nothing was erased or programmed");
  }
  QString warned;
  EXPECT_NO_THROW(open(flash::BoardPurpose::Inspect, [&](const QString& note) { warned = note; }));
  EXPECT_EQ(warned, "warning: " + why);
  EXPECT_EQ(flash::pendingJournalsWarning(0, 0x5A7100), "warning: " + why);
}

// The shared folder and the lock files in it serve every user, whatever
// each one's umask, and a name there that is not a plain file is refused,
// never followed.
TEST(BoardSessionApiTest, TheSharedFolderAndItsLockFilesServeEveryUserAndFollowNoLink) {
  QTemporaryDir dir;
  const QString shared = dir.path() + "/deep/shared";
  fakes::ScopedEnvironment env{{"VORLIN_FLASH_SHARED_DIR", shared.toUtf8().constData()}};
  const mode_t previousMask = ::umask(077);
  EXPECT_EQ(flash::sharedFolder(), shared + '/');
  const QString lock = flash::boardLockPath(0, 0x5A7100);
  EXPECT_EQ(lock, shared + "/board0-005A7100.lock");
  EXPECT_TRUE(flash::BoardLock::tryTake(lock, "test", nullptr).has_value());
  ::umask(previousMask);
  struct stat info {};
  ASSERT_EQ(::stat(shared.toUtf8().constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 01777u);
  ASSERT_EQ(::stat(lock.toUtf8().constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0666u);

  const QString victim = dir.path() + "/victim";
  {
    QFile file(victim);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("someone's file");
  }
  const struct {
    const char* name;
    std::function<void(const QString&)> make;
    QString why;
  } cases[] = {
      {"a symbolic link", [&](const QString& at) { ASSERT_TRUE(QFile::link(victim, at)); }, "it is a symbolic link"},
      {"a folder", [](const QString& at) { ASSERT_TRUE(QDir().mkdir(at)); }, "it is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString at = flash::boardLockPath(1, 0x5A7101);
    c.make(at);
    try {
      flash::BoardLock::tryTake(at, "test", nullptr);
      ADD_FAILURE() << "locked through " << c.name;
    } catch (const platform::UserError& e) {
      EXPECT_EQ(e.message(), "Cannot open the board's lock file " + at + ": " + c.why);
    }
    QFile::remove(at);
    QDir().rmdir(at);
  }
  QFile file(victim);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), "someone's file");

  fakes::ScopedEnvironment relative{{"VORLIN_FLASH_SHARED_DIR", "relative/shared"}};
  EXPECT_THROW(flash::sharedFolder(), platform::UserError);
}

}  // namespace
