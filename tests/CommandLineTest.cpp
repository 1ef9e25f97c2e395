// vorlin-flash run as a user runs it: a process with arguments, against the
// simulated board library with its flash kept in a state folder, judged by
// exit status, stdout, stderr and the files it leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <chrono>
#include <random>
#include <vector>

#include "CommandLineFixture.h"
#include "analysis/DelayAnalysis.h"
#include "analysis/TallyCsv.h"
#include "analysis/TestArea.h"
#include "analysis/TestFill.h"
#include "board/FlashOperations.h"
#include "fakes/Scoped.h"
#include "fakes/SimulatedBoard.h"
#include "randomity/Randomity.h"

namespace {

using namespace clitest;

// --- Exit statuses -----------------------------------------------------------

struct ExitCase {
  const char* what;
  QStringList args;
  // As the cases use them: 1 for a comparison that found differences, 2 for arguments or file
  // contents that cannot be used, 3 for the library or the board, 4 for files that cannot be
  // opened or created.
  int exitCode;
  // Null for a case that exits 0, where the loop does not look at it.
  const char* errorPart;  // in the error line
};

// Each case runs twice, plain and with --json, through the tracing library. The error line on
// stderr is wanted in both forms; --json adds an object on stdout, where the plain form of a
// failure prints nothing. All cases share one folder, so what they must leave alone is checked
// once after the loop.
TEST_F(CommandLineTest, EachExitStatusWithItsErrorLineAndNothingSentOnRefusal) {
  writeFile("image.bin", randomBytes(0x100, 1));
  writeFile("exists.bak", "old");
  writeFile("good.hex", ":0400000001020304F2\n:00000001FF\n");
  writeFile("bad.hex", ":0400000001020304F2\n:0400040001020304EF\n:00000001FF\n");
  // The first record sets the upper address half to 0x0008, so the data record's offset 0 means
  // 0x80000, the first address past the flash.
  writeFile("high.hex", ":020000040008F2\n:0400000001020304F2\n:00000001FF\n");
  const QString missingFolder = path("no/such/folder/out.bin");
  ASSERT_TRUE(QDir(dir.path()).mkdir("folder"));
  // Opening a named pipe for writing normally blocks until someone reads it. Nobody does here, so
  // a command that simply opened it would hang until run() gives up.
  ASSERT_EQ(::mkfifo(QFile::encodeName(path("pipe")).constData(), 0600), 0);
  // Ends are inclusive, so several cases sit right at a limit: image.bin has 0x100 bytes and its
  // last offset is 0xFF, which puts --file-end 0x100 one outside. From 0x7FF80 the same file would
  // end at 0x8007F, beyond 0x7FFFF. Sectors are numbered 0 to 7, so 7-8 is half outside and
  // refused whole.
  const std::vector<ExitCase> cases = {
      {"list", {"list"}, 0, nullptr},
      {"verify against an erased flash", {"verify", "image.bin"}, 1, "Verify failed"},
      {"unknown option", {"read", "-o", "x.bin", "--bogus"}, 2, "--bogus"},
      {"unknown command", {"flash"}, 2, "flash"},
      {"no command", {}, 2, "no command given: the commands are list, read,"},
      {"bad number", {"read", "-o", "x.bin", "--start", "12x"}, 2, "'12x' is not a number"},
      {"hex without 0x", {"read", "-o", "x.bin", "--start", "FF"}, 2, "'FF' is not a number"},
      {"address past the flash", {"read", "-o", "x.bin", "--end", "0x80000"}, 2, "--end"},
      {"empty range", {"read", "-o", "x.bin", "--start", "0x10", "--end", "0xF"}, 2, "is empty"},
      {"missing argument", {"read"}, 2, "--output"},
      {"delay with a comma", {"--delay", "0,5", "read", "-o", "x.bin"}, 2, "'0,5' is not a delay"},
      {"file range outside the file",
       {"write", "image.bin", "--file-end", "0x100"},
       2,
       "--file-end 0x00100 lies outside"},
      {"flash range past the flash", {"write", "image.bin", "--flash-start", "0x7FF80"}, 2, "run past the end"},
      {"flash start outside", {"verify", "image.bin", "--flash-start", "0x80000"}, 2, "--flash-start 0x80000"},
      {"sectors past the flash", {"erase", "--sectors", "7-8"}, 2, "--sectors"},
      {"sectors and chip", {"erase", "--sectors", "1", "--chip"}, 2, "--chip"},
      {"neither sectors nor chip", {"erase"}, 2, "--sectors"},
      {"zero probes", {"analyze", "--probes", "0"}, 2, "--probes"},
      {"fill and fill from flash", {"analyze", "--fill", "image.bin", "--fill-from-flash"}, 2, "--fill"},
      {"fill of the wrong size", {"analyze", "--fill", "image.bin"}, 2, "65536"},
      {"start delay too large", {"analyze", "--main", "200000"}, 2, "main delay"},
      {"missing library", {"--library", "/nonexistent/libzendra.so", "list"}, 3, "/nonexistent/libzendra.so"},
      {"library without PIO_In32", {"--library", VORLIN_LIBRARY_WITHOUT_IN32, "list"}, 3, "PIO_In32"},
      {"board that does not exist", {"--board", "1", "read", "-o", "x.bin"}, 3, "board 1 does not exist"},
      {"missing input file", {"write", "missing.bin"}, 4, "Cannot open file missing.bin: No such file or directory"},
      {"a folder as input", {"verify", "folder"}, 4, "Cannot open file folder: Is a directory"},
      {"output into a missing folder", {"read", "-o", missingFolder}, 4, ": No such file or directory"},
      {"output a folder", {"read", "-o", "folder"}, 4, "Cannot create file folder: Is a directory"},
      {"output in /proc", {"read", "-o", "/proc/x.bin"}, 4, "Cannot create file /proc/x.bin: No such file"},
      {"output a named pipe no one reads", {"read", "-o", "pipe"}, 4, "pipe: no program is reading the named pipe"},
      {"backup in /proc", {"write", "image.bin", "--backup", "/proc/b.bak"}, 4, "Cannot create file /proc/b.bak: No"},
      {"backup that exists", {"write", "image.bin", "--backup", "exists.bak"}, 4, "already exists"},
      {"delay past the windows' bound", {"--delay", "100001", "read", "-o", "x.bin"}, 2, "more than 100000"},
      {"erase mode that does not exist", {"write", "image.bin", "--erase", "block"}, 2, "neither sector nor chip"},
      {"HEX with a bad checksum", {"write", "bad.hex"}, 2, "bad.hex line 2: bad checksum"},
      {"HEX past the flash", {"verify", "high.hex"}, 2, "high.hex line 2: bytes 0x80000..0x80003 lie outside"},
      {"file range of a HEX file", {"write", "good.hex", "--file-start", "1"}, 2, "--file-start"},
      {"bitstream as the output of read", {"read", "-o", "out.bit"}, 2, "cannot write a bitstream"},
  };
  for (const ExitCase& c : cases) {
    for (const bool json : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (json ? " --json" : ""));
      // A command refused early may never load the tracing library and so write no trace. Without
      // this removal the previous case's trace would be taken for its own; a missing file counts
      // as no traffic.
      QFile::remove(tracePath());
      const QStringList args = json ? QStringList{"--json"} + c.args : c.args;
      const Result r = run(args, tracedEnvironment());
      EXPECT_EQ(r.exitCode, c.exitCode) << r.err.toStdString();
      if (c.exitCode == 0) {
        EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
      } else {
        // Besides the text of the case, stderr must begin with the program's name and hold exactly
        // one newline.
        expectOneErrorLine(r);
        EXPECT_TRUE(r.err.contains(c.errorPart)) << r.err.toStdString();
      }
      if (json) {
        const QJsonObject o = r.json();
        EXPECT_EQ(o["ok"].toBool(), c.exitCode == 0);
        EXPECT_EQ(o["exit_code"].toInt(), c.exitCode);
        // The key itself must be absent on success, not present and empty.
        EXPECT_EQ(o.contains("error"), c.exitCode != 0);
        EXPECT_TRUE(o.contains("command"));
      } else if (c.exitCode != 0) {
        EXPECT_TRUE(r.out.isEmpty()) << "a failed command printed: " << r.out.toStdString();
      }
      // Status 1 is left out because a verify has to read the flash before it can fail. From 2 up
      // the command must have refused before any register access.
      if (c.exitCode >= 2) {
        EXPECT_EQ(registerTraffic(), QStringList()) << "sent before refusing";
      }
    }
  }
  EXPECT_EQ(readFile("exists.bak"), "old");
  EXPECT_FALSE(QFile::exists(path("x.bin")));
  // Hidden files are listed too, since a name with a leading dot is what an unfinished output
  // would show up as.
  for (const QString& name : QDir(dir.path()).entryList(QDir::Hidden | QDir::Files)) {
    EXPECT_FALSE(name.startsWith('.')) << "a temporary left behind: " << name.toStdString();
  }
}

TEST_F(CommandLineTest, HelpAndVersion) {
  const Result help = run({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  for (const char* part : {"inclusive", "0x", "decimal", "Exit status", "130", "list", "blank-check", "analyze"}) {
    EXPECT_TRUE(help.out.contains(part)) << part;
  }
  const Result writeHelp = run({"write", "--help"});
  EXPECT_EQ(writeHelp.exitCode, 0);
  // The trailing spaces in the --erase and --format entries matter: they pin the end of the list
  // of choices, so a further choice added to the program fails here until the text is extended.
  for (const char* part : {"--backup", "--program-all", "--erase sector|chip ", "--file-end", "--discard-rest",
                           "--full", "--dry-run", "--format raw|ihex|srec|bit ", "--flash-offset"}) {
    EXPECT_TRUE(writeHelp.out.contains(part)) << part;
  }
  EXPECT_FALSE(writeHelp.out.contains("{sector,chip}")) << writeHelp.out.toStdString();
  const Result version = run({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  // Only the leading 0. is fixed, so a new minor version does not break the test.
  EXPECT_TRUE(version.out.startsWith("vorlin-flash 0.")) << version.out.toStdString();
}

TEST_F(CommandLineTest, ListShowsTheBoardsAsTheWindowDoes) {
  QProcessEnvironment env = environment();
  // The simulator is told to offer two boards, so that index 1 exists and --board has something to
  // choose from.
  env.insert("ZENDRA_SIM_BOARDS", "2");
  const Result r = run({"list"}, env);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "[0] Simulated Board 0 - DeviceID: 5A7100\n[1] Simulated Board 1 - DeviceID: 5A7101\n");
  const QJsonArray boards = run({"--json", "list"}, env).json()["boards"].toArray();
  ASSERT_EQ(boards.size(), 2);
  EXPECT_EQ(boards[1].toObject()["name"].toString(), "Simulated Board 1");
  EXPECT_EQ(boards[1].toObject()["device_id"].toString(), "0x5A7101") << "the run log's form";

  // --board names the boards to list, in every form; one that does not
  // exist is refused as everywhere.
  const struct {
    QStringList args;
    int exitCode;
    QByteArray out;
  } cases[] = {
      {{"--board", "1", "list"}, 0, "[1] Simulated Board 1 - DeviceID: 5A7101\n"},
      {{"--board", "all", "list"}, 0, r.out},
      {{"--board", "9", "list"}, 3, ""},
      {{"--board", "0,9", "list"}, 3, ""},
  };
  // A refusal must print nothing on stdout. For 0,9 this means that board 0 is not listed either,
  // although it exists: one missing board refuses the whole selection.
  for (const auto& c : cases) {
    const Result listed = run(c.args, env);
    EXPECT_EQ(listed.exitCode, c.exitCode) << c.args.join(' ').toStdString();
    EXPECT_EQ(listed.out, c.out) << c.args.join(' ').toStdString();
  }
  // Board 1 exists in this environment, so the only thing wrong is the command, and a --board in
  // front of it must not change how that is reported.
  const Result unknown = run({"--board", "1", "frobnicate"}, env);
  EXPECT_EQ(unknown.exitCode, 2);
  EXPECT_TRUE(unknown.err.contains("unknown command 'frobnicate': the commands are list, read,"))
      << unknown.err.toStdString();
}

// --- Round trips through the state folder --------------------------------------

TEST_F(CommandLineTest, WriteReadVerifyRoundTripThroughTheStateFolder) {
  // One and a half sectors of 0x10000 bytes, so the first case crosses a sector boundary and ends
  // inside a sector.
  const QByteArray image = randomBytes(0x18000, 2);
  writeFile("image.bin", image);
  const struct {
    const char* what;
    QStringList writeArgs;
    // Size counts the bytes of the inclusive file range: 0x80FF - 0x100 + 1 = 0x8000, which land
    // at 0x40000..0x47FFF.
    int fileStart, flashStart, size;
  } cases[] = {
      {"whole file to flash 0", {}, 0, 0, 0x18000},
      {"a file range to another address, chip erase",
       {"--file-start", "0x100", "--file-end", "0x80FF", "--flash-start", "0x40000", "--erase", "chip",
        "--discard-rest"},
       0x100,
       0x40000,
       0x8000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without a state file, so bytes left by the one before cannot make a write
    // look successful.
    QFile::remove(statePath());
    const Result w = run(QStringList{"--json", "--delay", "0", "write", "image.bin"} + c.writeArgs);
    ASSERT_EQ(w.exitCode, 0) << w.err.toStdString();
    const QJsonObject o = w.json();
    EXPECT_EQ(o["bytes"].toInteger(), c.size);
    EXPECT_EQ(o["verified"].toBool(), true);
    EXPECT_EQ(o["mismatches"].toInteger(), 0);
    // Each byte of the range is counted once, either as programmed or as skipped, whatever the
    // split between them.
    EXPECT_EQ(o["programmed"].toInteger() + o["skipped"].toInteger(), c.size);

    // The state folder holds the bytes; a new process reads them back.
    EXPECT_EQ(flash().mid(c.flashStart, c.size), image.mid(c.fileStart, c.size));
    // --end is inclusive, hence the minus one: the second case reads up to 0x47fff. The start is
    // passed in decimal, 262144, so the round trip uses both notations.
    const QString end = "0x" + QString::number(c.flashStart + c.size - 1, 16);
    const Result r =
        run({"--delay", "0", "read", "-o", "back.bin", "--start", QString::number(c.flashStart), "--end", end});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(readFile("back.bin"), image.mid(c.fileStart, c.size));
    EXPECT_TRUE(r.out.startsWith("Read ")) << r.out.toStdString();
    // The file just read back is compared with the flash by yet another process, which ties read
    // and verify to the same address range.
    EXPECT_EQ(run({"--delay", "0", "verify", "back.bin", "--flash-start", QString::number(c.flashStart)}).exitCode, 0);
  }
}

// "-" is standard output: the flash's bytes and nothing else; what would
// have gone there goes to stderr, and --json, which needs stdout, is refused.
TEST_F(CommandLineTest, ReadToStandardOutputCarriesOnlyTheBytes) {
  const QByteArray image = randomBytes(0x100, 4);
  // The state file holds the whole flash, so the image is placed into a full-size array of erased
  // bytes.
  QByteArray state(FlashSize, '\xFF');
  state.replace(0x2000, image.size(), image);
  setFlash(state);
  // An empty format list leaves the default, raw bytes, which must equal the image exactly. Intel
  // HEX is checked by its frame alone: a colon first and the end-of-file record last.
  for (const QStringList& format : {QStringList(), QStringList{"--format", "ihex"}}) {
    const Result r = run(QStringList{"read", "-o", "-", "--start", "0x2000", "--end", "0x20FF"} + format);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    if (format.isEmpty()) {
      EXPECT_EQ(r.out, image);
    } else {
      EXPECT_TRUE(r.out.startsWith(':') && r.out.endsWith(":00000001FF\n")) << r.out.toStdString();
    }
    EXPECT_TRUE(r.err.contains("Read 256 bytes from 0x02000..0x020FF into standard output")) << r.err.toStdString();
  }
  // A dash taken as an ordinary name would have left a file called "-" in the working folder.
  EXPECT_FALSE(QFile::exists(path("-")));

  QFile::remove(tracePath());
  const Result json = run({"--json", "read", "-o", "-"}, tracedEnvironment());
  EXPECT_EQ(json.exitCode, 2);
  EXPECT_TRUE(json.err.contains("--json")) << json.err.toStdString();
  EXPECT_EQ(registerTraffic(), QStringList());
}

// File names are bytes: one that is not UTF-8 is read, written and named in
// messages (escaped), whatever the locale.
TEST_F(CommandLineTest, FileNamesThatAreNotUtf8WorkAndShowEscaped) {
  const QByteArray image = randomBytes(0x80, 5);
  // 0xE9 begins a three-byte sequence in UTF-8, and the dot after it cannot continue one, so the
  // name is invalid in that encoding.
  const QByteArray input = "in\xE9.bin";
  const QByteArray output = "out\xE9.bin";
  // Qt's files take names as text; these go to the system as bytes.
  const QByteArray folder = QFile::encodeName(dir.path()) + "/";
  {
    const int fd = ::open((folder + input).constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, image.constData(), image.size()), image.size());
    ::close(fd);
  }
  // QProcess passes its arguments as text; the shell passes these bytes.
  const QString script = QString(R"sh("$0" --delay 0 write "$(printf 'in\351.bin')" && )sh"
                                 R"sh(exec "$0" --delay 0 read --end 0x7F -o "$(printf 'out\351.bin')")sh");
  // Octal 351 is the byte 0xE9. With exec the program takes the shell's place, so the exit status
  // seen below is its own.
  const QString missing = R"sh(exec "$0" --delay 0 verify "$(printf 'gone\351.bin')")sh";
  for (const char* locale : {"C.UTF-8", "C"}) {
    SCOPED_TRACE(locale);
    QProcessEnvironment env = environment();
    env.insert("LC_ALL", locale);
    QFile::remove(statePath());
    QProcess shell;
    shell.setProcessEnvironment(env);
    shell.setWorkingDirectory(dir.path());
    shell.start("/bin/sh", {"-c", script, VORLIN_CLI_PROGRAM});
    ASSERT_TRUE(shell.waitForFinished(60000));
    EXPECT_EQ(shell.exitCode(), 0) << shell.readAllStandardError().toStdString();
    const int fd = ::open((folder + output).constData(), O_RDONLY);
    ASSERT_GE(fd, 0) << "not saved under its own bytes";
    // The buffer is twice the image's 0x80 bytes and is then cut to what was read, so a file that
    // came out too long fails the comparison as well as a short one.
    QByteArray back(0x100, '\0');
    back.resize(::read(fd, back.data(), back.size()));
    ::close(fd);
    // The output is removed after this check; otherwise the second locale could find the first
    // one's file and pass without saving its own.
    EXPECT_EQ(back, image);
    ::unlink((folder + output).constData());

    shell.start("/bin/sh", {"-c", missing, VORLIN_CLI_PROGRAM});
    ASSERT_TRUE(shell.waitForFinished(60000));
    EXPECT_EQ(shell.exitCode(), 4);
    // The whole of stderr is compared: the odd byte appears as the four characters \xE9, the same
    // in both locales.
    EXPECT_EQ(shell.readAllStandardError(),
              "vorlin-flash: Cannot open file gone\\xE9.bin: No such file or directory\n");
  }
}

TEST_F(CommandLineTest, VerifyAndBlankCheckNameTheCountAndTheFirstDifference) {
  QByteArray contents(FlashSize, '\xFF');
  // Two programmed bytes in sector 2 of an otherwise erased flash. The expected file covers
  // 0x20000..0x2003F, so both fall inside it, at offsets 0x10 and 0x20.
  contents[0x20010] = '\x12';
  contents[0x20020] = '\x34';
  setFlash(contents);
  QByteArray expected(0x40, '\xFF');
  writeFile("expected.bin", expected);

  const Result v = run({"--json", "verify", "expected.bin", "--flash-start", "0x20000"});
  EXPECT_EQ(v.exitCode, 1);
  // The message gives addresses and bytes in hex without a prefix, while the JSON below carries
  // the same values as plain numbers.
  EXPECT_TRUE(v.err.contains("Verify failed: 2 bytes differ, the first at flash address 20010: wrote FF, read 12"))
      << v.err.toStdString();
  QJsonObject o = v.json();
  EXPECT_EQ(o["mismatches"].toInteger(), 2);
  EXPECT_EQ(o["first_mismatch"].toObject()["address"].toInteger(), 0x20010);
  EXPECT_EQ(o["first_mismatch"].toObject()["expected"].toInteger(), 0xFF);
  EXPECT_EQ(o["first_mismatch"].toObject()["read"].toInteger(), 0x12);

  const Result dirty = run({"--json", "--delay", "0", "blank-check", "--start", "0x20000", "--end", "0x2FFFF"});
  EXPECT_EQ(dirty.exitCode, 1);
  o = dirty.json();
  EXPECT_EQ(o["blank"].toBool(), false);
  EXPECT_EQ(o["non_blank"].toInteger(), 2);
  EXPECT_EQ(o["first_non_blank"].toObject()["address"].toInteger(), 0x20010);

  // The start is one past the second programmed byte, and without --end the check runs to the last
  // byte of the flash: 0x80000 - 0x20021 = 0x5FFDF bytes.
  const Result clean = run({"--json", "--delay", "0", "blank-check", "--start", "0x20021"});
  EXPECT_EQ(clean.exitCode, 0) << clean.err.toStdString();
  EXPECT_EQ(clean.json()["blank"].toBool(), true);
  EXPECT_EQ(clean.json()["bytes"].toInteger(), FlashSize - 0x20021);
}

TEST_F(CommandLineTest, EraseClearsOnlyWhatItIsAskedTo) {
  // Random contents make any change outside the erased range visible; an erased flash would hide
  // an erase of the wrong sector.
  const QByteArray old = randomBytes(FlashSize, 3);
  const struct {
    QStringList args;
    // Both ends are inclusive. Sector n covers n * 0x10000 up to the byte before the next sector,
    // so 1-2 gives 0x10000..0x2FFFF.
    int first, last;  // the bytes that must read 0xFF afterwards
  } cases[] = {
      {{"erase", "--sectors", "1-2"}, 0x10000, 0x2FFFF},
      {{"erase", "--sectors", "7"}, 0x70000, 0x7FFFF},
      {{"erase", "--chip"}, 0, FlashSize - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    setFlash(old);
    const Result r = run(QStringList{"--delay", "0"} + c.args);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QByteArray now = flash();
    // The flash is compared in three parts: before, inside and after the range. For the chip the
    // outer two are empty on both sides and compare equal.
    EXPECT_EQ(now.left(c.first), old.left(c.first));
    EXPECT_EQ(now.mid(c.first, c.last - c.first + 1), QByteArray(c.last - c.first + 1, '\xFF'));
    EXPECT_EQ(now.mid(c.last + 1), old.mid(c.last + 1));
  }
}

// --- Backup and the erased-byte skip -------------------------------------------

TEST_F(CommandLineTest, BackupHoldsWhatTheEraseClearedAndIsReadTwiceBeforeTheErase) {
  // Random old contents serve two ends: they force an erase, because programming alone cannot turn
  // cleared bits back to 1, and they show whether the bytes around the image came back.
  const QByteArray old = randomBytes(FlashSize, 4);
  setFlash(old);
  const QByteArray image = randomBytes(0x20, 5);
  writeFile("image.bin", image);

  const Result r =
      run({"--delay", "0", "--json", "write", "image.bin", "--flash-start", "0x1FFF0", "--backup", "old.bak"},
          tracedEnvironment());
  ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
  // The range touches sectors 1 and 2 and random bytes need erasing: the
  // backup holds both as they were, and the rest of them is put back.
  EXPECT_EQ(readFile("old.bak"), old.mid(0x10000, 0x20000));
  EXPECT_EQ(r.json()["backup"].toObject()["sectors"].toArray(), (QJsonArray{1, 2}));
  EXPECT_EQ(r.json()["sectors_erased"].toArray(), (QJsonArray{1, 2}));
  QByteArray expected = old;
  // The expected flash is the old one with just the image laid over it, so a byte lost from the
  // rest of either sector fails the comparison.
  expected.replace(0x1FFF0, 0x20, image);
  const QByteArray now = flash();
  EXPECT_EQ(now, expected);

  // Both sectors are read twice before the first erase command.
  const QStringList traffic = registerTraffic();
  // The search stops at the first erase command in the trace; the lines before it are everything
  // that was sent while the old contents were still there.
  qsizetype firstCommand = 0;
  while (firstCommand < traffic.size() && !traffic[firstCommand].startsWith("out 0 0x78 ")) ++firstCommand;
  // Without an erase in the trace the index would reach the end and the count below would cover
  // the whole run, so the test stops here instead.
  ASSERT_LT(firstCommand, traffic.size());
  // Two passes over 0x20000 bytes make at least 262144 reads. It is a lower bound, as other
  // register reads before the erase are counted too.
  EXPECT_GE(traffic.mid(0, firstCommand).filter(QRegularExpression("^in ")).size(), 2 * 0x20000);

  // A second backup under the same name is refused before anything is sent.
  QFile::remove(tracePath());
  const Result again = run({"write", "image.bin", "--backup", "old.bak"}, tracedEnvironment());
  EXPECT_EQ(again.exitCode, 4);
  EXPECT_EQ(readFile("old.bak"), old.mid(0x10000, 0x20000));
  EXPECT_EQ(registerTraffic(), QStringList());
  EXPECT_EQ(flash(), now);
}

TEST_F(CommandLineTest, WriteProgramsOnlyWhatDiffersUnlessAskedForTheFullWrite) {
  QByteArray image(0x40, '\xFF');
  // Every fourth byte gets its own offset, from 0x00 to 0x3C, and none of these is 0xFF. That
  // leaves 0x10 bytes to program and 0x30 to skip.
  for (int i = 0; i < 0x40; i += 4) image[i] = static_cast<char>(i);
  writeFile("padded.bin", image);
  // Into an erased flash: no erase, a program cycle for each byte that is not
  // 0xFF. --full (and its old name --program-all) erases the sector anyway.
  const struct {
    QStringList extra;
    int erases;
  } cases[] = {{{}, 0}, {{"--full"}, 1}, {{"--program-all"}, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.join(' ').toStdString());
    // Both files go before each case: the state, so that the flash starts erased, and the trace,
    // so that the counts below belong to one run.
    QFile::remove(statePath());
    QFile::remove(tracePath());
    const Result r = run(QStringList{"--delay", "0", "--json", "write", "padded.bin"} + c.extra, tracedEnvironment());
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.json()["programmed"].toInteger(), 0x10);
    EXPECT_EQ(r.json()["skipped"].toInteger(), 0x30);
    EXPECT_EQ(registerTraffic().filter(QRegularExpression("^out 0 0x74 ")).size(), 0x10);
    // One sector erase leaves two such lines in the trace, so the full write gives 2 and the plain
    // one 0.
    EXPECT_EQ(registerTraffic().filter(QRegularExpression("^out 0 0x78 ")).size(), 2 * c.erases);
    EXPECT_EQ(flash().left(0x40), image);
  }
}

// --- The analysis --------------------------------------------------------------

// The same generator state, fill and probe count in-process, over the
// simulated board: the window's analysis gives these lines.
QStringList inProcessReport(randomity::Generator& generator, const std::vector<uint8_t>& fill, const QString& mainUs,
                            const QString& offUs, int32_t probes, QByteArray* csv = nullptr) {
  fakes::SimulatedBoard sim;
  const board::FlashLink link{sim, 0, platform::clock()};
  const int64_t frequency = platform::clock().counterFrequency();
  // The order counts: programming can only clear bits, so the sector is erased before the fill
  // goes in, and the analysis compares its reads with that same fill.
  analysis::eraseTestSector(link);
  analysis::programTestArea(link, fill, 0, 0);
  analysis::DelayAnalysis analysis(mainUs, offUs, frequency, fill, probes);
  analysis::AnalysisIo io;
  // The generator is held by reference and moves on with each draw. The caller has to bring it to
  // the state the command would have at this point, fill included, or the probes differ.
  io.randomWord = [&] { return generator.word(); };
  io.randomBit = [&] { return generator.bit(); };
  io.readTestByte = [&](uint16_t offset, int64_t main, int64_t off) {
    return board::readTestByte(link, offset, main, off);
  };
  io.progress = [](int) {};
  QStringList report = analysis.run(io);
  // The tally is filled by run(), so it can be turned into CSV only after it.
  if (csv) *csv = analysis::tallyCsv(analysis.tally());
  return report;
}

// The CSV without its last column: whether a wait ended late depends on the
// machine, everything else on the seed alone.
QStringList withoutLastColumn(const QByteArray& csv) {
  QStringList rows;
  for (const QString& row : QString::fromUtf8(csv).split('\n', Qt::SkipEmptyParts)) {
    // Everything from the last comma on goes, in the header row as well, so the column names
    // before it are still compared.
    rows << row.left(row.lastIndexOf(','));
  }
  return rows;
}

// Empty parts are dropped so that the newline at the end of the text does not add an empty line to
// the list.
QStringList lines(const QByteArray& text) { return QString::fromUtf8(text).split('\n', Qt::SkipEmptyParts); }

TEST_F(CommandLineTest, AnalysisReportIsTheWindowsForTheSameGeneratorStateAndFill) {
  // The same count is written out as 3000 in the command's arguments below; seed and delays are
  // repeated there too, and the pairs must be changed together.
  constexpr int32_t probes = 3000;
  // A generated fill: seeded, drawn from the byte stream, then the probes
  // go on from there.
  randomity::Generator generator(platform::clock());
  // Seed, fill, then probes: all three draw on one sequence, so making the fill after the probes,
  // or seeding again between them, would give another report.
  generator.seed(1234);
  const std::vector<uint8_t> generated = analysis::GenerateFill(generator);
  const QStringList expectedGenerated = inProcessReport(generator, generated, "12.5", "1", probes);
  // Guards the comparisons below, which two empty reports would also pass.
  ASSERT_GT(expectedGenerated.size(), 10);

  // Short delays: the fill is programmed and verified at them.
  const Result r = run({"--json", "analyze", "--main", "12.5", "--off", "1", "--seed", "1234", "--probes", "3000",
                        "--report", "report.txt", "--save-fill", "fill.bin"});
  ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_EQ(lines(readFile("report.txt")), expectedGenerated);
  const QJsonObject o = r.json();
  EXPECT_EQ(o["seed"].toInteger(), 1234);
  EXPECT_EQ(o["probes"].toInteger(), probes);
  EXPECT_EQ(o["fill_mismatches"].toInteger(), 0);
  EXPECT_EQ(o["main_us"].toString(), "12.5");
  // Only their presence is checked here; the values depend on the walk, which the report
  // comparison already covers.
  EXPECT_FALSE(o["end_main_us"].toString().isEmpty());
  EXPECT_FALSE(o["end_off_us"].toString().isEmpty());
  QStringList fromJson;
  for (const QJsonValue& line : o["report"].toArray()) fromJson << line.toString();
  EXPECT_EQ(fromJson, expectedGenerated);
  const QByteArray savedFill = readFile("fill.bin");
  EXPECT_EQ(std::vector<uint8_t>(savedFill.begin(), savedFill.end()), generated);

  // A fill from a file: the seed starts the probe sequence itself.
  generator.seed(77);
  // This fill comes from an unrelated seed, so that it cannot be mistaken for one the command made
  // itself from 4321.
  const std::vector<uint8_t> other = analysis::GenerateFill(generator);
  writeFile("other.bin", QByteArray(reinterpret_cast<const char*>(other.data()), static_cast<int>(other.size())));
  // Seeding again sets the generator back to the start. With a fill from a file the command draws
  // nothing before the first probe, so the in-process run must not either.
  generator.seed(4321);
  const QStringList expectedFromFile = inProcessReport(generator, other, "11", "0.5", probes);
  const Result fromFile =
      run({"analyze", "--main", "11", "--off", "0.5", "--seed", "4321", "--probes", "3000", "--fill", "other.bin"});
  ASSERT_EQ(fromFile.exitCode, 0) << fromFile.err.toStdString();
  EXPECT_EQ(lines(fromFile.out), expectedFromFile);
  // The test area is the last sector, 0x70000..0x7FFFF, and the analysis leaves the given fill in
  // it.
  EXPECT_EQ(flash().mid(0x70000), QByteArray(reinterpret_cast<const char*>(other.data()), 0x10000));
}

TEST_F(CommandLineTest, AnalysisWritesTheTallyAsCsvAndTheMapAsPngOrSvg) {
  constexpr int32_t probes = 4000;
  randomity::Generator generator(platform::clock());
  generator.seed(99);
  const std::vector<uint8_t> fill = analysis::GenerateFill(generator);
  QByteArray expectedCsv;
  // Only the CSV is wanted; the returned report is dropped. The arguments match those of the
  // command below.
  inProcessReport(generator, fill, "11", "1", probes, &expectedCsv);

  const Result r = run({"--json", "analyze", "--main", "11", "--off", "1", "--seed", "99", "--probes", "4000", "--csv",
                        "cells.txt", "--map", "map.png"});
  ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
  const QByteArray csv = readFile("cells.txt");
  EXPECT_TRUE(csv.startsWith("main_us,off_us,fails,total,failure_percent,stretched\n"));
  EXPECT_EQ(withoutLastColumn(csv), withoutLastColumn(expectedCsv));
  int64_t stretched = 0;
  // The header row is skipped, and the last field of each remaining row is added up to compare
  // with the total in the JSON.
  for (const QString& row : QString::fromUtf8(csv).split('\n', Qt::SkipEmptyParts).mid(1)) {
    stretched += row.section(',', -1).toLongLong();
  }
  const QJsonObject o = r.json();
  // The default of -1 keeps a missing key from passing as a total of 0, since a sum of counts is
  // never negative.
  EXPECT_EQ(o["stretched"].toInteger(-1), stretched);
  EXPECT_TRUE(o["curve"].isObject());
  EXPECT_EQ(o["map_file"].toString(), "map.png");
  const QImage map(path("map.png"));
  EXPECT_FALSE(map.isNull());
  // A rough lower bound that tells a drawn map from a token image without fixing its layout.
  EXPECT_GT(map.width(), 400);

  // The fill is taken from the flash as the run above left it in the state folder, so this command
  // depends on that one having run first.
  const Result svg = run({"analyze", "--seed", "99", "--probes", "500", "--fill-from-flash", "--map", "map.svg"});
  ASSERT_EQ(svg.exitCode, 0) << svg.err.toStdString();
  EXPECT_TRUE(readFile("map.svg").contains("<svg"));
}

TEST_F(CommandLineTest, AMapInAnotherFormatIsRefusedBeforeAnyTraffic) {
  // A format the map cannot have is a usage error, status 2, to be found from the file name before
  // the board is touched.
  const Result r = run({"analyze", "--probes", "10", "--map", "map.gif"}, tracedEnvironment());
  EXPECT_EQ(r.exitCode, 2);
  expectOneErrorLine(r);
  EXPECT_TRUE(registerTraffic().isEmpty());
  EXPECT_FALSE(QFile::exists(path("map.gif")));
}

TEST_F(CommandLineTest, AMapWithoutItsFontIsRefusedBeforeAnyTraffic) {
  // A font configuration that knows no folder: no family at all.
  writeFile("fonts.conf",
            "<?xml version=\"1.0\"?><fontconfig><cachedir>" + path("font-cache").toUtf8() + "</cachedir></fontconfig>");
  // fontconfig reads this file in place of the system's configuration, so the fonts installed on
  // the machine do not matter. The cache folder it names lies inside the test's own folder.
  QProcessEnvironment env = tracedEnvironment();
  env.insert("FONTCONFIG_FILE", path("fonts.conf"));
  const Result r = run({"analyze", "--probes", "10", "--map", "map.png"}, env);
  // The arguments are in order this time, so the status is 4 and not 2. It must still come before
  // any traffic, as an analysis reprograms the test area.
  EXPECT_EQ(r.exitCode, 4);
  expectOneErrorLine(r);
  EXPECT_TRUE(r.err.contains("no usable font")) << r.err.toStdString();
  EXPECT_TRUE(registerTraffic().isEmpty());
  EXPECT_FALSE(QFile::exists(path("map.png")));
}

TEST_F(CommandLineTest, DelaysTakeAPointInAGermanLocale) {
  // German writes decimals with a comma. Parsing or printing that followed the locale would refuse
  // 0.5 or put commas into the report.
  QProcessEnvironment env = environment();
  env.insert("LC_ALL", "de_DE.UTF-8");
  env.insert("LANG", "de_DE.UTF-8");
  const Result read = run({"--delay", "0.5", "read", "-o", "x.bin", "--end", "0xF"}, env);
  EXPECT_EQ(read.exitCode, 0) << read.err.toStdString();
  const Result analysis =
      run({"--json", "analyze", "--main", "12.5", "--off", "0.5", "--probes", "10", "--seed", "1"}, env);
  ASSERT_EQ(analysis.exitCode, 0) << analysis.err.toStdString();
  const QJsonObject o = analysis.json();
  EXPECT_EQ(o["main_us"].toString(), "12.5");
  // Ten passes from 12.5/0.5 walk down by tenths: the report keeps its '.'.
  EXPECT_TRUE(o["report"].toArray()[0].toString().contains("Main: 1"))
      << o["report"].toArray()[0].toString().toStdString();
  // Each line is searched, since one number formatted by the locale would be enough to make the
  // report differ between machines.
  for (const QJsonValue& line : o["report"].toArray())
    EXPECT_FALSE(line.toString().contains(',')) << line.toString().toStdString();
}

// --- Ctrl+C --------------------------------------------------------------------

TEST_F(CommandLineTest, CtrlCStopsAReadWithoutLeavingTheFile) {
  // At 200 microseconds a byte the 524288 bytes would take over 100 seconds, so the signal arrives
  // well before the end. The newlines around the pattern make it match a complete line of the
  // trace, not one still being written.
  const Result r = interruptWhile({"--json", "--delay", "200", "read", "-o", "out.bin"}, tracedEnvironment(),
                                  tracePath(), QRegularExpression("\nin 0 0x74\n"));
  // 128 plus 2, the number of SIGINT: the status a shell reports for a command ended by Ctrl+C.
  // Here the program exits normally with it, which interruptWhile checks.
  EXPECT_EQ(r.exitCode, 130);
  expectOneErrorLine(r);
  EXPECT_TRUE(r.err.contains("interrupted after reading")) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains("the flash is unchanged")) << r.err.toStdString();
  EXPECT_FALSE(QFile::exists(path("out.bin")));
  // The JSON object is complete even on an interrupt, so a script that reads stdout can tell a
  // stop from a failure.
  const QJsonObject o = r.json();
  EXPECT_EQ(o["exit_code"].toInt(), 130);
  EXPECT_EQ(o["ok"].toBool(), false);
  EXPECT_EQ(o["interrupted"].toBool(), true);
}

// --- Progress ----------------------------------------------------------------

TEST_F(CommandLineTest, ProgressLineOnlyOnATerminalAndNotWhenQuiet) {
  // About two seconds of reading: long enough for the line to appear.
  const QStringList args{"--delay", "4", "read", "-o", "out.bin"};
  // The script utility runs the command on a pseudo-terminal and copies its output, stdout and
  // stderr alike, to its own stdout. The e in -qec passes on the command's exit status, without
  // which the check for 0 would say little.
  const auto underTerminal = [&](const QStringList& extra) {
    QStringList quoted;
    // The words are joined into one shell command, so each is put in single quotes. That holds as
    // long as no argument contains a single quote itself.
    for (const QString& a : QStringList{VORLIN_CLI_PROGRAM} + extra + args) quoted << "'" + a + "'";
    QProcess script;
    script.setProcessEnvironment(environment());
    script.setWorkingDirectory(dir.path());
    script.start("script", {"-qec", quoted.join(' '), "/dev/null"});
    EXPECT_TRUE(script.waitForFinished(120000));
    EXPECT_EQ(script.exitCode(), 0) << script.readAllStandardError().toStdString();
    return script.readAllStandardOutput();
  };
  const QByteArray shown = underTerminal({});
  // A carriage return in front means the line is drawn over the previous one. The rate and the
  // time left need more than a second of work, which the delay above provides.
  EXPECT_TRUE(shown.contains("\rReading ")) << shown.toStdString();
  EXPECT_TRUE(shown.contains("bytes/s")) << shown.toStdString();
  EXPECT_TRUE(shown.contains("left")) << shown.toStdString();
  // A terminal normally sends a newline as carriage return plus newline, so this also fails if
  // --quiet lets an ordinary line through.
  EXPECT_FALSE(underTerminal({"--quiet"}).contains('\r'));

  // Here stderr is a pipe, so without --quiet there must be no progress line either.
  const Result plain = run(args);
  EXPECT_EQ(plain.exitCode, 0);
  EXPECT_TRUE(plain.err.isEmpty()) << plain.err.toStdString();
}

}  // namespace
