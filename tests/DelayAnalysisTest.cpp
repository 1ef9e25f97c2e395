/*
 * Checks a delay analysis from its parts up to whole runs: the rule that picks the next pair of
 * delays, the table that counts failures per pair, the texts made from it, the reading of start
 * delays, and complete or broken-off runs. The runs use a scripted board whose callbacks share
 * state, so reads must arrive in pairs and the script must outlive the callbacks it hands out. It
 * keeps its own counts, and the printed report is parsed back into the same form, so the two can
 * be compared without trusting the analysis's own table.
 */
#include <gtest/gtest.h>

#include <QLocale>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "analysis/DelayAnalysis.h"
#include "board/Ticks.h"
#include "platform/UserError.h"

namespace {

using namespace analysis;

// One tick per tenth of a microsecond: the ticks a probe reads at are its
// delays in tenths.
constexpr int64_t TenthTicks = 10'000'000;

// The micro sign U+00B5, not the Greek letter mu U+03BC, which looks the same. The expected texts
// are compared character by character.
const QString Mu = QStringLiteral("\u00B5");

// The value wraps at 256: index 36 gives 255 and index 37 gives 6. As 7 is odd, 256 neighbouring
// bytes are all different, so a read at a slightly wrong offset does not match by chance. Other
// sizes serve the test of refused fills.
std::vector<uint8_t> makeFill(std::size_t size = FillSize) {
  std::vector<uint8_t> fill(size);
  for (std::size_t i = 0; i < size; ++i) fill[i] = static_cast<uint8_t>(i * 7 + 3);
  return fill;
}

using Cell = std::pair<int32_t, int32_t>;    // main tenths, off tenths
using Counts = std::pair<int32_t, int32_t>;  // fails, total
using Tally = std::map<Cell, Counts>;

// A scripted board and random source. It records the delays of every probe
// from the ticks the reads get (ticks == tenths at TenthTicks), decides each
// probe's outcome through `fails`, and keeps its own tally to hold the
// report against.
class ScriptedProbe {
 public:
  // The predicate gets the delays in tenths and returns true for a failure. It is asked once per
  // probe, at the second read.
  explicit ScriptedProbe(std::function<bool(int32_t mainTenths, int32_t offTenths)> fails)
      : fill(makeFill()), fails_(std::move(fails)) {}

  std::vector<uint8_t> fill;
  // A public member so that a test can put in its own sequence. io() calls it through this object,
  // so a replacement takes effect even after io() was called.
  std::function<bool()> coin = [this] {
    // A fixed pseudo-random bit sequence.
    coinState_ = coinState_ * 1103515245u + 12345u;
    // Bit 16 is used because the low bits of such a generator repeat quickly; the lowest one
    // merely alternates. The state starts at 1, so each new script shows the same coins.
    return (coinState_ >> 16) & 1u;
  };
  // Where to throw, if anywhere.
  enum class Where { Nowhere, FirstRead, SecondRead, Progress, Coin };
  // Selects the callback that throws. The exception leaves through the analysis under test, which
  // shows what state it keeps after a broken-off run.
  Where throwWhere = Where::Nowhere;
  // Counts from 1, because a probe is added to the list before the comparison. For Progress it
  // must be a multiple of ProgressEvery, or no call will match.
  int32_t throwAtProbe = 0;  // for Coin: the coin drawn after this probe

  std::vector<Cell> probes;  // delays per probe, from the first read
  std::vector<int> percents;
  std::vector<int32_t> probesAtProgress;
  int32_t coinDraws = 0;
  bool readsPaired = true;  // both reads of every probe at the same offset and ticks
  Tally tally;

  // The callbacks capture this object by pointer, so it must stay alive and in place while the
  // analysis runs.
  AnalysisIo io() {
    AnalysisIo io;
    io.randomWord = [this] {
      // Unsigned arithmetic cut to 16 bits, so the wrap is well defined. The first word is 1.
      word_ = static_cast<uint16_t>(word_ * 40503u + 1u);
      return word_;
    };
    io.randomBit = [this] {
      ++coinDraws;
      if (throwWhere == Where::Coin && probeNumber() == throwAtProbe) throw std::runtime_error("coin gone");
      return coin();
    };
    io.readTestByte = [this](uint16_t offset, int64_t mainTicks, int64_t offTicks) -> uint8_t {
      const Cell delays{static_cast<int32_t>(mainTicks), static_cast<int32_t>(offTicks)};
      if (!secondRead_) {
        // Recorded before a possible throw, so a probe that breaks off at its first read still
        // counts as begun.
        probes.push_back(delays);
        firstRead_ = {offset, delays};
        // Also set before the throw: after a break at the first read, this script would take the
        // next read for a second one. Use a fresh script for another run.
        secondRead_ = true;
        if (throwWhere == Where::FirstRead && probeNumber() == throwAtProbe) throw std::runtime_error("board gone");
        // Always wrong: only the second read may be judged.
        return static_cast<uint8_t>(~fill[offset]);
      }
      secondRead_ = false;
      // Only noted here, so that one expectation after the run covers all probes instead of one
      // message per mismatch.
      if (firstRead_ != std::make_pair(offset, delays)) readsPaired = false;
      if (throwWhere == Where::SecondRead && probeNumber() == throwAtProbe) throw std::runtime_error("board gone");
      const bool failed = fails_(delays.first, delays.second);
      // Reached only when the second read did not throw, so the tally holds completed probes while
      // the list of probes holds begun ones.
      Counts& counts = tally[delays];
      counts.first += failed ? 1 : 0;
      counts.second += 1;
      // The mask is not zero, so a failed read differs from the fill whatever byte stands there.
      return failed ? static_cast<uint8_t>(fill[offset] ^ 0x5A) : fill[offset];
    };
    io.progress = [this](int percent) {
      // Recorded before the throw below, so the call that throws is counted too.
      percents.push_back(percent);
      probesAtProgress.push_back(probeNumber());
      // Turns the percentage back into a probe number: 50 * 1024 is 51200. This holds for runs of
      // the full ProbeCount, where one percent is ProgressEvery probes.
      if (throwWhere == Where::Progress && percent * ProgressEvery == throwAtProbe) {
        throw std::runtime_error("window gone");
      }
    };
    return io;
  }

  // The number of probes begun, which is also the number of the current one, counted from 1.
  int32_t probeNumber() const { return static_cast<int32_t>(probes.size()); }

 private:
  std::function<bool(int32_t, int32_t)> fails_;
  uint16_t word_ = 0;
  uint32_t coinState_ = 1;
  // True between the two reads of a probe.
  bool secondRead_ = false;
  std::pair<uint16_t, Cell> firstRead_;
};

int32_t tenthsOf(const QString& microseconds) {
  bool ok = false;
  const double value = microseconds.toDouble(&ok);
  EXPECT_TRUE(ok) << microseconds.toStdString();
  return static_cast<int32_t>(value * 10 + (value < 0 ? -0.5 : 0.5));
}

// Reads a report back into a tally, checking its layout on the way: rows
// ascending with one heading each, each heading followed by its cells in
// ascending order.
Tally parseReport(const QStringList& lines) {
  static const QRegularExpression heading(QStringLiteral("^\tMain: ([0-9.]+)") + Mu + QStringLiteral("s$"));
  // Group 2 is "Passed", group 3 is "Failed", and groups 4 and 5 are the counts of a rate. The
  // percentage itself is matched but not captured, so a wrong rate with right counts passes here;
  // failureRateText has its own test.
  static const QRegularExpression cell(
      QStringLiteral("^([0-9.]+)") + Mu +
      QStringLiteral("s: (?:(Passed)|(Failed)|[0-9.]+% Failure \\(([0-9]+)/([0-9]+)\\))$"));
  Tally tally;
  std::optional<int32_t> row;
  std::optional<int32_t> lastOff;
  // Starts true so that the first heading is not taken for one that follows an empty row.
  bool rowHasCell = true;
  for (const QString& line : lines) {
    if (const auto m = heading.match(line); m.hasMatch()) {
      EXPECT_TRUE(rowHasCell) << "heading without cells before " << line.toStdString();
      const int32_t r = tenthsOf(m.captured(1));
      if (row) {
        EXPECT_LT(*row, r) << line.toStdString();
      }
      row = r;
      // Off delays start over in each row; without the reset, a row beginning at 0 after one
      // ending at 0.7 would be reported as out of order.
      lastOff.reset();
      rowHasCell = false;
      continue;
    }
    const auto m = cell.match(line);
    // A cell line before the first heading is as wrong as an unreadable one, since it has no main
    // delay to belong to.
    if (!m.hasMatch() || !row) {
      ADD_FAILURE() << "unexpected line: " << line.toStdString();
      continue;
    }
    const int32_t c = tenthsOf(m.captured(1));
    if (lastOff) {
      EXPECT_LT(*lastOff, c) << line.toStdString();
    }
    lastOff = c;
    rowHasCell = true;
    Counts counts;
    // The words stand for a single probe, so they are read back as 0 of 1 and 1 of 1. Pairs probed
    // more often carry their counts in the line.
    if (m.hasCaptured(2)) {
      counts = {0, 1};
    } else if (m.hasCaptured(3)) {
      counts = {1, 1};
    } else {
      counts = {m.captured(4).toInt(), m.captured(5).toInt()};
    }
    tally[{*row, c}] = counts;
  }
  EXPECT_TRUE(rowHasCell) << "the last heading has no cells";
  return tally;
}

// A completed probe adds 1 to exactly one cell, so this sum must equal the number of probes.
int64_t totalOf(const Tally& tally) {
  int64_t total = 0;
  for (const auto& [cell, counts] : tally) total += counts.second;
  return total;
}

// --- The staircase -----------------------------------------------------------

struct StepCase {
  bool failed;
  int32_t mainTenths;
  int32_t offTenths;
  bool coin;  // what the coin shows if drawn
  Delay delay;
  int32_t change;
  bool coinDrawn;
};

// The floors are 100 tenths for the main delay and 0 for the off delay, and a coin that shows true
// means the main delay. At 101 and 1 a pass may lower either, while at 101 and 0 only the main
// delay has room to fall.
TEST(DelayAnalysisStaircase, MovesExactlyOneDelayAndDrawsACoinOnlyWhereBothMayMove) {
  const StepCase cases[] = {
      // A failure raises one delay by a coin, wherever the delays are.
      {true, 500, 30, true, Delay::Main, +1, true},
      {true, 500, 30, false, Delay::Off, +1, true},
      {true, 100, 0, true, Delay::Main, +1, true},
      {true, 100, 0, false, Delay::Off, +1, true},
      // A pass with both above their floors lowers one by a coin.
      {true, 101, 1, true, Delay::Main, +1, true},
      {false, 101, 1, true, Delay::Main, -1, true},
      {false, 101, 1, false, Delay::Off, -1, true},
      // Only one may fall: it does, without a coin.
      {false, 101, 0, true, Delay::Main, -1, false},
      {false, 101, 0, false, Delay::Main, -1, false},
      {false, 100, 1, true, Delay::Off, -1, false},
      {false, 100, 1, false, Delay::Off, -1, false},
      {false, 5, 7, true, Delay::Off, -1, false},
      // Neither may fall: a pass raises one by a coin.
      {false, 100, 0, true, Delay::Main, +1, true},
      {false, 100, 0, false, Delay::Off, +1, true},
      {false, 0, 0, true, Delay::Main, +1, true},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.failed ? "failed" : "passed") << " at main " << c.mainTenths << ", off "
                                    << c.offTenths << ", coin " << c.coin);
    int draws = 0;
    // Counting the draws also catches a coin that is drawn and then ignored, which the step alone
    // would not reveal.
    const StaircaseStep step = nextStep(c.failed, c.mainTenths, c.offTenths, [&] {
      ++draws;
      return c.coin;
    });
    EXPECT_EQ(step.delay, c.delay);
    EXPECT_EQ(step.change, c.change);
    EXPECT_EQ(step.coinDrawn, c.coinDrawn);
    EXPECT_EQ(draws, c.coinDrawn ? 1 : 0);

    // applyStep changes its arguments in place, so it gets copies. The expectations below also
    // prove that the other delay stays put.
    int32_t mainTenths = c.mainTenths;
    int32_t offTenths = c.offTenths;
    applyStep(step, mainTenths, offTenths);
    EXPECT_EQ(mainTenths, c.mainTenths + (c.delay == Delay::Main ? c.change : 0));
    EXPECT_EQ(offTenths, c.offTenths + (c.delay == Delay::Off ? c.change : 0));
  }
}

// --- The tally ---------------------------------------------------------------

TEST(DelayAnalysisTallyTable, GrowsByItsMarginsNeverShrinksAndKeepsItsCounts) {
  // The table grows to the visited index plus a margin. A first visit to 5, 10 gives 5 + 16 = 21
  // rows and 10 + 4 = 14 cells. Both are sizes, so index 13 still fits in 14 cells while index 14
  // makes the row grow to 18.
  struct Visit {
    int32_t mainTenths;
    int32_t offTenths;
    bool failed;
    int32_t rowCount;   // after the visit
    int32_t rowLength;  // of the visited row, after the visit
  };
  const Visit visits[] = {
      {5, 10, true, 21, 14},   // first row: count main + 16, length off + 4
      {3, 2, false, 21, 6},    // a row that exists but was never used
      {5, 1, true, 21, 14},    // below the first visited cell: the cell exists, nothing grows
      {5, 13, false, 21, 14},  // the last cell of the row
      {5, 14, false, 21, 18},  // just past it
      {20, 0, true, 21, 4},    // the last row
      {21, 0, false, 37, 4},   // just past it
      {0, 0, true, 37, 4},     // far below every stored row
      {5, 10, true, 37, 18},   // again, after all the growth
  };
  TallyTable table;
  std::map<Cell, Counts> expected;
  std::map<int32_t, int32_t> lengths;
  for (const Visit& v : visits) {
    SCOPED_TRACE(testing::Message() << "visit " << v.mainTenths << ", " << v.offTenths);
    table.record(v.mainTenths, v.offTenths, v.failed);
    EXPECT_EQ(table.rowCount(), v.rowCount);
    EXPECT_EQ(table.rowLength(v.mainTenths), v.rowLength);
    lengths[v.mainTenths] = v.rowLength;
    // Looks at all rows visited so far after each step, so growth that shortens or loses another
    // row shows up at the visit that caused it.
    for (const auto& [row, length] : lengths) EXPECT_EQ(table.rowLength(row), length) << "row " << row;
    Counts& counts = expected[{v.mainTenths, v.offTenths}];
    counts.first += v.failed ? 1 : 0;
    counts.second += 1;
  }
  // Row 4 lies between two used rows and within the row count, yet has no cells of its own.
  EXPECT_EQ(table.rowLength(4), 0) << "a row that never held a cell";

  std::map<Cell, Counts> seen;
  std::vector<Cell> order;
  table.forEachVisited([&](int32_t r, int32_t c, const TallyCell& cell) {
    seen[{r, c}] = {cell.Fails, cell.Total};
    order.push_back({r, c});
  });
  // Equality also proves that cells which exist only through growth, such as 5, 11, are not handed
  // out.
  EXPECT_EQ(seen, expected);
  // Pairs compare by main delay first and then by off delay, which is the order the report needs
  // to give each row a single heading.
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  for (const auto& [cell, counts] : expected) {
    EXPECT_EQ(table.at(cell.first, cell.second).Fails, counts.first);
    EXPECT_EQ(table.at(cell.first, cell.second).Total, counts.second);
  }
  EXPECT_EQ(table.at(5, 12).Total, 0);
  // Far outside the 37 stored rows: reading there yields zero counts.
  EXPECT_EQ(table.at(500, 500).Total, 0);
}

TEST(DelayAnalysisTallyTable, NewCellsStartAtZero) {
  TallyTable table;
  table.record(7, 9, true);
  table.record(7, 2, true);  // grows the stored part of the row downward
  // Lies between the two recorded cells, in the part that the second record had to add below the
  // first. Both neighbours count one failure, so leftover or shifted contents would show here.
  const TallyCell fresh = table.cell(7, 5);
  EXPECT_EQ(fresh.Fails, 0);
  EXPECT_EQ(fresh.Total, 0);
  // Row 8 has never been recorded, so this cell is created by the call itself.
  EXPECT_EQ(table.cell(8, 0).Total, 0);
}

// --- Texts -------------------------------------------------------------------

TEST(DelayAnalysisTexts, FailureRateRoundsToHundredthsHalvesToEven) {
  // A thirty-second is exact in binary, so 3.125 is a true tie and the rounding rule decides it,
  // not a representation error. A total of 1 gives a word instead of a rate. One failure in 102400
  // rounds to 0%, and only the counts still show it.
  const struct {
    int32_t fails;
    int32_t total;
    const char* text;
  } cases[] = {
      {1, 32, "3.12% Failure (1/32)"},  // 3.125: the half goes down to even
      {3, 32, "9.38% Failure (3/32)"},  // 9.375: up to even
      {1, 3, "33.33% Failure (1/3)"},
      {2, 3, "66.67% Failure (2/3)"},
      {5, 8, "62.5% Failure (5/8)"},
      {0, 7, "0% Failure (0/7)"},
      {7, 7, "100% Failure (7/7)"},
      {1, 102400, "0% Failure (1/102400)"},
      {0, 1, "Passed"},
      {1, 1, "Failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failureRateText(c.fails, c.total), QString::fromUtf8(c.text)) << c.fails << "/" << c.total;
  }
}

TEST(DelayAnalysisTexts, ReportListsVisitedCellsByRowWithOneHeadingEach) {
  // The visits are recorded out of order, row 122 before 121 and off delay 5 before 3, so the
  // sorted output cannot come from the order of recording.
  TallyTable table;
  table.record(122, 5, true);
  table.record(121, 7, false);
  table.record(121, 7, true);
  table.record(122, 3, false);
  for (int i = 0; i < 3; ++i) table.record(121, 0, false);
  table.cell(200, 40);  // grown but never visited: no heading, no line
  table.record(1000, 1005, true);

  // Whole values are shown without a decimal: 1000 tenths read as 100, and 7 tenths as 0.7.
  const QStringList expected{
      "\tMain: 12.1" + Mu + "s", "0" + Mu + "s: 0% Failure (0/3)", "0.7" + Mu + "s: 50% Failure (1/2)",
      "\tMain: 12.2" + Mu + "s", "0.3" + Mu + "s: Passed",         "0.5" + Mu + "s: Failed",
      "\tMain: 100" + Mu + "s",  "100.5" + Mu + "s: Failed",
  };
  EXPECT_EQ(reportLines(table), expected);
  EXPECT_TRUE(reportLines(TallyTable()).isEmpty());
}

TEST(DelayAnalysisTexts, ProgressLine) {
  // The text ends in the single ellipsis character, not in three dots.
  EXPECT_EQ(progressText(37), QStringLiteral("Analyzing(37%)\u2026"));
  EXPECT_EQ(progressText(100), QStringLiteral("Analyzing(100%)\u2026"));
}

// --- Start -------------------------------------------------------------------

TEST(DelayAnalysisStart, RoundsStartDelaysToTenthsHalvesToEven) {
  // The limits apply to the rounded value. 12.25 is 122.5 tenths and goes to 122, 12.75 is 127.5
  // and goes to 128. 100000.05 is 1000000.5 tenths and drops back to the limit, so it is accepted.
  const struct {
    const char* text;
    int32_t tenths;
  } cases[] = {
      {"12.25", 122},
      {"12.75", 128},
      {"12.26", 123},
      {" 7 ", 70},
      {"-0.05", 0},                   // rounds to zero: not negative
      {"100000.05", MaxStartTenths},  // rounds to the limit
      {"0", 0},
  };
  const auto fill = makeFill();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each text is tried as either delay, with a fixed 1 as the other. The checks for 10 tenths
    // would catch swapped arguments.
    const DelayAnalysis main(c.text, "1", TenthTicks, fill);
    EXPECT_EQ(main.mainTenths(), c.tenths);
    EXPECT_EQ(main.offTenths(), 10);
    const DelayAnalysis off("1", c.text, TenthTicks, fill);
    EXPECT_EQ(off.offTenths(), c.tenths);
  }
}

TEST(DelayAnalysisStart, ReadsAndShowsDelaysWithTheLocaleDecimalSeparator) {
  // The default locale belongs to the whole process, so it must be set before the delays are read
  // and put back afterwards, because the other tests write and expect decimal points.
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  const DelayAnalysis analysis("12,25", "0,5", TenthTicks, makeFill());
  EXPECT_EQ(analysis.mainTenths(), 122);
  EXPECT_EQ(analysis.offTenths(), 5);
  // The text comes from the rounded 122 tenths, not from the "12,25" that was passed in.
  EXPECT_EQ(analysis.mainDelayText(), "12,2");
  EXPECT_EQ(analysis.offDelayText(), "0,5");
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

TEST(DelayAnalysisStart, RefusesBadStartsNamingTheDelay) {
  // The messages quote the text as given. -0.06 is -0.6 tenths and rounds to -1, just past the
  // -0.05 that still counts as zero; 100000.06 rounds to one tenth above the limit. Values such as
  // 1e30 do not fit in 32 bits, so the range must be checked before the conversion.
  const struct {
    const char* mainText;
    const char* offText;
    QString message;
  } cases[] = {
      {"-0.06", "1", "The main delay must not be negative: -0.06 " + Mu + "s"},
      {"1", "-3", "The off delay must not be negative: -3 " + Mu + "s"},
      {"-1e300", "1", "The main delay must not be negative: -1e300 " + Mu + "s"},
      {"100000.06", "0", "The main delay must be at most 100000 " + Mu + "s: 100000.06 " + Mu + "s"},
      {"0", "1e30", "The off delay must be at most 100000 " + Mu + "s: 1e30 " + Mu + "s"},
      // A text that is no number is reported first, whichever delay it is.
      {"-5", "x", "'x' is not a valid floating point value"},
      {"abc", "1e30", "'abc' is not a valid floating point value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mainText << " / " << c.offText);
    try {
      // The constructor must throw by itself, with no run needed. The line after it is reached
      // only if a bad start was accepted.
      DelayAnalysis(c.mainText, c.offText, TenthTicks, makeFill());
      ADD_FAILURE() << "accepted";
    } catch (const platform::UserError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(DelayAnalysisStart, RefusesAFillOfAnotherLength) {
  // Nothing at all, one byte short and one byte over. Offsets are 16 bits wide and reach 65535, so
  // a shorter fill could be read past its end.
  for (const std::size_t size : {std::size_t{0}, std::size_t{65535}, std::size_t{65537}}) {
    try {
      DelayAnalysis("12", "1", TenthTicks, makeFill(size));
      ADD_FAILURE() << "accepted a fill of " << size << " bytes";
    } catch (const platform::UserError& e) {
      EXPECT_EQ(e.message(), "The fill pattern must hold exactly 65536 bytes, not " +
                                 QString::number(static_cast<qulonglong>(size)));
    }
  }
}

// --- Runs --------------------------------------------------------------------

// Fails while the two delays together are below 15 µs: a staircase that
// settles along that edge.
bool belowEdge(int32_t mainTenths, int32_t offTenths) { return mainTenths + offTenths < 150; }

TEST(DelayAnalysisRun, ProbesReportsAndCallsProgressEvery1024Probes) {
  ScriptedProbe probe(belowEdge);
  DelayAnalysis analysis("20", "5", TenthTicks, probe.fill);
  const QStringList report = analysis.run(probe.io());

  // Stops the test on a mismatch, as the checks below use the list's first and last elements.
  ASSERT_EQ(probe.probeNumber(), ProbeCount);
  EXPECT_TRUE(probe.readsPaired);
  // The first probe uses the start delays themselves; the first step comes after it.
  EXPECT_EQ(probe.probes.front(), Cell(200, 50));

  std::vector<int> percents;
  std::vector<int32_t> probesAt;
  for (int k = 1; k <= 100; ++k) {
    percents.push_back(k);
    probesAt.push_back(k * 1024);
  }
  EXPECT_EQ(probe.percents, percents);
  EXPECT_EQ(probe.probesAtProgress, probesAt);

  // Each step moves exactly one delay by one tenth.
  for (std::size_t i = 1; i < probe.probes.size(); ++i) {
    const int32_t mainMove = probe.probes[i].first - probe.probes[i - 1].first;
    const int32_t offMove = probe.probes[i].second - probe.probes[i - 1].second;
    // An assertion, so a broken staircase stops at the first bad step instead of reporting up to a
    // hundred thousand of them.
    ASSERT_EQ(std::abs(mainMove) + std::abs(offMove), 1) << "after probe " << i;
  }
  EXPECT_EQ(Cell(analysis.mainTenths(), analysis.offTenths()), probe.probes.back()) << "the last step is dropped";

  const Tally reported = parseReport(report);
  // Holds two separate paths against each other: the counts read back from the printed lines and
  // those kept by the script at the second reads.
  EXPECT_EQ(reported, probe.tally);
  EXPECT_EQ(totalOf(reported), ProbeCount);
  EXPECT_GT(reported.size(), 10u) << "the staircase should wander";
}

// Quick runs of other lengths: the tally holds exactly that many probes, and
// progress reports each whole percent once, when it is first reached.
TEST(DelayAnalysisRun, OtherProbeCountsProbeThatOftenAndKeepTheirPercentRight) {
  // The percentage is rounded down: after one of three probes it is 33, after two it is 66. A
  // single probe goes straight to 100.
  const struct {
    int32_t probes;
    std::vector<int> percents;
    std::vector<int32_t> probesAt;
  } cases[] = {
      {1, {100}, {1}},
      {3, {33, 66, 100}, {1, 2, 3}},
      {200, {}, {}},  // filled in below: every percent after every second probe
  };
  // A copy, because the table is const and the row for 200 probes gets its expected lists here: 50
  // percent, for example, is due after probe 100.
  for (auto c : cases) {
    SCOPED_TRACE(c.probes);
    if (c.probes == 200) {
      for (int k = 1; k <= 100; ++k) {
        c.percents.push_back(k);
        c.probesAt.push_back(2 * k);
      }
    }
    ScriptedProbe probe(belowEdge);
    DelayAnalysis analysis("20", "5", TenthTicks, probe.fill, c.probes);
    EXPECT_EQ(analysis.probeCount(), c.probes);
    const QStringList report = analysis.run(probe.io());
    EXPECT_EQ(probe.probeNumber(), c.probes);
    EXPECT_EQ(probe.percents, c.percents);
    EXPECT_EQ(probe.probesAtProgress, c.probesAt);
    EXPECT_EQ(totalOf(parseReport(report)), c.probes);
    EXPECT_EQ(Cell(analysis.mainTenths(), analysis.offTenths()), probe.probes.back());
  }
}

TEST(DelayAnalysisRun, ProbeCountBelowOneIsRefused) {
  const std::vector<uint8_t> fill = makeFill();
  for (const int32_t probes : {0, -1}) {
    // The start delays and the fill are valid here, so only the probe count can be the reason for
    // the refusal.
    EXPECT_THROW(DelayAnalysis("20", "5", TenthTicks, fill, probes), platform::UserError);
  }
}

TEST(DelayAnalysisRun, ReadsTwiceAtTheDelaysInTicksAndJudgesTheSecondRead) {
  // At this rate a tenth of a microsecond is about 0.36 ticks, so delays handed over in tenths
  // without conversion would not match the expected ticks.
  constexpr int64_t ticksPerSecond = 3'579'545;
  std::vector<std::pair<int64_t, int64_t>> ticks;
  const auto fill = makeFill();
  int reads = 0;
  AnalysisIo io;
  io.randomWord = [] { return uint16_t{4660}; };
  io.randomBit = [] { return true; };
  io.readTestByte = [&](uint16_t offset, int64_t mainTicks, int64_t offTicks) -> uint8_t {
    // Four reads are the first two probes, enough to see the start delays and one step.
    if (ticks.size() < 4) ticks.push_back({mainTicks, offTicks});
    // The first read of every probe is wrong, the second right.
    return (++reads % 2 == 1) ? static_cast<uint8_t>(~fill[offset]) : fill[offset];
  };
  io.progress = [](int) {};

  DelayAnalysis analysis("12.25", "3.3", ticksPerSecond, fill);
  const QStringList report = analysis.run(io);
  EXPECT_EQ(reads, 2 * ProbeCount);
  const std::pair<int64_t, int64_t> first{board::ticksFromTenths(122, ticksPerSecond),
                                          board::ticksFromTenths(33, ticksPerSecond)};
  // The first probe passes with both delays above their floors and the coin shows main, so the
  // second runs at 121 and 33 tenths.
  const std::pair<int64_t, int64_t> second{board::ticksFromTenths(121, ticksPerSecond),
                                           board::ticksFromTenths(33, ticksPerSecond)};
  EXPECT_EQ(ticks, (std::vector<std::pair<int64_t, int64_t>>{first, first, second, second}));
  for (const QString& line : report) {
    // The space before "0% Failure" matters: without it, lines with 10% or 100% would match as
    // well.
    EXPECT_TRUE(line.startsWith('\t') || line.endsWith(": Passed") || line.contains(" 0% Failure"))
        << line.toStdString();
  }
}

TEST(DelayAnalysisRun, CreepsUpwardFromTheLimitWhenEveryProbeFails) {
  ScriptedProbe probe([](int32_t, int32_t) { return true; });
  // Alternates the coin, starting with main, so the final delays can be worked out exactly.
  bool next = true;
  probe.coin = [&] {
    const bool shown = next;
    next = !next;
    return shown;
  };
  DelayAnalysis analysis("100000", "100000", TenthTicks, probe.fill);
  const QStringList report = analysis.run(probe.io());

  // 102,399 steps taken, main first; the coin of the dropped last step is
  // drawn all the same.
  EXPECT_EQ(probe.coinDraws, ProbeCount);
  // The limit holds for the start only; the staircase may climb past it. 1000000 + 51200 tenths is
  // shown as 105120.
  EXPECT_EQ(analysis.mainTenths(), MaxStartTenths + 51'200);
  EXPECT_EQ(analysis.offTenths(), MaxStartTenths + 51'199);
  EXPECT_EQ(analysis.mainDelayText(), "105120");
  EXPECT_EQ(analysis.offDelayText(), "105119.9");

  const Tally reported = parseReport(report);
  EXPECT_EQ(reported, probe.tally);
  // With only failures the delays never fall, so no pair can come up twice.
  EXPECT_EQ(reported.size(), static_cast<std::size_t>(ProbeCount)) << "every probe at a new pair";
  // The main delay takes the values from 1000000 to 1051200 tenths, both included, which makes
  // 51201 headings.
  EXPECT_EQ(report.size(), ProbeCount + 51'201) << "a heading per main delay";
}

TEST(DelayAnalysisRun, PassingAtTheFloorRaisesOneDelay) {
  for (const bool coin : {true, false}) {
    SCOPED_TRACE(coin ? "coin shows main" : "coin shows off");
    ScriptedProbe probe([](int32_t, int32_t) { return false; });
    probe.coin = [coin] { return coin; };
    DelayAnalysis analysis("10.0", "0", TenthTicks, probe.fill);
    const QStringList report = analysis.run(probe.io());

    // Up by the coin, then down again without one.
    const Cell raised = coin ? Cell(101, 0) : Cell(100, 1);
    EXPECT_EQ(std::vector<Cell>(probe.probes.begin(), probe.probes.begin() + 4),
              (std::vector<Cell>{{100, 0}, raised, {100, 0}, raised}));
    // The coin is drawn at odd probes, where both delays stand on their floors. At even probes
    // only the raised delay can fall, so no coin is needed. The last probe is even, which is why
    // the run ends on the raised pair.
    EXPECT_EQ(probe.coinDraws, ProbeCount / 2);
    EXPECT_EQ(Cell(analysis.mainTenths(), analysis.offTenths()), raised);

    // The two pairs share the 102400 probes equally. A raised main delay gives a second heading, a
    // raised off delay a second cell under the same one.
    const QStringList expected = coin ? QStringList{"\tMain: 10" + Mu + "s", "0" + Mu + "s: 0% Failure (0/51200)",
                                                    "\tMain: 10.1" + Mu + "s", "0" + Mu + "s: 0% Failure (0/51200)"}
                                      : QStringList{"\tMain: 10" + Mu + "s", "0" + Mu + "s: 0% Failure (0/51200)",
                                                    "0.1" + Mu + "s: 0% Failure (0/51200)"};
    EXPECT_EQ(report, expected);
  }
}

// The main delay starts at 50 tenths, under its floor of 100. A pass cannot lower it there, but it
// can still be raised once the off delay has reached 0.
TEST(DelayAnalysisRun, MainDelayBelowTheFloorNeverFalls) {
  ScriptedProbe probe([](int32_t, int32_t) { return false; });
  DelayAnalysis analysis("5", "3", TenthTicks, probe.fill);
  analysis.run(probe.io());

  int32_t lowestMain = probe.probes.front().first;
  int32_t lowestOff = probe.probes.front().second;
  for (const Cell& delays : probe.probes) {
    lowestMain = std::min(lowestMain, delays.first);
    lowestOff = std::min(lowestOff, delays.second);
  }
  EXPECT_EQ(lowestMain, 50);
  EXPECT_EQ(lowestOff, 0);
  // The off delay starts at 30 tenths and loses one after each probe, so the probe with index 30
  // is the first at 0.
  EXPECT_EQ(probe.probes[30], Cell(50, 0)) << "the off delay falls first";
}

// The delays stay at those of the probe that broke off, whichever callback threw: neither an error
// in progress nor one in the coin may leave a step half taken.
TEST(DelayAnalysisRun, AnErrorAbandonsTheRunWithTheDelaysOfTheProbeBegun) {
  using Where = ScriptedProbe::Where;
  const auto alwaysFails = [](int32_t, int32_t) { return true; };
  const struct {
    Where where;
    int32_t probe;
    // Includes the call that throws. Probe 3000 lies past 2 * 1024 but short of 3 * 1024, so two
    // calls came before it. In the coin case all 100 calls have been made before the last coin is
    // drawn.
    std::size_t progressCalls;
    std::function<bool(int32_t, int32_t)> fails;
  } cases[] = {
      {Where::FirstRead, 1, 0, belowEdge},
      {Where::SecondRead, 3000, 2, belowEdge},
      {Where::Progress, 51'200, 50, belowEdge},
      // The dropped step's coin (a failure always draws one): still an error.
      {Where::Coin, ProbeCount, 100, alwaysFails},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "probe " << c.probe);
    ScriptedProbe probe(c.fails);
    probe.throwWhere = c.where;
    probe.throwAtProbe = c.probe;
    DelayAnalysis analysis("20", "5", TenthTicks, probe.fill);
    EXPECT_THROW(analysis.run(probe.io()), std::runtime_error);
    ASSERT_EQ(probe.probeNumber(), c.probe);
    EXPECT_EQ(Cell(analysis.mainTenths(), analysis.offTenths()), probe.probes.back());
    EXPECT_EQ(probe.percents.size(), c.progressCalls);
  }

  // A later run starts over from the start delays.
  ScriptedProbe probe(belowEdge);
  DelayAnalysis analysis("20", "5", TenthTicks, probe.fill);
  probe.throwWhere = Where::SecondRead;
  probe.throwAtProbe = 500;
  EXPECT_THROW(analysis.run(probe.io()), std::runtime_error);
  // A fresh script, so that its first probe and its counts belong to the second run alone.
  ScriptedProbe again(belowEdge);
  const Tally reported = parseReport(analysis.run(again.io()));
  EXPECT_EQ(again.probes.front(), Cell(200, 50));
  EXPECT_EQ(totalOf(reported), ProbeCount);
}

// At TenthTicks a microsecond is 10 ticks: a wait 10 ticks late is within
// the limit, 11 ticks late is stretched.
TEST(DelayAnalysisRun, CountsAProbeStretchedWhenAWaitOfEitherReadEndedOverAMicrosecondLate) {
  const auto fill = makeFill();
  // First reads are 11 ticks late at multiples of 7 and 10 late at the probe after each of them;
  // second reads are 12 late at multiples of 5. The 10 sits exactly on the limit and must not be
  // counted.
  const auto lateness = [](int32_t probe, bool secondRead) -> int64_t {
    if (secondRead) return probe % 5 == 0 ? 12 : 0;
    return probe % 7 == 0 ? 11 : probe % 7 == 1 ? 10 : 0;
  };
  std::map<Cell, TallyCell> expected;
  int32_t probe = 0;
  bool second = false;
  uint16_t word = 0;
  AnalysisIo io;
  io.randomWord = [&] { return word = static_cast<uint16_t>(word * 40503u + 1u); };
  io.randomBit = [&] { return (probe & 1) != 0; };
  io.readTestByte = [&](uint16_t offset, int64_t mainTicks, int64_t offTicks) -> board::TestRead {
    // Advances at the first read only, so both reads of a probe see the same number, starting at
    // 1.
    if (!second) ++probe;
    const int64_t late = lateness(probe, second);
    const bool failed = belowEdge(static_cast<int32_t>(mainTicks), static_cast<int32_t>(offTicks));
    if (second) {
      TallyCell& cell = expected[{static_cast<int32_t>(mainTicks), static_cast<int32_t>(offTicks)}];
      cell.Fails += failed ? 1 : 0;
      cell.Total += 1;
      // Adds at most 1 per probe: at probe 35 both reads are late, yet it is one stretched probe.
      cell.Stretched += (lateness(probe, false) > 10 || late > 10) ? 1 : 0;
    }
    second = !second;
    return {failed ? static_cast<uint8_t>(~fill[offset]) : fill[offset], late};
  };
  io.progress = [](int) {};

  DelayAnalysis analysis("20", "5", TenthTicks, fill);
  const QStringList report = analysis.run(io);

  std::map<Cell, TallyCell> kept;
  // Multiples of 7 and of 5 are added and those of 35, counted twice, taken off again: 14628 +
  // 20480 - 2925 = 32183.
  int64_t stretched = 0;
  analysis.tally().forEachVisited([&](int32_t m, int32_t o, const TallyCell& cell) {
    kept[{m, o}] = cell;
    stretched += cell.Stretched;
  });
  // The loop below visits only expected cells, so a surplus cell in the table would go unnoticed
  // without this check.
  ASSERT_EQ(kept.size(), expected.size());
  for (const auto& [cell, counts] : expected) {
    SCOPED_TRACE(testing::Message() << "cell " << cell.first << ", " << cell.second);
    EXPECT_EQ(kept[cell].Fails, counts.Fails);
    EXPECT_EQ(kept[cell].Total, counts.Total);
    EXPECT_EQ(kept[cell].Stretched, counts.Stretched);
  }
  // Probes 7, 14, … (first read) and 5, 10, … (second read); 35, 70, … once.
  EXPECT_EQ(stretched, ProbeCount / 7 + ProbeCount / 5 - ProbeCount / 35);
  // The report knows nothing of it: the same lines as from the counts alone.
  TallyTable counts;
  for (const auto& [cell, c] : expected) {
    // Replays each cell with its failures first. The order is of no matter, because the report
    // depends on the counts alone.
    for (int32_t i = 0; i < c.Total; ++i) counts.record(cell.first, cell.second, i < c.Fails);
  }
  EXPECT_EQ(report, reportLines(counts));
}

TEST(DelayAnalysisRun, KeepsTheTallyOfTheLastCompletedRunOnly) {
  ScriptedProbe probe(belowEdge);
  DelayAnalysis analysis("20", "5", TenthTicks, probe.fill);
  int64_t visited = 0;
  // The same counter is used again at the end, so it must stay at 0 through both visits.
  analysis.tally().forEachVisited([&](int32_t, int32_t, const TallyCell&) { ++visited; });
  EXPECT_EQ(visited, 0) << "nothing before a run";

  const QStringList report = analysis.run(probe.io());
  EXPECT_EQ(reportLines(analysis.tally()), report);
  // The run has moved the current delays, but the start delays remain as they were given.
  EXPECT_EQ(analysis.startMainTenths(), 200);
  EXPECT_EQ(analysis.startOffTenths(), 50);

  ScriptedProbe failing(belowEdge);
  failing.throwWhere = ScriptedProbe::Where::SecondRead;
  failing.throwAtProbe = 700;
  // This run breaks off after 699 completed probes. Neither their counts nor those of the full run
  // before may be left in the table.
  EXPECT_THROW(analysis.run(failing.io()), std::runtime_error);
  analysis.tally().forEachVisited([&](int32_t, int32_t, const TallyCell&) { ++visited; });
  EXPECT_EQ(visited, 0) << "an abandoned run leaves no tally, and the one before is gone";
}

}  // namespace
