// vorlin-flash cycle and ledger on four simulated boards (untimed).
#include <QFile>
#include <QJsonArray>

#include "CycleFixture.h"
#include "cli/Options.h"

namespace {

using cycletest::Boards;
using cycletest::CycleTest;
using cycletest::SerialAddress;

// Matches on the entry's own "board" field, so the order of the array does not matter. A board
// that is not listed gives an empty object, whose fields read as 0, false or empty text.
QJsonObject boardOf(const QJsonObject& result, int board) {
  for (const QJsonValue& v : result.value("boards").toArray()) {
    if (v.toObject().value("board").toInteger() == board) return v.toObject();
  }
  return {};
}

// The fixture starts with erased boards and no ledger, so numbers go out in board order from the
// job's first one: board 0 gets 1000 and board 3 gets 1003.
TEST_F(CycleTest, EveryBoardGetsTheNextNumberVerifiedCommittedAndRecorded) {
  const clitest::Result r = run({"cycle", job(), "--json"});
  ASSERT_EQ(r.exitCode, cli::ExitDone) << r.err.toStdString();
  const QJsonObject json = r.json();
  EXPECT_EQ(json.value("cycle").toInteger(), 1);
  for (int b = 0; b < Boards; ++b) {
    const QJsonObject board = boardOf(json, b);
    EXPECT_EQ(board.value("serial").toInteger(), 1000 + b);
    EXPECT_EQ(board.value("flash_state").toString(), "verified");
    EXPECT_EQ(board.value("job").toString(), "line 3");
    // Read from the board's flash file, low byte first, so this holds the command's report against
    // what was really written.
    EXPECT_EQ(serialOn(b), 1000u + static_cast<uint64_t>(b));
    EXPECT_TRUE(holdsImage(b)) << b;
  }
  EXPECT_EQ(outcomes(), (std::map<uint64_t, QString>{
                            {1000, "committed"}, {1001, "committed"}, {1002, "committed"}, {1003, "committed"}}));
  // The run log: each board's lines with the job, the cycle and its number.
  int records = 0;
  for (const QByteArray& line : readFile("run.log").split('\n')) {
    // The split leaves an empty piece after the final newline.
    if (line.isEmpty()) continue;
    const QJsonObject o = QJsonDocument::fromJson(line).object();
    EXPECT_EQ(o.value("job").toString(), "line 3");
    EXPECT_EQ(o.value("cycle").toInteger(), 1);
    EXPECT_EQ(o.value("serial").toInteger(), 1000 + o.value("board").toInteger());
    EXPECT_EQ(o.value("command").toString(), "cycle");
    // Adds 1 for a line whose result is "done" and 0 for the others, so a board may log further
    // lines without upsetting the count.
    records += o.value("result").toString() == "done";
  }
  EXPECT_EQ(records, Boards);

  const clitest::Result shown = run({"ledger", job(), "--json"});
  ASSERT_EQ(shown.exitCode, cli::ExitDone) << shown.err.toStdString();
  const QJsonObject counters = shown.json().value("counters").toObject();
  EXPECT_EQ(counters.value("passed").toInteger(), 4);
  EXPECT_EQ(counters.value("failed").toInteger(), 0);
  EXPECT_EQ(shown.json().value("next").toString(), "1004");
}

TEST_F(CycleTest, AFailedBoardsNumberIsVoidAndAReturnedBoardKeepsItsOwn) {
  QProcessEnvironment faulty = environment();
  // The range lies inside the 0x8000 bytes of the image and well away from the serial at 0xFFF0.
  // The setting goes only into this run's environment, so the second cycle runs without it.
  faulty.insert("ZENDRA_SIM_STUCK_BITS_1", "0x100-0x1FF:0=0xFF");
  const clitest::Result first = run({"cycle", job(), "--boards", "0,1", "--json"}, faulty);
  EXPECT_EQ(first.exitCode, cli::ExitFlashDisagrees) << first.err.toStdString();
  const QJsonObject failed = boardOf(first.json(), 1);
  EXPECT_EQ(failed.value("serial").toInteger(), 1001);
  EXPECT_EQ(failed.value("ok").toBool(), false);
  EXPECT_TRUE(failed.value("serial_void").toBool());
  EXPECT_TRUE(first.err.contains("board 1")) << first.err.toStdString();

  // The fault cleared, the failed board comes back with a new board beside
  // it and the board that passed.
  const clitest::Result second = run({"cycle", job(), "--boards", "0-2", "--json"});
  ASSERT_EQ(second.exitCode, cli::ExitDone) << second.err.toStdString();
  const QJsonObject json = second.json();
  EXPECT_EQ(boardOf(json, 0).value("serial").toInteger(), 1000);
  EXPECT_TRUE(boardOf(json, 0).value("serial_kept").toBool());
  // 1001 was spent on the failed attempt and board 0 takes no new number, so boards 1 and 2 get
  // the next two, 1002 and 1003.
  EXPECT_EQ(boardOf(json, 1).value("serial").toInteger(), 1002);
  EXPECT_EQ(boardOf(json, 2).value("serial").toInteger(), 1003);
  EXPECT_EQ(serialOn(0), 1000u);
  EXPECT_EQ(serialOn(1), 1002u);
  EXPECT_EQ(outcomes(), (std::map<uint64_t, QString>{
                            {1000, "committed"}, {1001, "void"}, {1002, "committed"}, {1003, "committed"}}));
  int kept = 0;
  // outcomes() holds one entry per number and would hide a second commit of 1000, so the raw
  // ledger lines are counted.
  for (const cycletest::LedgerLine& l : ledger()) kept += l.record == "committed" && l.serial == 1000;
  EXPECT_EQ(kept, 2);  // the first cycle's commit and the kept one
  expectLedgerSound();

  const clitest::Result csv = run({"ledger", job(), "--csv"});
  ASSERT_EQ(csv.exitCode, cli::ExitDone) << csv.err.toStdString();
  const QStringList rows = QString::fromUtf8(csv.out).split('\n', Qt::SkipEmptyParts);
  // A header, two rows from the first cycle and three from the second. Row 2 is therefore board
  // 1's failure and row 3 opens the second cycle with board 0.
  ASSERT_EQ(rows.size(), 1 + 5);
  EXPECT_TRUE(rows[2].contains(",1001,void,")) << rows[2].toStdString();
  EXPECT_TRUE(rows[3].contains(",1000,kept,")) << rows[3].toStdString();
}

TEST_F(CycleTest, TooFewNumbersLeftOrAReservationWithoutOutcomeRefuseBeforeAnyTraffic) {
  const QByteArray erased(clitest::FlashSize, '\xFF');
  QProcessEnvironment traced = environment();
  addTracing(traced);

  // The range includes both ends, so 1000 to 1002 is three numbers.
  writeJob(1000, 1002);  // three numbers, four boards
  const clitest::Result exhausted = run({"cycle", job()}, traced);
  EXPECT_EQ(exhausted.exitCode, cli::ExitUsage);
  EXPECT_TRUE(exhausted.err.contains("3 serial numbers are left in 1000..1002 for 4 boards"))
      << exhausted.err.toStdString();
  EXPECT_TRUE(registerTraffic().isEmpty()) << registerTraffic().join('\n').toStdString();
  // The refusal must come before a reservation is written, or the numbers would be left without an
  // outcome.
  EXPECT_TRUE(ledger().empty());

  writeJob(1000, 1999);
  // A reservation with neither "committed" nor "void" after it, written by hand. Board 2 is named
  // here and is the board cycled at the end.
  writeFile(
      "line.ledger",
      R"({"record":"reserved","serial":1000,"cycle":1,"board":2,"name":"Simulated Board 2","device_id":"0x5A7102"})"
      "\n");
  const clitest::Result pending = run({"cycle", job()}, traced);
  EXPECT_EQ(pending.exitCode, cli::ExitUsage);
  EXPECT_TRUE(pending.err.contains("serial 1000 (board 2, cycle 1")) << pending.err.toStdString();
  EXPECT_TRUE(registerTraffic().isEmpty());
  // Covers both refusals, since nothing has set the boards up again in between.
  for (int b = 0; b < Boards; ++b) EXPECT_EQ(boardFlash(b), erased) << b;

  // Without --resolve the open reservation is only shown, and that still counts as success.
  const clitest::Result shown = run({"ledger", job()});
  EXPECT_EQ(shown.exitCode, cli::ExitDone);
  EXPECT_TRUE(shown.out.contains("unresolved: serial 1000 on board 2")) << shown.out.toStdString();
  // Board 2 holds nothing: the number is void, never to be given again.
  const clitest::Result resolved = run({"ledger", job(), "--resolve", "--json"});
  ASSERT_EQ(resolved.exitCode, cli::ExitDone) << resolved.err.toStdString();
  EXPECT_FALSE(resolved.json().value("resolved").toArray().at(0).toObject().value("committed").toBool());
  EXPECT_EQ(outcomes(), (std::map<uint64_t, QString>{{1000, "void"}}));
  // Resolving has unblocked the job. The number 1000 stays spent although no board ever held it,
  // so board 2 gets 1001.
  const clitest::Result next = run({"cycle", job(), "--boards", "2", "--json"});
  ASSERT_EQ(next.exitCode, cli::ExitDone) << next.err.toStdString();
  EXPECT_EQ(serialOn(2), 1001u);
}

}  // namespace
