/*
 * Checks the counters and gauges that flash::MetricsFile keeps in a text file in the Prometheus
 * format. The tests build results by hand with board(), record them through a new MetricsFile for
 * each update, then read the file with contents() and look series up through MetricsTotals::parse.
 * Nothing but the file carries the totals from one update to the next, so each expected value also
 * shows that the earlier content was read back and added to. Tests that need files use a temporary
 * folder of their own, and the label test works in memory.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>
#include <thread>
#include <vector>

#include "flash/Cycle.h"
#include "flash/JobVocabulary.h"
#include "flash/Metrics.h"

namespace {

using flash::BoardJobResult;
using flash::JobResult;
using flash::MetricsFile;
using flash::MetricsTotals;
using flash::ResultKind;

BoardJobResult board(int64_t index, ResultKind kind, double seconds, int64_t programmed) {
  BoardJobResult b;
  b.info.index = index;
  b.kind = kind;
  b.seconds = seconds;
  // The "programmed" entry is what the programmed bytes counter adds up. The cast picks one
  // QJsonValue constructor on platforms where int64_t and qint64 are different types.
  b.json.insert("programmed", qint64(programmed));
  return b;
}

// Uses EXPECT_TRUE because the ASSERT macros return without a value and so cannot stand in a
// function that returns one.
QByteArray contents(const QString& path) {
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly));
  return f.readAll();
}

TEST(MetricsTest, CountersCarryOnFromTheFileAcrossRuns) {
  QTemporaryDir dir;
  const QString path = dir.filePath("vorlin.prom");
  JobResult first;
  first.boards = {board(0, ResultKind::Done, 0.4, 300), board(1, ResultKind::Failed, 3.0, 12)};
  JobResult second;
  second.boards = {board(0, ResultKind::Unchanged, 0.2, 0), board(1, ResultKind::Done, 700, 300)};
  // Each run is its own process: a fresh object that only has the file.
  MetricsFile(path).recordJob("top.hex", first);
  MetricsFile(path).recordJob("top.hex", second);

  const MetricsTotals t = MetricsTotals::parse(contents(path));
  // The bytes add up over both runs and include the failed board's: 300 + 12 + 0 + 300 = 612.
  // Buckets are cumulative: 0.4 and 0.2 seconds fall under 0.5, 3.0 joins them at 5, and 700 is
  // above the largest bound of 600, so only +Inf reaches 4.
  const struct {
    const char* series;
    double value;
  } expected[] = {
      {R"(vorlin_flash_boards_total{job="top.hex",result="done"})", 2},
      {R"(vorlin_flash_boards_total{job="top.hex",result="failed"})", 1},
      {R"(vorlin_flash_boards_total{job="top.hex",result="unchanged"})", 1},
      {R"(vorlin_flash_boards_total{job="top.hex",result="stopped"})", 0},
      {R"(vorlin_flash_programmed_bytes_total{job="top.hex"})", 612},
      {R"(vorlin_flash_board_duration_seconds_bucket{job="top.hex",le="0.5"})", 2},
      {R"(vorlin_flash_board_duration_seconds_bucket{job="top.hex",le="1"})", 2},
      {R"(vorlin_flash_board_duration_seconds_bucket{job="top.hex",le="5"})", 3},
      {R"(vorlin_flash_board_duration_seconds_bucket{job="top.hex",le="600"})", 3},
      {R"(vorlin_flash_board_duration_seconds_bucket{job="top.hex",le="+Inf"})", 4},
      {R"(vorlin_flash_board_duration_seconds_count{job="top.hex"})", 4},
      {R"(vorlin_flash_board_duration_seconds_sum{job="top.hex"})", 703.6},
  };
  for (const auto& e : expected) EXPECT_DOUBLE_EQ(t.value(e.series), e.value) << e.series;

  // The raw text is needed here, as values looked up by series show neither the TYPE lines nor the
  // order of the buckets.
  const QByteArray text = contents(path);
  EXPECT_TRUE(text.contains("# TYPE vorlin_flash_boards_total counter\n"));
  EXPECT_TRUE(text.contains("# TYPE vorlin_flash_board_duration_seconds histogram\n"));
  // Buckets by bound, not as text ("10" after "5", "+Inf" last).
  EXPECT_LT(text.indexOf("le=\"5\""), text.indexOf("le=\"10\""));
  EXPECT_LT(text.indexOf("le=\"600\""), text.indexOf("le=\"+Inf\""));
  // Only the file itself and its lock are left in the folder.
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), (QStringList{".vorlin.prom.lock", "vorlin.prom"}));
}

TEST(MetricsTest, ACycleCountsItsBoardsAndSetsTheLastCycleGauges) {
  QTemporaryDir dir;
  const QString path = dir.filePath("line.prom");
  flash::CycleResult cycle;
  cycle.cycle = 7;
  cycle.seconds = 12.5;
  cycle.boards.resize(4);
  cycle.boards[0] = {board(0, ResultKind::Done, 3, 100), 1000, false, true};
  cycle.boards[1] = {board(1, ResultKind::Unchanged, 1, 0), 1001, true, true};
  // Verified, but its number was voided: it did not pass.
  cycle.boards[2] = {board(2, ResultKind::Done, 3, 100), 1002, false, false};
  cycle.boards[3] = {board(3, ResultKind::Failed, 2, 50), 1003, false, false};
  MetricsFile(path).recordCycle("line 3", cycle, 1'800'000'000);
  cycle.seconds = 9;
  // Leaves board 0, which passed, so the second cycle's yield is 1 of 1, where the first had 2 of
  // 4.
  cycle.boards.resize(1);
  MetricsFile(path).recordCycle("line 3", cycle, 1'800'000'100);
  // Refused before it began: no cycle.
  MetricsFile(path).recordCycle("line 3", flash::CycleResult{}, 1'800'000'200);

  // Counters add up over both cycles, while the gauges show the second alone: 9 seconds, not 12.5.
  // The time stays at the second cycle's, since the refused one must not touch it.
  const MetricsTotals t = MetricsTotals::parse(contents(path));
  EXPECT_EQ(t.value(R"(vorlin_flash_cycles_total{job="line 3"})"), 2);
  EXPECT_EQ(t.value(R"(vorlin_flash_boards_total{job="line 3",result="done"})"), 2);
  EXPECT_EQ(t.value(R"(vorlin_flash_boards_total{job="line 3",result="unchanged"})"), 1);
  // Board 3 and also board 2: its kind is Done, but as it did not pass it counts as failed and not
  // as done.
  EXPECT_EQ(t.value(R"(vorlin_flash_boards_total{job="line 3",result="failed"})"), 2);
  EXPECT_EQ(t.value(R"(vorlin_flash_last_cycle_duration_seconds{job="line 3"})"), 9);
  EXPECT_EQ(t.value(R"(vorlin_flash_last_cycle_yield_ratio{job="line 3"})"), 1);
  EXPECT_EQ(t.value(R"(vorlin_flash_last_cycle_end_timestamp_seconds{job="line 3"})"), 1'800'000'100);
}

TEST(MetricsTest, LabelValuesAreEscapedAndReadBack) {
  MetricsTotals t;
  const QString job = "a \"quoted\" \\ name\nsecond line";
  t.addBoard(job, board(0, ResultKind::Done, 1, 5));
  const QByteArray text = t.text();
  // The raw string holds a backslash and the letter n where the job name has a real line break,
  // which would otherwise split the series over two lines.
  EXPECT_TRUE(text.contains(R"(job="a \"quoted\" \\ name\nsecond line")")) << text.constData();
  EXPECT_EQ(MetricsTotals::parse(text).text(), text);
}

TEST(MetricsTest, AFileOfAnotherProgramIsNeverTakenOver) {
  QTemporaryDir dir;
  // Two files with content of other programs, and two that use a known series name but have a
  // value that is no number or a label that is not closed.
  const struct {
    const char* name;
    const char* text;
  } cases[] = {
      {"foreign series", "node_cpu_seconds_total{cpu=\"0\"} 5\n"},
      {"foreign comment", "# generated by cron\n"},
      {"bad value", "vorlin_flash_cycles_total{job=\"a\"} many\n"},
      {"open label", "vorlin_flash_cycles_total{job=\"a} 1\n"},
  };
  for (const auto& c : cases) {
    const QString path = dir.filePath(QString(c.name) + ".prom");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(c.text);
    f.close();
    try {
      // The constructor itself has to throw, before anything is recorded; getting past it is the
      // failure.
      MetricsFile metrics(path);
      ADD_FAILURE() << c.name << ": taken";
    } catch (const flash::JobError& e) {
      EXPECT_EQ(e.kind(), flash::ErrorKind::File) << c.name;
      EXPECT_TRUE(e.message().contains("line 1")) << e.message().toStdString();
    }
    // The refused file must keep its bytes exactly as they were.
    EXPECT_EQ(contents(path), QByteArray(c.text)) << c.name;
  }
}

TEST(MetricsTest, UpdatesAtOnceLoseNoCount) {
  QTemporaryDir dir;
  const QString path = dir.filePath("busy.prom");
  JobResult one;
  one.boards = {board(0, ResultKind::Done, 1, 1)};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&] {
      // Each update uses a MetricsFile of its own, so the threads share nothing but the path.
      // Reading, adding and writing back must be one step between them: 3 threads with 15 updates
      // each give 45, and an update lost between a read and a write would leave fewer.
      for (int i = 0; i < 15; ++i) MetricsFile(path).recordJob("j", one);
    });
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(MetricsTotals::parse(contents(path)).value(R"(vorlin_flash_boards_total{job="j",result="done"})"), 45);
}

}  // namespace
