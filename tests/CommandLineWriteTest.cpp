// vorlin-flash write, erase and recover as a user runs them: what the flash
// holds afterwards, what was sent, and what is left on disk, also when the
// run is cut short.
#include <QCryptographicHash>
#include <QJsonArray>

#include "CommandLineFixture.h"
#include "flash/Image.h"
#include "flash/IntelHex.h"
#include "flash/Journal.h"

namespace {

using namespace clitest;

// Runs the command-line program as a separate process against a simulated board and compares exit
// codes, messages, JSON and journal files with the bytes the simulated flash ends up holding.
// Tests that need no special timing call run() and look at the result; those that interrupt the
// program use startUntil(), which polls a condition built from the register trace or the journal
// folder before a signal is sent. Flash contents, trace and journals outlast a single run, so a
// test that runs the program several times sets the flash again and removes the trace between
// runs. A journal left by one run changes what the next write does, so the order of runs within a
// test matters.
class CommandLineWriteTest : public CommandLineTest {
 protected:
  // The simulator at its own timings (an access time of 11 µs), as a board.
  QProcessEnvironment timedEnvironment() const {
    // Starts from the fixture's environment and only takes away the simulator's variables ending
    // in _US or _MS, so its other settings stay. With those gone the simulator falls back on its
    // own timings.
    QProcessEnvironment env = environment();
    // keys() returns a list of its own, so removing entries from env inside the loop does not
    // disturb the iteration.
    for (const QString& name : env.keys()) {
      if (name.startsWith("ZENDRA_SIM_") && name.endsWith("_US")) env.remove(name);
      if (name.startsWith("ZENDRA_SIM_") && name.endsWith("_MS")) env.remove(name);
    }
    return env;
  }

  // Starts the command and returns once ready() holds (or it ended).
  void startUntil(QProcess& program, const QStringList& args, const QProcessEnvironment& env,
                  const std::function<bool()>& ready) const {
    // GoogleTest's ASSERT macros need a void function, so the caller owns the process and hands it
    // in by reference. Environment and working folder have to be set before start(), as a started
    // process keeps those it was given. The relative file names in args resolve against the test's
    // folder.
    program.setProcessEnvironment(env);
    program.setWorkingDirectory(dir.path());
    program.start(VORLIN_CLI_PROGRAM, args);
    ASSERT_TRUE(program.waitForStarted());
    // The steady clock does not jump when the system time is changed, so the limit stays 60
    // seconds of real waiting.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready()) {
      ASSERT_EQ(program.state(), QProcess::Running) << "ended first: " << program.readAllStandardError().toStdString();
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "never got there";
      // The condition is seen up to about 5 ms after it becomes true. A caller that then sends a
      // signal needs the program to stay in the awaited phase for longer than that, which is why
      // some tests pass a long --delay.
      QThread::msleep(5);
    }
  }

  // A journal under its own name: whole, as it is renamed once synced.
  bool journalComplete() const {
    // The folder can also hold names with other endings, such as the note kept beside a journal
    // whose erase did not take, so only names ending in .journal count.
    const QStringList names = journals().filter(QRegularExpression("\\.journal$"));
    // The emptiness check has to come first, as front() on an empty list is undefined. A file that
    // exists but cannot be parsed into an entry still counts as not complete.
    return !names.isEmpty() && flash::readJournal(stateHome() + "/vorlin-flash/" + names.front()).entry.has_value();
  }

  // Plain text search over the whole trace, read afresh at each call. Callers start the text with
  // a newline to match only at the beginning of a line, and end it with one where the full value
  // matters, so that 0x30800 does not match a longer number. A trace that does not exist yet gives
  // false, which a polling caller takes as "not yet".
  bool traceHas(const QString& line) const {
    QFile file(tracePath());
    return file.open(QIODevice::ReadOnly) && QString::fromLatin1(file.readAll()).contains(line);
  }
};

// Every byte outside [start, start + size) as in `before`, the range as `image`.
void expectOnlyRangeChanged(const QByteArray& now, const QByteArray& before, int start, const QByteArray& image) {
  // The size is checked first, so that the three slices below cover the same addresses in both
  // arrays. For start 0x12345 and an image of 0x100 bytes they are 0..0x12344, 0x12345..0x12444
  // and 0x12445 to the end.
  ASSERT_EQ(now.size(), before.size());
  EXPECT_EQ(now.left(start), before.left(start));
  EXPECT_EQ(now.mid(start, image.size()), image);
  EXPECT_EQ(now.mid(start + image.size()), before.mid(start + image.size()));
}

// --- The bytes around the image ------------------------------------------------

TEST_F(CommandLineWriteTest, BytesOutsideTheRangeKeepTheirValueOrAreLeftErasedWhenDiscarded) {
  // Random old contents make a wrongly erased or shifted byte show up, which a blank flash would
  // hide.
  const QByteArray old = randomBytes(FlashSize, 21);
  const struct {
    const char* what;
    int start, size;
    bool discard;
  } cases[] = {
      {"inside one sector", 0x12345, 0x100, false},
      {"at a sector's start", 0x20000, 0x80, false},
      {"at a sector's end", 0x2FF80, 0x80, false},
      {"across two sectors", 0x3FF00, 0x200, false},
      {"across two sectors, rest discarded", 0x3FF00, 0x200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the same contents, so one case's erased or programmed sectors cannot
    // affect the next one's plan.
    setFlash(old);
    const QByteArray image = randomBytes(c.size, static_cast<unsigned>(c.start));
    writeFile("image.bin", image);
    // The start goes out in decimal here, 0x12345 as 74565, while other tests pass hexadecimal
    // text to the same option.
    QStringList args{"--delay", "0", "--json", "write", "image.bin", "--flash-start", QString::number(c.start)};
    if (c.discard) args << "--discard-rest";
    const Result r = run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const int firstSector = c.start / board::SectorSize;
    // The last address is start + size - 1. For 0x2FF80 with 0x80 bytes that is 0x2FFFF, still
    // sector 2; without the -1 it would be 0x30000 and wrongly count sector 3. For 0x3FF00 with
    // 0x200 bytes it is 0x400FF, so sectors 3 and 4 are touched.
    const int lastSector = (c.start + c.size - 1) / board::SectorSize;
    QByteArray expected = old;
    if (c.discard) {
      for (int s = firstSector; s <= lastSector; ++s) {
        // Blanks the whole sector, the image's range included. That does no harm to the
        // comparison, because expectOnlyRangeChanged() takes that range from the image and only
        // the rest from here.
        expected.replace(s * board::SectorSize, board::SectorSize, QByteArray(board::SectorSize, '\xFF'));
      }
    }
    expectOnlyRangeChanged(flash(), expected, c.start, image);
    const QJsonArray plan = r.json()["plan"].toArray();
    // The plan has one entry for each sector touched, so two for the cases that cross 0x40000.
    ASSERT_EQ(plan.size(), lastSector - firstSector + 1);
    EXPECT_EQ(plan[0].toObject()["action"].toString(), "erase");
    // Restored bytes are the old ones programmed back around the image after the erase, so there
    // must be some exactly when the rest is not discarded.
    EXPECT_EQ(r.json()["restored"].toInteger() > 0, !c.discard);
    EXPECT_TRUE(journals().isEmpty()) << journals().join(' ').toStdString();
  }
}

// Three writes to the same address build on each other: the first fills the range, the second
// finds its own bytes there, the third plans a different image over them. The first needs 0x50000
// to be erased when the test begins, as it expects no erase.
TEST_F(CommandLineWriteTest, WhatTheFlashHoldsAlreadyCostsNoEraseAndNoProgramCycle) {
  const QByteArray image = randomBytes(0x300, 22);
  writeFile("image.bin", image);
  // Counts the trace lines that match a pattern. Writes to 0x78 stand for erase commands and
  // writes to 0x74 for programmed data; the trace is removed before each later run so that a count
  // covers that run alone.
  const auto commands = [this](const char* prefix) {
    return registerTraffic().filter(QRegularExpression(prefix)).size();
  };

  // Into erased space: program cycles, no erase.
  Result r = run({"--delay", "0", "write", "image.bin", "--flash-start", "0x50000"}, tracedEnvironment());
  ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_EQ(commands("^out 0 0x78 "), 0);
  EXPECT_GT(commands("^out 0 0x74 "), 0);

  // The same image again: reads only.
  QFile::remove(tracePath());
  r = run({"--delay", "0", "--json", "write", "image.bin", "--flash-start", "0x50000"}, tracedEnvironment());
  ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_EQ(commands("^out 0 0x78 "), 0);
  EXPECT_EQ(commands("^out 0 0x74 "), 0);
  // The digit eighth from the right must be 8 to F, which means bit 31 is set. An address write
  // such as 0x80050000 matches, while 0x50000, as used for a read, is too short to.
  EXPECT_EQ(commands("^out 0 0x70 0x[0-9A-F]*[89A-F][0-9A-F]{7}$"), 0) << "a program cycle's address write";
  EXPECT_EQ(r.json()["plan"].toArray()[0].toObject()["action"].toString(), "unchanged");
  // All 0x300 image bytes are counted as skipped, since each one already reads as wanted.
  EXPECT_EQ(r.json()["skipped"].toInteger(), 0x300);
  EXPECT_EQ(flash().mid(0x50000, 0x300), image);

  // --dry-run over a different image: the plan, and nothing sent but reads.
  writeFile("other.bin", randomBytes(0x300, 23));
  QFile::remove(tracePath());
  r = run({"--delay", "0", "write", "other.bin", "--flash-start", "0x50000", "--dry-run"}, tracedEnvironment());
  ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
  // The range holds random bytes by now and the new image needs some 0 bits turned back to 1,
  // which only an erase can do, so the plan must name one even though it is not carried out.
  EXPECT_TRUE(r.out.contains("sector 5 (0x50000..0x5FFFF): erase, program ")) << r.out.toStdString();
  EXPECT_EQ(commands("^out 0 0x78 "), 0);
  EXPECT_EQ(commands("^out 0 0x74 "), 0);
  EXPECT_EQ(flash().mid(0x50000, 0x300), image);
}

// --- Reads that cannot be trusted, erases that do not take -------------------

TEST_F(CommandLineWriteTest, OnTheTimedBoardADelayBelowTheAccessTimeFailsWhereItMattersAndTheDefaultPasses) {
  // The first write has to leave flash, backup and journals untouched, because the second one
  // repeats it with the same arguments apart from the delay and compares against the same old
  // contents.
  const QByteArray old = randomBytes(FlashSize, 24);
  setFlash(old);
  const QByteArray image = randomBytes(0x40, 25);
  writeFile("image.bin", image);
  const QProcessEnvironment timed = timedEnvironment();

  // Too short a delay: the two reads of what must be kept disagree, so the
  // write stops before any erase and leaves no backup behind.
  const Result refused =
      run({"--delay", "5", "write", "image.bin", "--flash-start", "0x10000", "--backup", "old.bak"}, timed);
  EXPECT_EQ(refused.exitCode, 1);
  expectOneErrorLine(refused);
  EXPECT_TRUE(refused.err.contains("two reads of sector 1 (0x10000..0x1FFFF) disagree on"))
      << refused.err.toStdString();
  EXPECT_TRUE(refused.err.contains("--delay 5")) << refused.err.toStdString();
  EXPECT_TRUE(refused.err.contains("try a longer --delay")) << refused.err.toStdString();
  // The comparison is with the flash contents themselves and not with what the program read, as
  // its reads are the very thing that fails here.
  EXPECT_EQ(flash(), old);
  EXPECT_FALSE(QFile::exists(path("old.bak")));
  EXPECT_TRUE(journals().isEmpty());

  // At the default delay the same write goes through, and verifies.
  const Result written = run({"write", "image.bin", "--flash-start", "0x10000", "--backup", "old.bak"}, timed);
  ASSERT_EQ(written.exitCode, 0) << written.err.toStdString();
  expectOnlyRangeChanged(flash(), old, 0x10000, image);
  // The backup holds the whole sector 0x10000..0x1FFFF and not just the 0x40 bytes being replaced,
  // because the erase takes the whole sector.
  EXPECT_EQ(readFile("old.bak"), old.mid(0x10000, 0x10000));
  EXPECT_EQ(run({"verify", "image.bin", "--flash-start", "0x10000"}, timed).exitCode, 0);
  // The flash is right at this point, as the verify before it shows. This one fails only because 5
  // µs is too short for its reads, so a failed verify does not by itself mean wrong flash
  // contents.
  const Result wrongRead = run({"--delay", "5", "verify", "image.bin", "--flash-start", "0x10000"}, timed);
  EXPECT_EQ(wrongRead.exitCode, 1);
  EXPECT_TRUE(wrongRead.err.contains("Verify failed")) << wrongRead.err.toStdString();
}

// 2 µs is far below the board's 11 µs access time: a read there returns
// garbage that a single read cannot tell from data.
TEST_F(CommandLineWriteTest, OnTheTimedBoardReadsThatDisagreeAreRefusedEvenWhereNothingIsKept) {
  // Random contents let the wrong bytes of a too fast read differ from the real ones.
  const QByteArray old = randomBytes(FlashSize, 28);
  setFlash(old);
  QProcessEnvironment timed = timedEnvironment();

  const Result read =
      run({"--json", "--delay", "2", "read", "-o", "fast.bin", "--end", "0xFFF", "--double-read"}, timed);
  EXPECT_EQ(read.exitCode, 1);
  expectOneErrorLine(read);
  EXPECT_TRUE(read.err.contains("two reads of 0x00000..0x00FFF disagree on ")) << read.err.toStdString();
  EXPECT_TRUE(read.err.contains("the first at 0x0")) << read.err.toStdString();
  EXPECT_TRUE(read.err.contains("at --delay 2 \u00B5s")) << read.err.toStdString();
  // A missing field would read as 0 and fail here, so this also checks that the JSON result
  // carries the count of differing bytes.
  EXPECT_GT(read.json()["unstable"].toObject()["differing"].toInteger(), 0);
  EXPECT_FALSE(QFile::exists(path("fast.bin")));
  const Result settled = run({"read", "-o", "settled.bin", "--end", "0xFFF", "--double-read"}, timed);
  ASSERT_EQ(settled.exitCode, 0) << settled.err.toStdString();
  // --end names the last address read, so 0xFFF gives 0x1000 bytes.
  EXPECT_EQ(readFile("settled.bin"), old.left(0x1000));

  // A chip erase keeps nothing and an image covering its sector leaves
  // nothing to put back; each still reads a sample twice before erasing.
  writeFile("sector.bin", randomBytes(0x10000, 29));
  // Tracing is switched on only now, as the register traffic matters for the writes below and not
  // for the two reads above.
  addTracing(timed);
  // None of the three has old bytes to keep: the first erases the whole chip, the second's 0x10000
  // bytes fill sector 3 completely, and the third gives up the rest of its sector. Without a
  // sample read twice, nothing before the erase would show that the delay is too short.
  const std::vector<QStringList> writes = {{"--delay", "2", "write", "sector.bin", "--erase", "chip", "--discard-rest"},
                                           {"--delay", "2", "write", "sector.bin", "--flash-start", "0x30000"},
                                           {"--delay", "2", "write", "image.bin", "--discard-rest", "--full"}};
  writeFile("image.bin", randomBytes(0x100, 30));
  for (const QStringList& args : writes) {
    SCOPED_TRACE(args.join(' ').toStdString());
    QFile::remove(tracePath());
    const Result r = run(args, timed);
    EXPECT_EQ(r.exitCode, 1);
    expectOneErrorLine(r);
    EXPECT_TRUE(r.err.contains("two reads of sector ")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("the board's reads cannot be trusted at this delay")) << r.err.toStdString();
    EXPECT_EQ(flash(), old);
    EXPECT_TRUE(journals().isEmpty());
    // Looks at what was sent as well as at the contents: an erase command must not go out at all,
    // whatever effect it would have had.
    for (const QString& line : registerTraffic()) ASSERT_FALSE(line.startsWith("out 0 0x78 ")) << line.toStdString();
  }
}

TEST_F(CommandLineWriteTest, AnEraseTheBoardIgnoresFailsTheWriteAndTheErase) {
  // The sector must hold something other than 0xFF for this test. An already blank sector would
  // read as erased even though the erase was ignored.
  const QByteArray old = randomBytes(FlashSize, 26);
  setFlash(old);
  writeFile("image.bin", randomBytes(0x10, 27));
  QProcessEnvironment env = environment();
  env.insert("ZENDRA_SIM_IGNORE_ERASE", "1");

  // The write reads the sector back after its erase and stops there: nothing
  // programmed, the journal kept and said to hold the sector's old bytes.
  const Result write = run({"--delay", "0", "--json", "write", "image.bin", "--flash-start", "0x60000"}, [&] {
    // Tracing goes into a copy, so env stays untraced for the later runs that use it again.
    QProcessEnvironment traced = env;
    addTracing(traced);
    return traced;
  }());
  EXPECT_EQ(write.exitCode, 1);
  expectOneErrorLine(write);
  const QString err = QString::fromUtf8(write.err);
  EXPECT_TRUE(err.contains("sector 6 does not read erased: 0x60000 reads 0x")) << err.toStdString();
  EXPECT_TRUE(err.contains("sector 6 (0x60000..0x6FFFF) read back are not 0xFF")) << err.toStdString();
  EXPECT_TRUE(err.contains("the write stopped before programming it")) << err.toStdString();
  EXPECT_TRUE(err.contains("is kept: the sector's old bytes are in it")) << err.toStdString();
  EXPECT_FALSE(err.contains("Verify failed")) << err.toStdString();
  EXPECT_FALSE(err.contains("interrupted")) << err.toStdString();
  // The outcome has a value of its own, so a script can tell this failure from an interrupted
  // write or a failed verify without reading the message.
  EXPECT_EQ(write.json()["outcome"].toString(), "erase_did_not_take");
  EXPECT_EQ(flash(), old);
  // Matching lines are collected instead of counted, so a failure prints the offending register
  // writes.
  QStringList programCycles;
  for (const QString& line : registerTraffic()) {
    // A program cycle writes the address word with bit 31 set.
    if (QRegularExpression("^out 0 0x70 0x8[0-9A-F]{7}$").match(line).hasMatch()) programCycles << line;
  }
  EXPECT_TRUE(programCycles.isEmpty()) << programCycles.join('\n').toStdString();
  // The list can hold more than the journal itself, hence the filter on the ending: exactly one
  // name must end in .journal, whatever lies beside it.
  const QStringList kept = journals();
  ASSERT_EQ(kept.filter(QRegularExpression("\\.journal$")).size(), 1) << kept.join(' ').toStdString();
  const QString journal = kept.filter(QRegularExpression("\\.journal$")).front();
  EXPECT_TRUE(err.contains(journal)) << err.toStdString();
  // Asks the journal code directly for the state that the later commands report in words.
  EXPECT_TRUE(flash::eraseDidNotTake(stateHome() + "/vorlin-flash/" + journal));

  // Later commands tell this journal from an interrupted write's.
  const Result later = run({"--delay", "0", "read", "-o", "x.bin", "--end", "0xFF"}, env);
  // A pending journal gives a read only a warning, and it still exits with 0. The write that
  // follows is refused with 1, since erasing again could lose what the journal keeps.
  EXPECT_EQ(later.exitCode, 0) << later.err.toStdString();
  EXPECT_TRUE(later.err.contains("1 pending journal of a write whose erase did not take")) << later.err.toStdString();
  EXPECT_FALSE(later.err.contains("interrupted")) << later.err.toStdString();
  const Result again = run({"--delay", "0", "write", "image.bin", "--flash-start", "0x60000"}, env);
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_TRUE(again.err.contains("1 pending journal of a write whose erase did not take")) << again.err.toStdString();
  EXPECT_FALSE(again.err.contains("interrupted")) << again.err.toStdString();

  // The sector still holds its old bytes: recover finds nothing to put
  // back, and the journal and its note go.
  const Result recovered = run({"--delay", "0", "recover"});
  // This recover runs without env, so the simulator no longer ignores erases. That the flash still
  // equals old shows that nothing was lost on the way.
  EXPECT_EQ(recovered.exitCode, 0) << recovered.err.toStdString();
  EXPECT_EQ(flash(), old);
  EXPECT_TRUE(journals().isEmpty()) << journals().join(' ').toStdString();

  const Result erase = run({"--delay", "0", "--json", "erase", "--sectors", "2"}, env);
  EXPECT_EQ(erase.exitCode, 1);
  EXPECT_TRUE(erase.err.contains("sector 2 does not read erased: 0x20000 reads 0x")) << erase.err.toStdString();
  EXPECT_TRUE(erase.err.contains("the erase did not take or bits are stuck")) << erase.err.toStdString();
  // The erase command reads the sector back by itself and reports how many bytes are not 0xFF.
  EXPECT_GT(erase.json()["not_erased"].toInteger(), 0);
  // With --no-check that reading back is left out, so the same ignored erase ends with 0. Exit 0
  // then says only that the command was sent.
  EXPECT_EQ(run({"--delay", "0", "erase", "--sectors", "2", "--no-check"}, env).exitCode, 0);
}

// --- Cut short ---------------------------------------------------------------

TEST_F(CommandLineWriteTest, AfterAKilledWriteRecoverPutsEveryByteOutsideTheRangeBack) {
  const QByteArray old = randomBytes(FlashSize, 28);
  const QByteArray image = randomBytes(0x100, 29);
  writeFile("image.bin", image);
  // The two moments lie on either side of the erase: in the first the sector may still hold its
  // old bytes, in the second only the journal can be relied on for them. Recover must give the
  // same result from both.
  const struct {
    const char* moment;
    bool afterErase;
  } moments[] = {{"as soon as the journal is on disk", false}, {"once the erase command is sent", true}};
  for (const auto& m : moments) {
    SCOPED_TRACE(m.moment);
    setFlash(old);
    // Without this the second round would find the first round's erase line in the trace and kill
    // the program too early.
    QFile::remove(tracePath());
    QProcess program;
    startUntil(program, {"--delay", "0", "write", "image.bin", "--flash-start", "0x44000"}, tracedEnvironment(),
               [&] { return journalComplete() && (!m.afterErase || traceHas("\nout 0 0x78 ")); });
    ::kill(static_cast<pid_t>(program.processId()), SIGKILL);
    // SIGKILL cannot be caught, so the program has no chance to tidy up, and what is on disk now
    // is all that recover gets. Waiting here makes sure the process is gone before the folder is
    // looked at.
    program.waitForFinished();
    ASSERT_EQ(journals().size(), 1);

    // The board is named: every command says so, naming every journal; write
    // refuses.
    const QString journal = stateHome() + "/vorlin-flash/" + journals().front();
    // A copy under a second name gives the board two pending journals, which brings out the plural
    // message with both paths. It is removed again before the write, whose expected message speaks
    // of one journal.
    const QString second = QString(journal).replace(".journal", "-2.journal");
    ASSERT_TRUE(QFile::copy(journal, second));
    const Result read = run({"--delay", "0", "read", "-o", "x.bin", "--end", "0xF"});
    EXPECT_EQ(read.exitCode, 0);
    EXPECT_TRUE(read.err.contains("recover them first (vorlin-flash recover)")) << read.err.toStdString();
    EXPECT_TRUE(read.err.contains(
        ("board 0 has 2 pending journals of an interrupted write (" + journal + ", " + second + ")").toUtf8()))
        << read.err.toStdString();
    ASSERT_TRUE(QFile::remove(second));
    const Result write = run({"--delay", "0", "write", "image.bin", "--flash-start", "0x44000"});
    EXPECT_EQ(write.exitCode, 1);
    EXPECT_TRUE(write.err.contains("recover it first (vorlin-flash recover)")) << write.err.toStdString();

    // Its record goes to the run log, forced or not.
    QFile::remove(path("recover.log"));
    // Only the round killed after the erase passes --force, so both ways of running recover are
    // covered, and both must log in the same way.
    const Result recover = run(QStringList{"--delay", "0", "--log", path("recover.log"), "recover"} +
                               (m.afterErase ? QStringList{"--force"} : QStringList{}));
    ASSERT_EQ(recover.exitCode, 0) << recover.err.toStdString();
    // trimmed() drops the final newline, which would otherwise give a third, empty record after
    // the split.
    const QList<QByteArray> records = readFile("recover.log").trimmed().split('\n');
    ASSERT_EQ(records.size(), 2) << readFile("recover.log").toStdString();
    const QJsonObject started = QJsonDocument::fromJson(records[0]).object();
    const QJsonObject done = QJsonDocument::fromJson(records[1]).object();
    EXPECT_EQ(started["result"].toString(), "started");
    EXPECT_EQ(done["result"].toString(), "done");
    EXPECT_EQ(done["command"].toString(), "recover");
    // The default of -1 keeps a missing or null exit_status from passing as 0.
    EXPECT_EQ(done["exit_status"].toInt(-1), 0);
    EXPECT_EQ(done["file"].toString(), journal);
    EXPECT_TRUE(done["sha256"].isNull());
    EXPECT_TRUE(recover.out.contains("sector 4 (0x40000..0x4FFFF): every byte outside the image holds its old value"))
        << recover.out.toStdString();
    EXPECT_TRUE(recover.out.contains("0x44000..0x440FF need writing again")) << recover.out.toStdString();
    // The image's own range 0x44000..0x440FF is left out of the comparison, since recover promises
    // only the bytes around it. The second half therefore begins at 0x44100.
    const QByteArray now = flash();
    EXPECT_EQ(now.left(0x44000), old.left(0x44000));
    EXPECT_EQ(now.mid(0x44100), old.mid(0x44100));
    EXPECT_TRUE(journals().isEmpty());
  }
  // Finding nothing to do counts as success, so recover can be run again without harm to a script
  // that checks its exit code.
  const Result nothing = run({"--delay", "0", "recover"});
  EXPECT_EQ(nothing.exitCode, 0);
  EXPECT_TRUE(nothing.out.contains("No journal is pending for board 0")) << nothing.out.toStdString();
}

// --- A board that stops answering ----------------------------------------------

// The simulator's dead board takes no more calls part-way through a command:
// its register writes fail and go nowhere, its reads give all ones. Every
// command fails with exit 3 and says what the flash holds; none writes its
// file or reports success. Twice each: half-way through the calls a healthy
// run makes, and after all of them but the last, where only the device ID
// read at the end can tell.
TEST_F(CommandLineWriteTest, ABoardThatStopsAnsweringFailsEveryCommandAndClaimsNothing) {
  // Each command first runs on a healthy board and must succeed there. The flash it starts from is
  // chosen for that: blank-check gets sector 3 erased and verify gets the image already in place.
  const QByteArray old = randomBytes(FlashSize, 50);
  const QByteArray image = randomBytes(0x100, 51);
  writeFile("image.bin", image);
  QByteArray blank = old;
  blank.replace(0x30000, 0x10000, QByteArray(0x10000, '\xFF'));
  QByteArray written = old;
  written.replace(0x10100, image.size(), image);
  const struct {
    const char* what;
    QStringList args;
    QByteArray flash;
    QString file;  // the command's output, never written
  } cases[] = {
      {"erase", {"erase", "--sectors", "3"}, old, {}},
      {"blank-check", {"blank-check", "--start", "0x30000", "--end", "0x3FFFF"}, blank, {}},
      {"read", {"read", "--end", "0xFFFF", "-o", "read.bin"}, old, "read.bin"},
      {"verify", {"verify", "image.bin", "--flash-start", "0x10100"}, written, {}},
      {"write", {"write", "image.bin", "--flash-start", "0x10100"}, old, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const QStringList args = QStringList{"--json", "--delay", "0"} + c.args;
    setFlash(c.flash);
    QFile::remove(tracePath());
    ASSERT_EQ(run(args, tracedEnvironment()).exitCode, 0);
    // The healthy run has just written this file. It has to go, or the check below that a failed
    // run leaves none would find the old one.
    QFile::remove(path(c.file));
    // Every call naming the board, as the simulator counts them.
    static const QRegularExpression boardCall("^(name|id|out|in) 0( |$)");
    // The healthy run's trace gives the number of calls, so the cut-off points follow the program
    // if it comes to make more or fewer of them. The pattern ends the board number with a space or
    // the line's end, so "id 0" and "out 0 0x78 ..." both count.
    int calls = 0;
    for (const QString& line : trace()) calls += boardCall.match(line).hasMatch() ? 1 : 0;
    // With 1001 calls, for example, the board answers 500 in the first round and 1000 in the
    // second, where just the final call goes unanswered.
    for (const int answered : {calls / 2, calls - 1}) {
      SCOPED_TRACE(answered);
      setFlash(c.flash);
      // A write cut off in the round before may have left a journal. The next write would then be
      // refused because of it and end with 1 instead of the 3 expected here.
      for (const QString& j : journals()) QFile::remove(stateHome() + "/vorlin-flash/" + j);
      QProcessEnvironment env = environment();
      env.insert("ZENDRA_SIM_DEAD_AFTER_0", QString::number(answered));
      const Result r = run(args, env);
      EXPECT_EQ(r.exitCode, 3) << r.err.toStdString();
      EXPECT_TRUE(r.err.contains("board 0 stopped answering (")) << r.err.toStdString();
      const QJsonObject o = r.json();
      EXPECT_FALSE(o["ok"].toBool());
      // A missing "ok" would also read as false, so this line is what shows that a JSON object
      // really came out.
      EXPECT_EQ(o["exit_code"].toInt(), 3);
      if (!c.file.isEmpty()) {
        EXPECT_FALSE(QFile::exists(path(c.file)));
      }
    }
  }

  // A write cut off inside its sector keeps the journal and names it; a
  // recover on the silent board keeps it too; once the board answers,
  // recover puts back every byte outside the image.
  setFlash(old);
  QProcessEnvironment env = environment();
  env.insert("ZENDRA_SIM_DEAD_AFTER_0", "300000");  // after the erase, before the sector is back
  const Result write = run({"--delay", "0", "write", "image.bin", "--flash-start", "0x10100"}, env);
  EXPECT_EQ(write.exitCode, 3);
  ASSERT_EQ(journals().size(), 1);
  const QString journal = stateHome() + "/vorlin-flash/" + journals().front();
  EXPECT_TRUE(write.err.contains("sector 1 was being changed when the board stopped answering"))
      << write.err.toStdString();
  EXPECT_TRUE(write.err.contains(("the journal " + journal + " is kept").toUtf8())) << write.err.toStdString();
  // The count starts afresh with each run of the program. 1000 calls let recover find the board
  // and begin putting bytes back before the silence sets in.
  env.insert("ZENDRA_SIM_DEAD_AFTER_0", "1000");
  const Result silent = run({"--delay", "0", "recover"}, env);
  EXPECT_EQ(silent.exitCode, 3);
  EXPECT_TRUE(silent.err.contains(("while putting back the journal " + journal + ", which is kept").toUtf8()))
      << silent.err.toStdString();
  // Run without env, so the board answers again. The journal survived two failed commands and
  // still has to be complete enough to restore from.
  ASSERT_EQ(run({"--delay", "0", "recover"}).exitCode, 0);
  const QByteArray now = flash();
  EXPECT_EQ(now.left(0x10100), old.left(0x10100));
  EXPECT_EQ(now.mid(0x10200), old.mid(0x10200));
}

// Three runs of one command are interrupted at different moments. The image covers
// 0x3FF80..0x4007F, half in sector 3 and half in sector 4, so that there is a boundary between two
// sectors to stop at.
TEST_F(CommandLineWriteTest, CtrlCStopsBeforeTheEraseOrFinishesTheSectorAndASecondCtrlCEndsAtOnce) {
  const QByteArray old = randomBytes(FlashSize, 30);
  const QByteArray image = randomBytes(0x100, 31);
  writeFile("image.bin", image);
  const QStringList args{"--json", "write", "image.bin", "--flash-start", "0x3FF80", "--backup", "old.bak"};

  // While the sectors are read twice for the backup: nothing erased, no
  // backup file.
  setFlash(old);
  // The awaited address 0x30800 has bit 31 clear, so it belongs to a read, and it lies 2048 bytes
  // into the 65536 of sector 3. The delay of 100 µs leaves plenty of reading still to come when
  // the signal arrives.
  QProcess reading;
  startUntil(reading, QStringList{"--delay", "100"} + args, tracedEnvironment(),
             [&] { return traceHas("\nout 0 0x70 0x30800\n"); });
  ::kill(static_cast<pid_t>(reading.processId()), SIGINT);
  ASSERT_TRUE(reading.waitForFinished(30000));
  EXPECT_EQ(reading.exitStatus(), QProcess::NormalExit);
  // 130 is the shell convention of 128 plus signal number 2. The program returns it itself, so the
  // exit is still a normal one.
  EXPECT_EQ(reading.exitCode(), 130);
  const QByteArray readingErr = reading.readAllStandardError();
  EXPECT_TRUE(readingErr.contains("interrupted before anything was erased or programmed: the flash is unchanged"))
      << readingErr.toStdString();
  EXPECT_EQ(flash(), old);
  EXPECT_FALSE(QFile::exists(path("old.bak")));
  EXPECT_TRUE(journals().isEmpty());

  // Once sector 3's erase is sent: sector 3 is finished, sector 4 not begun.
  QFile::remove(tracePath());
  QProcess critical;
  startUntil(critical, QStringList{"--delay", "0"} + args, tracedEnvironment(),
             [&] { return traceHas("\nout 0 0x78 "); });
  ::kill(static_cast<pid_t>(critical.processId()), SIGINT);
  ASSERT_TRUE(critical.waitForFinished(30000));
  EXPECT_EQ(critical.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(critical.exitCode(), 130);
  const QString err = QString::fromUtf8(critical.readAllStandardError());
  EXPECT_TRUE(err.contains("finishing sector 3 before stopping")) << err.toStdString();
  EXPECT_TRUE(err.contains(
      "interrupted between two sectors: sector 3 holds the image's bytes (verified); sector 4 is as before"))
      << err.toStdString();
  QByteArray expected = old;
  // Only the first 0x80 image bytes are expected, those for 0x3FF80..0x3FFFF. The other half
  // belongs to sector 4, which must not have been started.
  expected.replace(0x3FF80, 0x80, image.left(0x80));
  EXPECT_EQ(flash(), expected);
  EXPECT_TRUE(journals().isEmpty());
  // The next run names the same backup path, and this way it begins without a file there, as the
  // first two did.
  QFile::remove(path("old.bak"));

  // A second Ctrl+C ends the program inside the sector; the first named the
  // journal that recover then works from.
  setFlash(old);
  QFile::remove(tracePath());
  QProcess twice;
  startUntil(twice, QStringList{"--delay", "0"} + args, tracedEnvironment(), [&] { return traceHas("\nout 0 0x78 "); });
  ::kill(static_cast<pid_t>(twice.processId()), SIGINT);
  // A second SIGINT sent while the first is still pending would be merged with it, as ordinary
  // signals do not queue. The pause gives the program time to take the first one, yet has to end
  // before the sector is finished.
  QThread::msleep(100);
  ::kill(static_cast<pid_t>(twice.processId()), SIGINT);
  ASSERT_TRUE(twice.waitForFinished(30000));
  // QProcess reports CrashExit when a signal ended the program. The JSON object below still gives
  // 130 as the exit code, so the two have to be checked separately.
  EXPECT_EQ(twice.exitStatus(), QProcess::CrashExit);
  ASSERT_EQ(journals().size(), 1);
  const QString notice = QString::fromUtf8(twice.readAllStandardError());
  EXPECT_TRUE(notice.contains("the journal " + stateHome() + "/vorlin-flash/" + journals()[0])) << notice.toStdString();
  // --json's object still comes out, saying how the command ended and what
  // the flash then held.
  const QByteArray endedAtOnce = twice.readAllStandardOutput();
  const QJsonObject ended = QJsonDocument::fromJson(endedAtOnce).object();
  EXPECT_FALSE(ended["ok"].toBool()) << endedAtOnce.toStdString();
  EXPECT_EQ(ended["exit_code"].toInt(), 130);
  EXPECT_EQ(ended["command"].toString(), "write");
  EXPECT_TRUE(ended["error"].toString().contains("sector 3 was between its erase and its verify: the journal " +
                                                 stateHome() + "/vorlin-flash/" + journals()[0]))
      << endedAtOnce.toStdString();
  ASSERT_EQ(run({"--delay", "0", "recover"}).exitCode, 0);
  const QByteArray now = flash();
  // Only sector 3's share of the image, 0x3FF80..0x3FFFF, is left unchecked. Everything from
  // 0x40000 on must be as before, including the part of sector 4 that the image would have
  // changed.
  EXPECT_EQ(now.left(0x3FF80), old.left(0x3FF80));
  EXPECT_EQ(now.mid(0x40000), old.mid(0x40000));
}

// The log has to show that a write was begun even when the program never gets to say how it ended.
// The signal comes after the erase command, so the record must have been on disk by then.
TEST_F(CommandLineWriteTest, AKilledWriteLeavesItsStartedRecordInTheLog) {
  setFlash(randomBytes(FlashSize, 40));
  const QByteArray image = randomBytes(0x100, 41);
  writeFile("image.bin", image);
  // An existing line shows that the log is appended to and not replaced.
  writeFile("run.log", "an earlier line\n");
  QProcess program;
  startUntil(program, {"--delay", "0", "--log", path("run.log"), "write", "image.bin", "--flash-start", "0x44000"},
             tracedEnvironment(), [&] { return traceHas("\nout 0 0x78 "); });
  ::kill(static_cast<pid_t>(program.processId()), SIGKILL);
  program.waitForFinished();

  // The two lines and their newlines split into three parts, the last one empty. A further record
  // would give four, and a started record without its newline would leave only two.
  const QList<QByteArray> lines = readFile("run.log").split('\n');
  ASSERT_EQ(lines.size(), 3) << readFile("run.log").toStdString();
  EXPECT_EQ(lines[0], "an earlier line");
  const QJsonObject started = QJsonDocument::fromJson(lines[1]).object();
  EXPECT_EQ(started["result"].toString(), "started");
  EXPECT_EQ(started["board"].toInt(), 0);
  EXPECT_EQ(started["file"].toString(), "image.bin");
  EXPECT_TRUE(started["sha256"].isNull()) << "a hash claims bytes on the board";
  EXPECT_TRUE(started["plan"].toString().contains("1 erase")) << started["plan"].toString().toStdString();
  // The field is present but null, as the outcome was not known when the record was written.
  EXPECT_TRUE(started["exit_status"].isNull());
  EXPECT_TRUE(lines[2].isEmpty());
}

TEST_F(CommandLineWriteTest, ACtrlCDuringTheLastVerifyIsReportedAndTheWriteIsDone) {
  // On a blank flash an image of zeros needs no erase, so the signal cannot land in one, and the
  // last phase of the run is the read-back.
  setFlash(QByteArray(FlashSize, '\xFF'));
  // Only bits to clear: one sector programmed, then read back.
  const QByteArray image(0x4000, '\0');
  writeFile("image.bin", image);
  QProcess program;
  // 0x80013FFF is bit 31 plus 0x13FFF, the address of the last image byte (0x10000 + 0x4000 - 1).
  // Once it is in the trace only the read-back of 16384 bytes remains, and the 100 µs delay makes
  // that long enough for the signal to fall inside it.
  startUntil(program, {"--json", "--delay", "100", "write", "image.bin", "--flash-start", "0x10000"},
             tracedEnvironment(), [&] { return traceHas("\nout 0 0x70 0x80013FFF\n"); });
  ::kill(static_cast<pid_t>(program.processId()), SIGINT);
  ASSERT_TRUE(program.waitForFinished(60000));
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
  // The exit code is 0 and not 130, because the request came too late to leave anything out. The
  // JSON field stop_after_last_step is what still tells of it.
  EXPECT_EQ(program.exitCode(), 0);
  const QString err = QString::fromUtf8(program.readAllStandardError());
  EXPECT_TRUE(err.contains("finishing sector 1 before stopping")) << err.toStdString();
  EXPECT_TRUE(err.contains("stop requested after the last step: nothing was left undone")) << err.toStdString();
  const QJsonObject json = QJsonDocument::fromJson(program.readAllStandardOutput()).object();
  EXPECT_TRUE(json["ok"].toBool());
  EXPECT_EQ(json["result"].toString(), "done");
  EXPECT_TRUE(json["stop_after_last_step"].toBool());
  EXPECT_EQ(flash().mid(0x10000, image.size()), image);
}

TEST_F(CommandLineWriteTest, ABackupThatCannotBeWrittenStopsTheWriteBeforeAnyErase) {
  const QByteArray old = randomBytes(FlashSize, 32);
  setFlash(old);
  writeFile("image.bin", randomBytes(0x10, 33));
  // A regular file stands where the backup path needs a folder, so creating plain-file/old.bak
  // fails whatever the user's permissions are.
  writeFile("plain-file", "not a folder");
  const Result r = run({"--delay", "0", "write", "image.bin", "--backup", "plain-file/old.bak"}, tracedEnvironment());
  EXPECT_EQ(r.exitCode, 4);
  expectOneErrorLine(r);
  // The backup has to be on disk before the first erase, since after it the old bytes are no
  // longer in the flash. Exit 4 sets this file error apart from the 1 of a refused write.
  EXPECT_TRUE(registerTraffic().filter(QRegularExpression("^out 0 0x78 ")).isEmpty());
  EXPECT_EQ(flash(), old);
}

// --- Image files -------------------------------------------------------------

TEST_F(CommandLineWriteTest, AHexFileGoesToItsOwnAddressesAndTheGapKeepsItsBytes) {
  // Both segments lie in sector 2, at 0x21000..0x2100F and 0x21100..0x2111F. The erase therefore
  // also takes the gap 0x21010..0x210FF, which must be put back like the bytes around them.
  const QByteArray old = randomBytes(FlashSize, 34);
  setFlash(old);
  const QByteArray low = randomBytes(0x10, 35);
  const QByteArray high = randomBytes(0x20, 36);
  flash::Image image;
  image.format = flash::ImageFormat::IntelHex;
  image.segments = {{0x21000, std::vector<uint8_t>(low.begin(), low.end())},
                    {0x21100, std::vector<uint8_t>(high.begin(), high.end())}};
  // The file comes from the program's own HEX writer, so the test needs no fixed text and checks
  // writer and reader against each other.
  writeFile("two.hex", QByteArray::fromStdString(flash::writeIntelHex(image)));

  const Result r = run({"--delay", "0", "--json", "write", "two.hex"});
  ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_EQ(r.json()["format"].toString(), "ihex");
  EXPECT_EQ(r.json()["segments"].toArray().size(), 2);
  QByteArray expected = old;
  expected.replace(0x21000, 0x10, low);
  expected.replace(0x21100, 0x20, high);
  EXPECT_EQ(flash(), expected);

  // Moved by --flash-offset, and listed with the plan by --dry-run.
  const Result dry = run({"--delay", "0", "write", "two.hex", "--flash-offset", "0x40000", "--dry-run"});
  // The offset is added to each segment's own address: 0x21000 + 0x40000 = 0x61000, which moves
  // the write from sector 2 to sector 6. As a dry run it leaves the flash as it was for the reads
  // below.
  ASSERT_EQ(dry.exitCode, 0) << dry.err.toStdString();
  EXPECT_TRUE(dry.out.contains("segment 0x61000..0x6100F: 16 bytes\nsegment 0x61100..0x6111F: 32 bytes\n"))
      << dry.out.toStdString();
  EXPECT_TRUE(dry.out.contains("sector 6 (0x60000..0x6FFFF): erase")) << dry.out.toStdString();

  // The board's contents as HEX and S-records compare equal with the flash.
  for (const char* name : {"back.hex", "back.s37"}) {
    SCOPED_TRACE(name);
    // The range 0x20F00..0x211FF is 0x300 bytes and takes in both segments, the gap and some old
    // bytes on either side.
    const Result read = run({"--delay", "0", "read", "-o", name, "--start", "0x20F00", "--end", "0x211FF"});
    ASSERT_EQ(read.exitCode, 0) << read.err.toStdString();
    // No start address is given, as both formats carry their own. The byte count below would
    // differ if one of them lost part of the range.
    const Result verify = run({"--delay", "0", "--json", "verify", name});
    EXPECT_EQ(verify.exitCode, 0) << verify.err.toStdString();
    EXPECT_EQ(verify.json()["bytes"].toInteger(), 0x300);
  }
  // The first record sets the upper 16 address bits to 0x0002, so what follows counts from
  // 0x20000. Its checksum makes the bytes sum to zero: 02 + 04 + 02 = 08, and 08 + F8 = 100 in
  // hexadecimal, whose low byte is 0.
  EXPECT_TRUE(readFile("back.hex").startsWith(":020000040002F8\n")) << readFile("back.hex").left(40).toStdString();
  EXPECT_TRUE(readFile("back.s37").startsWith("S0")) << readFile("back.s37").left(40).toStdString();
}

}  // namespace
