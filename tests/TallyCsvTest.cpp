// The tally as CSV: read back with a parser of its own, it gives the tally.
#include <gtest/gtest.h>

#include <QByteArrayList>
#include <QLocale>
#include <map>
#include <tuple>
#include <vector>

#include "analysis/DelayAnalysis.h"
#include "analysis/TallyCsv.h"

namespace {

using Cell = std::pair<int32_t, int32_t>;
using Counts = std::tuple<int32_t, int32_t, int32_t>;  // fails, total, stretched

// The German default locale is set only around the tallyCsv call. A number formatted through it
// would carry a decimal comma, and its line would then split into more than six fields.
TEST(TallyCsv, RoundTripsTheTallyInOrderWithDotsWhateverTheLocale) {
  // Far-apart rows and cells, a cell visited once, rates that round.
  const std::map<Cell, Counts> cells = {
      {{0, 0}, {0, 1, 0}},     {{0, 7}, {1, 32, 3}},   {{105, 3}, {3, 32, 0}},         {{105, 40}, {1, 3, 1}},
      {{128, 160}, {2, 3, 2}}, {{1280, 5}, {1, 1, 1}}, {{1000000, 999999}, {7, 7, 0}},
  };
  analysis::TallyTable table;
  // Recorded in an order of their own: the CSV sorts by row, then cell.
  for (auto it = cells.rbegin(); it != cells.rend(); ++it) {
    const auto [fails, total, stretched] = it->second;
    // The flags overlap from the first visit on: {1, 32, 3} records one probe both failed and
    // stretched, two only stretched and 29 that are neither.
    for (int32_t i = 0; i < total; ++i) table.record(it->first.first, it->first.second, i < fails, i < stretched);
  }
  // A cell with a total of 0 must give no line, or the line count below would be one too high.
  table.cell(50, 50);  // grown but never visited

  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  const QByteArray csv = analysis::tallyCsv(table);
  QLocale::setDefault(QLocale::c());
  ASSERT_TRUE(csv.endsWith('\n'));
  QByteArrayList lines = csv.split('\n');
  // The text ends in a newline, so split leaves one empty piece at the end.
  lines.removeLast();
  ASSERT_EQ(lines.size(), static_cast<qsizetype>(cells.size() + 1));
  EXPECT_EQ(lines[0], "main_us,off_us,fails,total,failure_percent,stretched");

  std::map<Cell, Counts> read;
  std::vector<Cell> order;
  std::map<Cell, QByteArray> percents;
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QByteArrayList fields = lines[i].split(',');
    ASSERT_EQ(fields.size(), 6) << lines[i].toStdString();
    bool ok[6] = {};
    const double main = fields[0].toDouble(&ok[0]);
    const double off = fields[1].toDouble(&ok[1]);
    // Tenths such as 99999.9 are not exact in binary, so the product is rounded, not cut.
    const Cell cell{static_cast<int32_t>(std::lround(main * 10)), static_cast<int32_t>(std::lround(off * 10))};
    read[cell] = {fields[2].toInt(&ok[2]), fields[3].toInt(&ok[3]), fields[5].toInt(&ok[5])};
    fields[4].toDouble(&ok[4]);
    for (const bool b : ok) ASSERT_TRUE(b) << lines[i].toStdString();
    order.push_back(cell);
    percents[cell] = fields[4];
  }
  EXPECT_EQ(read, cells);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ(lines[1], "0,0,0,1,0,0");
  // 1/32 is exactly 3.125 percent and gives 3.12, while 3/32, 9.375, gives 9.38 below: ties go to
  // the even digit.
  EXPECT_EQ(lines[2], "0,0.7,1,32,3.12,3");
  EXPECT_EQ(percents.at(Cell(105, 3)), "9.38");
  EXPECT_EQ(percents.at(Cell(105, 40)), "33.33");
  EXPECT_EQ(percents.at(Cell(128, 160)), "66.67");
  EXPECT_EQ(lines.last(), "100000,99999.9,7,7,100,0");
}

TEST(TallyCsv, AnEmptyTallyIsTheHeaderAlone) {
  EXPECT_EQ(analysis::tallyCsv(analysis::TallyTable()), "main_us,off_us,fails,total,failure_percent,stretched\n");
}

}  // namespace
