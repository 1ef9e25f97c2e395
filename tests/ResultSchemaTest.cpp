// One result schema for every front end: the object the command line's
// --json prints for a board and the one a program gets through libvorlin for
// the same job are the same object, key for key.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <set>

#include "CommandLineFixture.h"
#include "board/FlashProtocol.h"

namespace {

constexpr int Boards = 3;

// Two fresh simulated boards with the same contents: the command line works
// on one, the C interface on the other.
class ResultSchemaTest : public clitest::CommandLineTest {
 protected:
  void SetUp() override {
    clitest::CommandLineTest::SetUp();
    for (int b = 0; b < Boards; ++b) writeFile(statePath(b), QByteArray(board::FlashSize, '\x5A'));
  }
  QProcessEnvironment environment() const override {
    QProcessEnvironment env = clitest::CommandLineTest::environment();
    env.insert("ZENDRA_SIM_BOARDS", QString::number(Boards));
    return env;
  }
  // The job through libvorlin: its result object.
  QJsonObject runThroughLibrary(const QJsonObject& request) const {
    QProcess program;
    program.setProcessEnvironment(environment());
    program.setWorkingDirectory(dir.path());
    program.start(VORLIN_RUN_PROGRAM, {QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact))});
    EXPECT_TRUE(program.waitForFinished(120000));
    const QByteArray out = program.readAllStandardOutput();
    // 0 done, 1 not done: a board that failed has its object too.
    EXPECT_LE(program.exitCode(), 1) << program.readAllStandardError().toStdString();
    return QJsonDocument::fromJson(out).object();
  }
};

TEST_F(ResultSchemaTest, TheCommandLinesObjectAndTheLibrarysAreTheSameObject) {
  writeFile("image.bin", QByteArray(0x300, '\x11'));
  const struct {
    const char* name;
    QStringList args;
    QJsonObject request;
  } jobs[] = {
      {"write",
       {"write", "image.bin", "--flash-start", "0x20100"},
       {{"op", "write"}, {"image", "image.bin"}, {"flash_start", "0x20100"}}},
      {"verify",
       {"verify", "image.bin", "--flash-start", "0x20100"},
       {{"op", "verify"}, {"image", "image.bin"}, {"flash_start", "0x20100"}}},
      {"read",
       {"read", "-o", "r{board}.hex", "--start", "0x20000", "--end", "0x203FF"},
       {{"op", "read"}, {"output", "r{board}.hex"}, {"start", "0x20000"}, {"end", "0x203FF"}}},
      {"erase", {"erase", "--sectors", "5"}, {{"op", "erase"}, {"sectors", "5"}}},
      {"blank-check",
       {"blank-check", "--start", "0x50000", "--end", "0x500FF"},
       {{"op", "blank-check"}, {"start", "0x50000"}, {"end", "0x500FF"}}},
      // A board that fails has the same object as well.
      {"blank-check that fails",
       {"blank-check", "--start", "0x30000", "--end", "0x300FF"},
       {{"op", "blank-check"}, {"start", "0x30000"}, {"end", "0x300FF"}}},
  };
  // What may differ between two boards and two runs.
  const std::set<QString> ownToEach{"board", "name", "device_id", "seconds", "phase_seconds", "file"};
  for (const auto& job : jobs) {
    SCOPED_TRACE(job.name);
    const clitest::Result cli = run(QStringList{"--json", "--board", "1"} + job.args);
    QJsonObject request = job.request;
    request.insert("boards", QJsonArray{2});
    const QJsonObject library = runThroughLibrary(request);
    const QJsonArray boards = library["boards"].toArray();
    ASSERT_EQ(boards.size(), 1) << QJsonDocument(library).toJson().toStdString();
    const QJsonObject fromLibrary = boards[0].toObject();
    const QJsonObject fromCli = cli.json();
    // The command line's object says how the command ended as a whole too
    // (ok, exit_code, error): the same keys as a board's.
    std::set<QString> cliKeys, libraryKeys;
    for (const QString& k : fromCli.keys()) cliKeys.insert(k);
    for (const QString& k : fromLibrary.keys()) libraryKeys.insert(k);
    EXPECT_EQ(cliKeys, libraryKeys);
    for (const QString& key : libraryKeys) {
      if (ownToEach.contains(key)) {
        EXPECT_EQ(fromCli[key].type(), fromLibrary[key].type()) << key.toStdString();
        continue;
      }
      EXPECT_EQ(fromCli[key], fromLibrary[key]) << key.toStdString();
    }
    EXPECT_EQ(fromLibrary["board"].toInt(), 2);
    EXPECT_EQ(fromLibrary["flash_state"].toString(), fromCli["flash_state"].toString());
  }
}

}  // namespace
