// vorlin-flash on several boards at once (--board LIST or all), run as a
// process against four simulated boards with their flash in a state folder:
// the boards' flash, exit statuses, the table, --json and the run log.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <map>
#include <random>
#include <set>

#include "CommandLineFixture.h"
#include "board/FlashProtocol.h"
#include "cli/Options.h"
#include "flash/BoardChoice.h"
#include "flash/IntelHex.h"
#include "flash/JobVocabulary.h"

namespace {

// Runs the program as a separate process on four simulated boards and judges it by what it leaves
// behind: state files with each board's flash, a call trace, output and a run log. The fixture
// gives the boards different contents and starts a new trace for each run, which the helpers then
// split by board. Faults such as stuck bits or a board that goes silent are injected through
// environment variables on a copy of the fixture's environment. Most tests then check that a
// faulty board fails by itself and that the combined exit status follows the worst one. The last
// test calls the board-list parser and resolver directly.
constexpr int Boards = 4;

using clitest::FlashSize;
using clitest::randomBytes;
using clitest::Result;

// Lower-case hex, to compare directly with the sha256 field of a log line.
QString sha256(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Four boards, every call traced.
class GangCommandLineTest : public clitest::CommandLineTest {
 protected:
  void SetUp() override {
    clitest::CommandLineTest::SetUp();
    // Different contents on every board, so each board's kept bytes are its own.
    for (int b = 0; b < Boards; ++b) writeFile(statePath(b), randomBytes(FlashSize, 100 + b));
  }

  // Builds on the base environment. Tests that need a fault take this result, insert their
  // variables and pass it to run, so a fault lasts for the runs that were given it.
  QProcessEnvironment environment() const override {
    QProcessEnvironment env = clitest::CommandLineTest::environment();
    addTracing(env);
    env.insert("ZENDRA_SIM_BOARDS", QString::number(Boards));
    return env;
  }

  // Each run's trace alone.
  Result run(const QStringList& args, const QProcessEnvironment& env) const {
    // A test that compares two runs has to copy the first one's traffic before starting the
    // second, as its trace is gone by then.
    QFile::remove(tracePath());
    return clitest::CommandLineTest::run(args, env);
  }
  // Declaring run in this class hides the base's functions of that name, so the short form is
  // declared here as well. It also goes through the version that clears the trace.
  Result run(const QStringList& args) const { return run(args, environment()); }

  // One board's register traffic, in order.
  QStringList trafficOf(int board) const {
    QStringList lines;
    for (const QString& line : trace()) {
      // The space after the index is part of the match, so board 1 would not collect lines of a
      // board 10. Lines of other kinds, such as an overlap mark, are left out.
      if (line.startsWith(QString("out %1 ").arg(board)) || line.startsWith(QString("in %1 ").arg(board)))
        lines << line;
    }
    return lines;
  }
  int registerCalls() const {
    int n = 0;
    // Adds the truth value of the whole condition, 1 for a register write or read and 0 for other
    // library calls.
    for (const QString& line : trace()) n += line.startsWith("out ") || line.startsWith("in ");
    return n;
  }
};

// A row of the table: the line that starts with the board's index.
QString rowOf(const Result& r, int board) {
  // Takes the first matching line. Without one the result is an empty string, so a contains check
  // on it fails cleanly.
  for (const QString& line : QString::fromUtf8(r.out).split('\n')) {
    if (line.trimmed().startsWith(QString::number(board) + " ")) return line;
  }
  return {};
}

TEST_F(GangCommandLineTest, WriteAllPutsTheImageOnEveryBoardAndKeepsEachBoardsOwnBytes) {
  const QByteArray image = randomBytes(0x300, 7);
  writeFile("image.bin", image);
  QByteArray before[Boards];
  for (int b = 0; b < Boards; ++b) before[b] = readFile(statePath(b));

  // The image covers 0x10100 to 0x103FF, which is inside sector 1 but not all of it. The bytes
  // around it have to survive the sector's erase, and they differ from board to board, so
  // restoring one board's bytes to another would show.
  const Result r = run({"--board", "all", "write", "image.bin", "--flash-start", "0x10100"});
  ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_FALSE(trace().contains("overlap")) << "two calls were inside the library at once";
  for (int b = 0; b < Boards; ++b) {
    SCOPED_TRACE(b);
    QByteArray want = before[b];
    want.replace(0x10100, image.size(), image);
    // Compared inside EXPECT_TRUE so that a failure does not print two whole flash images.
    EXPECT_TRUE(readFile(statePath(b)) == want);
    EXPECT_TRUE(rowOf(r, b).contains("done")) << r.out.toStdString();
    // The simulated device IDs end in the board's index, so this proves that the row shows its own
    // board's ID.
    EXPECT_TRUE(rowOf(r, b).contains(QString("5A710%1").arg(b))) << r.out.toStdString();
  }
}

// verify takes the images write takes: a HEX file's segments at their own
// addresses, the gap between them not compared, on every board.
TEST_F(GangCommandLineTest, VerifyAllComparesAHexImageSegmentBySegment) {
  // The segments end up at 0x10100 to 0x101FF and 0x10300 to 0x1037F. The 0x100 bytes between them
  // keep each board's own contents, so a verify that filled the gap with a fixed byte and compared
  // it would fail.
  const QByteArray low = randomBytes(0x100, 8), high = randomBytes(0x80, 9);
  for (int b = 0; b < Boards; ++b) {
    QByteArray flash = readFile(statePath(b));
    flash.replace(0x10100, low.size(), low);
    flash.replace(0x10300, high.size(), high);
    writeFile(statePath(b), flash);
  }
  flash::Image image;
  image.format = flash::ImageFormat::IntelHex;
  image.segments = {{0x10100, std::vector<uint8_t>(low.begin(), low.end())},
                    {0x10300, std::vector<uint8_t>(high.begin(), high.end())}};
  writeFile("two.hex", QByteArray::fromStdString(flash::writeIntelHex(image)));

  const Result match = run({"--board", "all", "verify", "two.hex"});
  EXPECT_EQ(match.exitCode, 0) << match.err.toStdString() << match.out.toStdString();

  // A byte of board 2 changed inside the second segment: board 2 alone fails.
  QByteArray changed = readFile(statePath(2));
  // The complement differs from the old byte whatever that was. The address is the second byte of
  // the second segment, so the reported mismatch also proves that this segment is compared at its
  // own address.
  changed[0x10301] = static_cast<char>(~changed[0x10301]);
  writeFile(statePath(2), changed);
  const Result r = run({"--board", "all", "--json", "verify", "two.hex"});
  EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
  const QJsonArray boards = r.json()["boards"].toArray();
  ASSERT_EQ(boards.size(), Boards);
  for (int b = 0; b < Boards; ++b) {
    EXPECT_EQ(boards[b].toObject()["exit_code"].toInt(), b == 2 ? 1 : 0) << "board " << b;
  }
  EXPECT_EQ(boards[2].toObject()["first_mismatch"].toObject()["address"].toInteger(), 0x10301);
}

TEST_F(GangCommandLineTest, ABoardWithAStuckBitFailsAloneWithItsRowAndTheExitStatus) {
  QByteArray image(0x100, '\x5B');
  writeFile("image.bin", image);
  QProcessEnvironment env = environment();
  // The image byte 0x5B has bit 0 set, and an erased byte has to read 0xFF, so a bit 0 held at 0
  // shows already in the check after the erase.
  env.insert("ZENDRA_SIM_STUCK_BITS_2", "0x20040:0=0x01");
  const Result r = run({"--board", "0-3", "--json", "write", "image.bin", "--flash-start", "0x20000"}, env);
  EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
  const QJsonObject json = r.json();
  EXPECT_FALSE(json["ok"].toBool());
  EXPECT_EQ(json["exit_code"].toInt(), 1);
  const QJsonArray boards = json["boards"].toArray();
  ASSERT_EQ(boards.size(), Boards);
  for (int b = 0; b < Boards; ++b) {
    SCOPED_TRACE(b);
    const QJsonObject entry = boards[b].toObject();
    EXPECT_EQ(entry["board"].toInt(), b);
    EXPECT_EQ(entry["exit_code"].toInt(), b == 2 ? 1 : 0);
    // The entries come in board order and the failure stays in entry 2, although the run as a
    // whole reports ok false and exit code 1.
    EXPECT_EQ(entry["ok"].toBool(), b != 2);
    // Board 2's erase leaves the stuck bit: nothing is programmed there.
    if (b != 2) {
      EXPECT_EQ(readFile(statePath(b)).mid(0x20000, image.size()) == image, true);
    }
  }
  // The mismatch is found by the check after the erase, so the field is filled in even though no
  // byte was programmed.
  EXPECT_EQ(boards[2].toObject()["first_mismatch"].toObject()["address"].toInt(), 0x20040);

  // The failed board keeps its sector's journal, which refuses a second
  // write; with it gone the same run again words the failure as a table.
  for (const QFileInfo& journal : QDir(stateHome() + "/vorlin-flash").entryInfoList({"board2-*.journal"})) {
    ASSERT_TRUE(QFile::remove(journal.filePath()));
  }
  // The same as a table on stdout, and the reason on stderr.
  const Result plain = run({"--board", "0-3", "write", "image.bin", "--flash-start", "0x20000"}, env);
  EXPECT_EQ(plain.exitCode, 1);
  EXPECT_TRUE(rowOf(plain, 2).contains("not erased")) << plain.out.toStdString();
  EXPECT_TRUE(rowOf(plain, 1).contains("unchanged")) << "written by the first run: " << plain.out.toStdString();
  EXPECT_TRUE(plain.err.contains("board 2: sector 2 does not read erased: 0x20040 reads 0x"))
      << plain.err.toStdString();
  EXPECT_TRUE(plain.err.contains("; the erase did not take or bits are stuck")) << plain.err.toStdString();
  // The closing line on stderr counts the boards that are not done and gives the reason in the
  // words of the table row. The boards found unchanged do not count as failures.
  EXPECT_TRUE(plain.err.contains("1 of 4 boards not done: board 2 (not erased)")) << plain.err.toStdString();
}

// A board that stops answering part-way fails alone with what its flash
// holds; the other finishes. Only the board that holds the image, verified,
// gets a hash in the run log: neither the silent board's result nor any
// started line claims one.
TEST_F(GangCommandLineTest, ABoardThatStopsAnsweringFailsAloneAndItsRecordClaimsNoHash) {
  const QByteArray image = randomBytes(0x100, 12);
  writeFile("image.bin", image);
  const QByteArray before = readFile(statePath(0));
  QProcessEnvironment env = environment();
  env.insert("ZENDRA_SIM_DEAD_AFTER_1", "300000");  // after its erase, before its sector is back
  const Result r = run({"--board", "0-1", "--json", "--delay", "0", "--log", path("run.log"), "write", "image.bin",
                        "--flash-start", "0x10100"},
                       env);
  EXPECT_EQ(r.exitCode, 3) << r.err.toStdString();
  const QJsonArray boards = r.json()["boards"].toArray();
  ASSERT_EQ(boards.size(), 2);
  EXPECT_TRUE(boards[0].toObject()["ok"].toBool());
  const QJsonObject silent = boards[1].toObject();
  EXPECT_FALSE(silent["ok"].toBool());
  EXPECT_EQ(silent["exit_code"].toInt(), 3);
  EXPECT_EQ(silent["outcome"].toString(), "no_answer");
  // A prefix check, so text may follow. The start names the failed call, what was being done and
  // the sector at risk: 0x10100 lies in sector 1.
  EXPECT_TRUE(
      silent["error"].toString().startsWith("board 1 stopped answering (PIO_Out32 returned 2) while writing; "
                                            "sector 1 was being changed"))
      << silent["error"].toString().toStdString();
  // Board 0 has to be complete, with its other bytes intact, although its neighbour went silent
  // during the same run.
  QByteArray expected = before;
  expected.replace(0x10100, image.size(), image);
  EXPECT_EQ(readFile(statePath(0)), expected);

  int results = 0;
  // Trimming removes the final newline, which would otherwise give an empty last element that
  // parses to an empty object.
  for (const QByteArray& line : readFile("run.log").trimmed().split('\n')) {
    const QJsonObject o = QJsonDocument::fromJson(line).object();
    // True for a single line, the end result of board 0. Its own started line is not done either,
    // so it must have no hash.
    const bool done = o["board"].toInt() == 0 && o["result"].toString() == "done";
    SCOPED_TRACE(line.toStdString());
    // toString() gives an empty string for a JSON null, so this covers the lines without a hash.
    // It stands before the continue so that started lines are checked too.
    EXPECT_EQ(o["sha256"].toString(), done ? sha256(image) : QString());
    if (o["result"].toString() == "started") continue;
    ++results;
    if (!done) {
      EXPECT_TRUE(o["result"].toString().startsWith("failed: board 1 stopped answering"));
    }
  }
  EXPECT_EQ(results, 2);
}

TEST_F(GangCommandLineTest, TheWorstBoardDecidesTheExitStatus) {
  // A board that does not answer (3) outranks one whose flash disagrees (1).
  writeFile("image.bin", QByteArray(0x40, '\x11'));
  QProcessEnvironment env = environment();
  // The image is made of 0x11, which has bit 7 clear, so a bit 7 that reads as set makes board 1
  // disagree over the whole 0x40 bytes compared.
  env.insert("ZENDRA_SIM_STUCK_BITS_1", "0x0-0x3F:1=0x80");
  env.insert("ZENDRA_SIM_DEAD_AFTER_3", "0");
  const Result r = run({"--board", "all", "--json", "verify", "image.bin"}, env);
  EXPECT_EQ(r.exitCode, 3) << r.err.toStdString();
  const QJsonArray boards = r.json()["boards"].toArray();
  ASSERT_EQ(boards.size(), Boards);
  EXPECT_EQ(boards[1].toObject()["exit_code"].toInt(), 1);
  EXPECT_EQ(boards[3].toObject()["exit_code"].toInt(), 3);
  EXPECT_TRUE(trafficOf(3).isEmpty()) << "a board that does not answer gets no traffic";
  EXPECT_FALSE(trafficOf(0).isEmpty());

  // Table: the order of severity, one case per pair.
  using K = flash::ErrorKind;
  // Together the rows give a chain from mild to severe: None, Internal, Stopped, Flash, File,
  // NoBoard. Busy is placed above File and Journal above Stopped. The order is not that of the
  // exit numbers, so a new kind needs a place in it and a row here.
  const struct {
    std::vector<K> kinds;
    K worst;
  } cases[] = {
      {{K::None, K::None}, K::None},          {{K::None, K::Flash}, K::Flash},
      {{K::Flash, K::File}, K::File},         {{K::File, K::NoBoard}, K::NoBoard},
      {{K::Stopped, K::Flash}, K::Flash},     {{K::Internal, K::Stopped}, K::Stopped},
      {{K::None, K::Internal}, K::Internal},  {{K::NoBoard, K::Internal, K::Flash}, K::NoBoard},
      {{K::Stopped, K::Stopped}, K::Stopped}, {{K::Busy, K::File}, K::Busy},
      {{K::Journal, K::Stopped}, K::Journal},
  };
  for (const auto& c : cases) {
    K worst = K::None;
    // Folds from None one kind at a time. In the row of three, NoBoard comes first and the milder
    // kinds after it must not lower the result.
    for (const K k : c.kinds) worst = flash::worseKind(worst, k);
    EXPECT_EQ(worst, c.worst) << flash::errorKindName(c.worst);
  }
}

TEST_F(GangCommandLineTest, EachBoardsTrafficIsWhatItGetsAlone) {
  writeFile("image.bin", randomBytes(0x200, 3));
  // Exit status 1 is expected because the board's contents are unrelated to the image. A verify
  // leaves the flash alone, so the second run meets the same bytes and can be compared call by
  // call.
  ASSERT_EQ(run({"--board", "2", "verify", "image.bin", "--flash-start", "0x400"}).exitCode, 1);
  const QStringList alone = trafficOf(2);
  ASSERT_FALSE(alone.isEmpty());
  run({"--board", "all", "verify", "image.bin", "--flash-start", "0x400"});
  // Calls for other boards may fall between these, as trafficOf filters them out; within one board
  // the order and the values must be identical.
  EXPECT_EQ(trafficOf(2), alone);
  EXPECT_FALSE(trace().contains("overlap"));
}

TEST_F(GangCommandLineTest, ReadAllNamesEachFileByBoardAndRefusesAPlainName) {
  // Without {board} in the name several boards would write to the same file, so this is refused as
  // a usage error.
  const Result plain = run({"--board", "all", "read", "-o", "flash.bin"});
  EXPECT_EQ(plain.exitCode, 2);
  EXPECT_TRUE(plain.err.contains("{board}")) << plain.err.toStdString();
  EXPECT_TRUE(trace().isEmpty()) << "refused before the library was even asked";

  // Both placeholders are filled in per board: board 1 writes b1-5A7101.bin. The end address is
  // inclusive, so 0x100 to 0x1FF is 0x100 bytes.
  const Result r = run({"--board", "1,3", "read", "-o", "b{board}-{id}.bin", "--start", "0x100", "--end", "0x1FF"});
  ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
  for (int b : {1, 3}) {
    EXPECT_TRUE(readFile(QString("b%1-5A710%1.bin").arg(b)) == readFile(statePath(b)).mid(0x100, 0x100));
  }
  // Board 0 was not selected, so it must leave no file behind.
  EXPECT_FALSE(QFile::exists(path("b0-5A7100.bin")));

  // A name that says Intel HEX gets Intel HEX on many boards as on one, its
  // records at the flash addresses read.
  ASSERT_EQ(run({"--board", "0,2", "read", "-o", "b{board}.hex", "--start", "0x10F80", "--end", "0x1107F"}).exitCode,
            0);
  for (int b : {0, 2}) {
    const QByteArray text = readFile(QString("b%1.hex").arg(b));
    const flash::Image image = flash::readIntelHex(text.toStdString(), "b.hex");
    const QByteArray expected = readFile(statePath(b)).mid(0x10F80, 0x100);
    // The range 0x10F80 to 0x1107F is 0x100 bytes without a gap, so its records have to join into
    // one segment. This is an ASSERT because the next lines index segment 0.
    ASSERT_EQ(image.segments.size(), 1u) << text.left(200).toStdString();
    EXPECT_EQ(image.segments[0].address, 0x10F80u);
    EXPECT_TRUE(QByteArray(reinterpret_cast<const char*>(image.segments[0].bytes.data()), 0x100) == expected);
  }
}

TEST_F(GangCommandLineTest, RefusalsBeforeAnyTraffic) {
  writeFile("image.bin", QByteArray(0x10, '\x01'));
  // The expected statuses fall into three groups: 3 for a board that is not there, 2 for a command
  // line that makes no sense, 4 for a log that cannot be opened or written.
  const struct {
    QStringList args;
    int exitCode;
    const char* says;
  } cases[] = {
      {{"--board", "0,7", "verify", "image.bin"}, 3, "board 7 does not exist"},
      {{"--board", "1,1", "verify", "image.bin"}, 2, "named twice"},
      {{"--board", "3-1", "blank-check"}, 2, "runs backwards"},
      {{"--board", "0,x", "blank-check"}, 2, "'x'"},
      {{"--board", "all", "analyze"}, 2, "one board at a time"},
      {{"--board", "0-1", "write", "image.bin", "--backup", "old.bak"}, 2, "{board}"},
      {{"--board", "all", "--log", "/nonexistent/folder/run.log", "blank-check"}, 4, "Cannot open log"},
      // Opens, but takes no write.
      {{"--board", "all", "--log", "/dev/full", "blank-check"}, 4, "Cannot write log /dev/full"},
      {{"--log", "/dev/full", "recover"}, 4, "Cannot write log /dev/full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    const Result r = run(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(c.says)) << r.err.toStdString();
    // Counts register traffic instead of asking for an empty trace, because a missing board cannot
    // be told without first asking how many there are.
    EXPECT_EQ(registerCalls(), 0);
  }
}

TEST_F(GangCommandLineTest, TheLogHasOneLinePerBoardWithTheHashOfWhatWasWrittenOrRead) {
  QByteArray image = randomBytes(0x180, 11);
  image[0] = '\xC3';  // bit 7 set: board 1's stuck bit shows
  writeFile("image.bin", image);
  // A line that is already in the log has to survive, which proves that runs append to the file.
  writeFile("run.log", "an earlier line\n");
  QProcessEnvironment env = environment();
  // The first two runs get the log's path from this variable. The third runs without it and names
  // the same file with --log, so both ways are covered.
  env.insert("VORLIN_FLASH_LOG", path("run.log"));
  env.insert("ZENDRA_SIM_STUCK_BITS_1", "0x30000:0=0x80");
  EXPECT_EQ(run({"--board", "0-2", "write", "image.bin", "--flash-start", "0x30000"}, env).exitCode, 1);
  ASSERT_EQ(run({"--board", "2,3", "read", "-o", "one{board}.bin", "--end", "0xFF"}, env).exitCode, 0);
  // One board with a log leaves its line too.
  EXPECT_EQ(run({"--board", "1", "--log", path("run.log"), "blank-check", "--end", "0xF"}).exitCode, 1);

  QList<QByteArray> lines = readFile("run.log").split('\n');
  // The sum is 11. The indices used below follow from it: 0 is the earlier line, 1 to 6 the
  // writes, 7 and 8 the reads, 9 the blank-check and 10 the empty piece after the last newline.
  ASSERT_EQ(lines.size(), 1 + 3 + 3 + 2 + 1 + 1) << "the earlier line, three writes started and ended, two reads, one "
                                                    "blank-check, and the final newline";
  EXPECT_EQ(lines[0], "an earlier line");
  EXPECT_TRUE(lines.back().isEmpty());
  // Each write's "started" line comes before its result; the results come
  // as each board ends, so in no fixed order among the boards.
  std::map<int, QJsonObject> writes;
  std::set<int> started;
  for (int k = 1; k <= 6; ++k) {
    const QJsonObject o = QJsonDocument::fromJson(lines[k]).object();
    ASSERT_EQ(o["command"].toString(), "write") << lines[k].toStdString();
    const int board = o["board"].toInt();
    if (o["result"].toString() == "started") {
      // Catches a wrong order within one board, since a result already stored would mean that its
      // started line came later. Boards may still be mixed with each other.
      EXPECT_FALSE(writes.contains(board)) << "board " << board << " started after its result";
      EXPECT_TRUE(o["exit_status"].isNull());
      started.insert(board);
    } else {
      writes[board] = o;
    }
  }
  EXPECT_EQ(started, std::set<int>({0, 1, 2}));
  ASSERT_EQ(writes.size(), 3u);
  for (int board = 0; board < 3; ++board) {
    SCOPED_TRACE(board);
    const QJsonObject& o = writes[board];
    for (const char* key : {"utc", "host", "version", "command", "arguments", "board", "name", "device_id", "file",
                            "sha256", "plan", "result", "first_mismatch", "exit_status", "seconds"}) {
      // Asks for the key, not for a value: a field with nothing to say has to be there as null, so
      // that readers of the log can rely on one shape.
      EXPECT_TRUE(o.contains(key)) << key;
    }
    EXPECT_TRUE(o["utc"].toString().endsWith('Z'));
    EXPECT_EQ(o["device_id"].toString(), QString("0x5A710%1").arg(board));
    // A hash only for the boards that hold the image, verified.
    EXPECT_EQ(o["sha256"].toString(), board == 1 ? QString() : sha256(image));
    EXPECT_EQ(o["exit_status"].toInt(), board == 1 ? 1 : 0);
    // Compares two truth values, so it demands this failure text for board 1 and rules it out for
    // the other two. Address 0x30000 is the first byte of sector 3.
    EXPECT_EQ(o["result"].toString().startsWith("failed: sector 3 does not read erased"), board == 1)
        << o["result"].toString().toStdString();
    EXPECT_EQ(o["first_mismatch"].isNull(), board != 1);
  }
  for (int k = 7; k <= 8; ++k) {
    const QJsonObject o = QJsonDocument::fromJson(lines[k]).object();
    EXPECT_EQ(o["command"].toString(), "read");
    // The two reads may end in either order, so the board is taken from the line and the file to
    // hash is chosen by it.
    const int board = o["board"].toInt();
    EXPECT_TRUE(board == 2 || board == 3);
    EXPECT_EQ(o["sha256"].toString(), sha256(readFile(QString("one%1.bin").arg(board))));
    // The arguments are logged as they were typed, options included: --board, 2,3, read, -o,
    // one{board}.bin, --end and 0xFF make 7. The list is not narrowed to the line's own board.
    EXPECT_EQ(o["arguments"].toArray().size(), 7);
  }
  const QJsonObject blank = QJsonDocument::fromJson(lines[9]).object();
  EXPECT_EQ(blank["command"].toString(), "blank-check");
  EXPECT_EQ(blank["board"].toInt(), 1);
  EXPECT_EQ(blank["exit_status"].toInt(), 1);
  EXPECT_FALSE(blank["first_mismatch"].isNull());
}

// A board's object in --json's boards carries every key a run on that board
// alone reports, with the same type.
TEST_F(GangCommandLineTest, OneBoardAndManyBoardObjectsCarryTheSameKeysWithTheSameTypes) {
  writeFile("image.bin", randomBytes(0x180, 12));
  // The order of the rows matters. The write puts the image where the verify expects it, and the
  // erase of sector 2 makes 0x20000 to 0x200FF blank for the last row. Moved around, those rows
  // would exit with 1 and fail the asserts.
  const struct {
    const char* command;
    QStringList args;
  } commands[] = {
      {"write", {"write", "image.bin", "--flash-start", "0x30000"}},
      {"verify", {"verify", "image.bin", "--flash-start", "0x30000"}},
      {"read", {"read", "-o", "r{board}.bin", "--end", "0xFF"}},
      {"erase", {"erase", "--sectors", "2"}},
      {"blank-check", {"blank-check", "--start", "0x20000", "--end", "0x200FF"}},
  };
  for (const auto& c : commands) {
    SCOPED_TRACE(c.command);
    // The single run uses board 2 and the joint run boards 0 and 1, so both start a command from a
    // board that has been through the same earlier rows.
    const Result one = run(QStringList{"--json", "--board", "2"} + c.args);
    ASSERT_EQ(one.exitCode, 0) << one.err.toStdString();
    const Result many = run(QStringList{"--json", "--board", "0,1"} + c.args);
    ASSERT_EQ(many.exitCode, 0) << many.err.toStdString();
    const QJsonObject alone = one.json();
    const QJsonArray boards = many.json()["boards"].toArray();
    ASSERT_EQ(boards.size(), 2);
    for (const QJsonValue& board : boards) {
      const QJsonObject entry = board.toObject();
      // Walks the keys of the single run, so an entry may carry more keys but none fewer.
      for (auto it = alone.begin(); it != alone.end(); ++it) {
        ASSERT_TRUE(entry.contains(it.key())) << "missing " << it.key().toStdString();
        // A null and an object are different types, so the comparison makes sense just when both
        // runs end alike, which the exit code asserts ensure.
        EXPECT_EQ(entry[it.key()].type(), it.value().type()) << it.key().toStdString();
      }
      EXPECT_EQ(entry["result"].toString(), alone["result"].toString());
    }
  }
}

TEST_F(GangCommandLineTest, ADryRunIsReportedAndLoggedAsPlannedNeverAsWritten) {
  writeFile("image.bin", randomBytes(16, 13));
  const QByteArray before = readFile(statePath(0));
  const Result r = run({"--board", "0,1", "--log", path("run.log"), "write", "image.bin", "--dry-run"});
  ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_TRUE(r.out.contains("Dry run on 2 boards: nothing was erased or programmed")) << r.out.toStdString();
  EXPECT_FALSE(r.out.contains("Wrote")) << r.out.toStdString();
  EXPECT_TRUE(rowOf(r, 1).contains("planned")) << r.out.toStdString();
  const QList<QByteArray> lines = readFile("run.log").trimmed().split('\n');
  // One line per board, as the started lines of a real write are absent.
  ASSERT_EQ(lines.size(), 2) << "no started line: nothing was changed";
  for (const QByteArray& line : lines) {
    const QJsonObject o = QJsonDocument::fromJson(line).object();
    EXPECT_EQ(o["result"].toString(), "planned");
    // isNull() is false for a missing key, so this demands that the field is present and null.
    EXPECT_TRUE(o["sha256"].isNull()) << "nothing went to the flash";
    EXPECT_EQ(o["exit_status"].toInt(), 0);
  }
  // Looks at board 0's flash; the trace below covers board 1 as well.
  EXPECT_EQ(readFile(statePath(0)), before);
  for (const QString& line : trace()) {
    // A command word, or an address word with the program flag (bit 31).
    EXPECT_FALSE(line.contains(" 0x78 ") || line.contains(QRegularExpression(" 0x70 0x[89A-F][0-9A-F]{7}$")))
        << "an erase or program: " << line.toStdString();
  }
}

TEST(GangBoardList, ParsesIndicesListsRangesAndAll) {
  using Kind = flash::BoardChoice::Kind;
  // A lone index is kind One, while 4-4 is a List although it holds one board. Lists come out in
  // ascending order whatever order was typed, so 5,1-2 gives 1, 2, 5. For all, the indices stay
  // empty until the boards are known.
  const struct {
    const char* text;
    Kind kind;
    std::vector<int64_t> indices;
  } good[] = {
      {"0", Kind::One, {0}},
      {"0x3", Kind::One, {3}},
      {"all", Kind::All, {}},
      {"2,0,3", Kind::List, {0, 2, 3}},
      {"0-3", Kind::List, {0, 1, 2, 3}},
      {"5,1-2", Kind::List, {1, 2, 5}},
      {"4-4", Kind::List, {4}},
  };
  for (const auto& c : good) {
    const flash::BoardChoiceParse p = flash::parseBoardChoice(c.text);
    // An ASSERT, because the following lines dereference the optional.
    ASSERT_TRUE(p.choice) << c.text << ": " << p.error;
    EXPECT_EQ(p.choice->kind, c.kind) << c.text;
    EXPECT_EQ(p.choice->indices, c.indices) << c.text;
  }
  // Overlaps count as duplicates even when a range causes them, as in 0-2,2. Spaces, capitals and
  // a trailing comma are refused rather than tidied up.
  for (const char* bad : {"", ",", "1,", "-1", "1-", "a", "ALL", "1,1", "0-2,2", "3-1", "0-99999999999", " 1"}) {
    EXPECT_FALSE(flash::parseBoardChoice(bad).choice) << "'" << bad << "'";
  }
  // The second argument is the highest board index, not a count: 2 gives boards 0, 1 and 2, and -1
  // stands for no boards, which leaves the list empty.
  const flash::ResolvedBoards all = flash::resolveBoards({Kind::All, {}}, 2);
  EXPECT_EQ(all.indices, (std::vector<int64_t>{0, 1, 2}));
  // With 3 as the highest index, 4 and 9 do not exist. They are handed back separately instead of
  // being dropped, so a caller can name them in its refusal.
  const flash::ResolvedBoards some = flash::resolveBoards({Kind::List, {1, 4, 9}}, 3);
  EXPECT_EQ(some.indices, (std::vector<int64_t>{1}));
  EXPECT_EQ(some.missing, (std::vector<int64_t>{4, 9}));
  EXPECT_TRUE(flash::resolveBoards({Kind::All, {}}, -1).indices.empty());
}

}  // namespace
