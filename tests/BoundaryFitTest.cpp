// The logistic fit of failure rate against main delay: its figures against
// an independent fit, the data it refuses to fit, and its texts.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <cmath>
#include <vector>

#include "analysis/BoundaryFit.h"
#include "analysis/DelayAnalysis.h"

namespace {

using analysis::BinomialCount;
using analysis::BoundaryFit;

// Expected figures computed independently with python3-statsmodels 0.13.5:
// GLM(Binomial) on [fails, passes] against a constant and the main delay,
// the 50 % point -b0/b1 with its delta-method interval from cov_params()
// and norm.ppf(0.975), and (log(0.001/0.999) - b0)/b1.
struct Expected {
  // One data set with the figures the fit must reproduce. Each count gives a main delay in µs, the
  // failures and the probes, so {10.5, 18, 20} is 18 failures in 20 probes at 10.5 µs.
  const char* what;
  std::vector<BinomialCount> counts;
  double intercept, slope, fifty, low, high, margin;
};

TEST(BoundaryFit, AgreesWithAnIndependentMaximumLikelihoodFit) {
  // The second set lists its delays out of order and has two cells at 12.0 µs, so the result may
  // depend neither on sorted input nor on one cell per delay.
  const Expected cases[] = {
      {"an even staircase",
       {{10.5, 18, 20}, {10.7, 14, 20}, {10.9, 11, 20}, {11.1, 6, 20}, {11.3, 3, 20}, {11.5, 1, 20}, {11.7, 0, 10}},
       53.5104973822761,
       -4.90026616694325,
       10.919916502342884,
       10.826275969546975,
       11.013557035138794,
       12.329381732056506},
      {"uneven cells, two at one main delay",
       {{12.0, 5, 9}, {12.0, 3, 7}, {12.4, 2, 11}, {12.8, 1, 13}, {11.6, 8, 10}, {13.2, 0, 6}, {11.2, 4, 4}},
       43.684341916566424,
       -3.637591657538942,
       12.009138471062364,
       11.818038232515931,
       12.200238709608797,
       13.907854827620486},
  };
  for (const Expected& c : cases) {
    SCOPED_TRACE(c.what);
    const BoundaryFit fit = analysis::fitLogistic(c.counts);
    ASSERT_TRUE(fit.fitted());
    // The intercept is the log-odds extrapolated to a main delay of 0 µs, so with data near 11 µs
    // a slope error shows up in it about eleven times as large; hence the tolerance is ten times
    // the slope's.
    EXPECT_NEAR(fit.intercept, c.intercept, 1e-6);
    EXPECT_NEAR(fit.slope, c.slope, 1e-7);
    // The 50 % point is where the log-odds are zero: 53.5105 / 4.9003 = 10.920 µs for the first
    // set.
    EXPECT_NEAR(fit.fiftyUs, c.fifty, 1e-8);
    EXPECT_NEAR(fit.fiftyLowUs, c.low, 1e-8);
    EXPECT_NEAR(fit.fiftyHighUs, c.high, 1e-8);
    // At a failure rate of 0.1 % the log-odds are about -6.907, which gives (-6.907 - 53.510) /
    // -4.900 = 12.329 µs for the first set.
    EXPECT_NEAR(fit.marginUs, c.margin, 1e-8);
  }
}

// When fails and passes separate by delay, or overlap at a single delay only, the likelihood keeps
// growing as the slope steepens, so no finite maximum exists. With one main delay the slope is
// undetermined. Such data must end in a status, not in figures from a fit that never settles.
TEST(BoundaryFit, GivesNoCurveWhereTheDataCannotFixOne) {
  using Status = BoundaryFit::Status;
  const struct {
    const char* what;
    std::vector<BinomialCount> counts;
    // Direction matters even for separated data: failures only at the longer delay give
    // NoFallingBoundary, while failures only at the shorter ones give NotEnoughData.
    Status status;
  } cases[] = {
      {"nothing", {}, Status::NotEnoughData},
      {"too few probes", {{10.5, 10, 20}, {11.5, 9, 29}}, Status::NotEnoughData},
      {"every probe passed", {{10.5, 0, 40}, {11.5, 0, 40}}, Status::NotEnoughData},
      {"every probe failed", {{10.5, 40, 40}, {11.5, 40, 40}}, Status::NotEnoughData},
      {"four fails only", {{10.5, 4, 40}, {11.5, 0, 40}}, Status::NotEnoughData},
      {"fails and passes apart", {{10.5, 30, 30}, {10.6, 30, 30}, {10.7, 0, 30}}, Status::NotEnoughData},
      {"fails and passes meet at one delay", {{10.5, 30, 30}, {10.6, 10, 30}, {10.7, 0, 30}}, Status::NotEnoughData},
      {"failing more at longer delays", {{10.5, 5, 30}, {10.6, 15, 30}, {10.7, 25, 30}}, Status::NoFallingBoundary},
      {"failing only at longer delays", {{10.5, 0, 30}, {10.7, 30, 30}}, Status::NoFallingBoundary},
      {"cells never visited are no data", {{10.5, 0, 0}, {10.6, 0, 0}}, Status::NotEnoughData},
      {"both outcomes at one main delay only", {{10.5, 10, 30}, {10.5, 20, 30}}, Status::NotEnoughData},
      {"one cell with both outcomes", {{10.5, 25, 60}}, Status::NotEnoughData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const BoundaryFit fit = analysis::fitLogistic(c.counts);
    EXPECT_EQ(fit.status, c.status);
    EXPECT_FALSE(fit.fitted());
    const QString text = analysis::fitSummaryText(fit);
    // A refused fit has no usable figures, so its summary must not print any that are not finite.
    EXPECT_FALSE(text.contains("nan", Qt::CaseInsensitive) || text.contains("inf", Qt::CaseInsensitive))
        << text.toStdString();
    // One name per status, in the summary and the JSON alike.
    analysis::BoundaryFits fits;
    fits.pooled = fit;
    EXPECT_EQ(analysis::fitJson(fits)["pooled"].toObject()["status"].toString(), text);
  }
  // A default-constructed fit already counts as refused, so a result nobody filled in cannot pass
  // for a fitted one.
  EXPECT_EQ(analysis::fitSummaryText(BoundaryFit{}), "not enough data");
}

// Builds a table from rows of main delay, off delay (both in tenths of a µs), failures and probes.
analysis::TallyTable tallyOf(const std::vector<std::tuple<int32_t, int32_t, int32_t, int32_t>>& cells) {
  analysis::TallyTable table;
  for (const auto& [main, off, fails, total] : cells) {
    // The first probes of a cell are the failing ones: {113, 5, 20, 30} records 20 failures, then
    // 10 passes.
    for (int32_t i = 0; i < total; ++i) table.record(main, off, i < fails);
  }
  return table;
}

TEST(BoundaryFit, FitsEachWellProbedColumnAndAllColumnsPooled) {
  // Off 0.5 µs: a column with its boundary near 11.5 µs; off 2 µs: near
  // 10.9 µs; off 3 µs: too few probes for a column of its own.
  const analysis::TallyTable table = tallyOf({
      {110, 5, 30, 30},
      {113, 5, 20, 30},
      {115, 5, 15, 30},
      {117, 5, 9, 30},
      {120, 5, 0, 30},
      {105, 20, 18, 20},
      {107, 20, 14, 20},
      {109, 20, 11, 20},
      {111, 20, 6, 20},
      {113, 20, 3, 20},
      {115, 20, 1, 20},
      {117, 20, 0, 10},
      {100, 30, 20, 20},
      {130, 30, 0, 20},
  });
  const analysis::BoundaryFits fits = analysis::fitBoundary(table);
  // The off 3 µs column gets no entry at all, rather than one with a refused fit.
  ASSERT_EQ(fits.columns.size(), 2u);
  EXPECT_EQ(fits.columns[0].offTenths, 5);
  EXPECT_EQ(fits.columns[1].offTenths, 20);
  // The off 2 µs column is the "even staircase" above, in tenths.
  ASSERT_TRUE(fits.columns[1].fit.fitted());
  // The tenths must have become µs before fitting, or this would come out near 109.
  EXPECT_NEAR(fits.columns[1].fit.fiftyUs, 10.919916502342884, 1e-8);
  ASSERT_TRUE(fits.columns[0].fit.fitted());
  EXPECT_GT(fits.columns[0].fit.fiftyUs, 11.3);

  // The pooled fit also takes the 40 probes of the column too small for its own fit.
  EXPECT_EQ(fits.pooled.probes, 150 + 130 + 40);
  ASSERT_TRUE(fits.pooled.fitted());
  // The second argument is the shortest off delay to pool, in tenths and inclusive: 130 probes at
  // 2 µs and 40 at 3 µs make 170, without the 150 at 0.5 µs.
  const BoundaryFit fromTwo = analysis::fitPooled(table, 20);
  EXPECT_EQ(fromTwo.probes, 170);
  EXPECT_NEAR(fromTwo.fiftyUs,
              analysis::fitLogistic(std::vector<BinomialCount>{{10.5, 18, 20},
                                                               {10.7, 14, 20},
                                                               {10.9, 11, 20},
                                                               {11.1, 6, 20},
                                                               {11.3, 3, 20},
                                                               {11.5, 1, 20},
                                                               {11.7, 0, 10},
                                                               {10.0, 20, 20},
                                                               {13.0, 0, 20}})
                  .fiftyUs,
              1e-9);
  // Probes whose wait ended late tested a longer delay than their cell's:
  // every fit leaves them out, failed or not.
  analysis::TallyTable late = table;
  // Ten late failures where all ten timely probes passed would pull the boundary up if they were
  // counted.
  for (int i = 0; i < 10; ++i) late.record(117, 20, true, true);
  // Late passes are tested too, at a main delay this column has no other probes for, so they must
  // not add a cell either.
  for (int i = 0; i < 5; ++i) late.record(100, 20, false, true);
  const BoundaryFit lateFit = analysis::fitPooled(late, 20);
  EXPECT_EQ(lateFit.probes, 170);
  EXPECT_DOUBLE_EQ(lateFit.fiftyUs, fromTwo.fiftyUs);
  EXPECT_DOUBLE_EQ(analysis::fitBoundary(late).columns[1].fit.fiftyUs, fits.columns[1].fit.fiftyUs);
}

TEST(BoundaryFit, SummaryUsesTheLocaleAndTheJsonHoldsOnlyNumbers) {
  // The fields are set by hand, so this checks only the formatting, with values whose third and
  // fourth decimals show the rounding.
  BoundaryFit fit;
  fit.status = BoundaryFit::Status::Fitted;
  fit.fiftyUs = 10.9149;
  fit.fiftyLowUs = 10.8251;
  fit.fiftyHighUs = 11.0049;
  fit.marginUs = 12.3333;
  // The default locale is shared by the whole process, so it is set back before the first
  // expectation; otherwise the second summary and later tests would see decimal commas.
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  const QString german = analysis::fitSummaryText(fit);
  QLocale::setDefault(QLocale::c());
  EXPECT_EQ(german, QString::fromUtf8("50 % failure at 10,91 µs (95 % CI 10,83–11,00 µs), below 0,1 % from 12,33 µs"));
  EXPECT_EQ(analysis::fitSummaryText(fit),
            QString::fromUtf8("50 % failure at 10.91 µs (95 % CI 10.83–11.00 µs), below 0.1 % from 12.33 µs"));

  analysis::BoundaryFits fits;
  fits.pooled = fit;
  fits.columns.push_back({25, BoundaryFit{}});
  const QJsonObject json = analysis::fitJson(fits);
  const QByteArray text = QJsonDocument(json).toJson(QJsonDocument::Compact);
  // Qt writes a number that is not finite as null, so looking for nan and inf alone would miss
  // one.
  EXPECT_FALSE(text.contains("nan") || text.contains("inf") || text.contains("null")) << text.toStdString();
  const QJsonObject pooled = json["pooled"].toObject();
  EXPECT_EQ(pooled["status"].toString(), "fitted");
  // The JSON keeps the full value, where the summary rounds it to 10.91.
  EXPECT_DOUBLE_EQ(pooled["fifty_us"].toDouble(), 10.9149);
  EXPECT_EQ(pooled["fifty_ci95_us"].toArray(), (QJsonArray{10.8251, 11.0049}));
  EXPECT_DOUBLE_EQ(pooled["margin_us"].toDouble(), 12.3333);
  const QJsonObject column = json["columns"].toArray().at(0).toObject();
  EXPECT_DOUBLE_EQ(column["off_us"].toDouble(), 2.5);
  EXPECT_EQ(column["status"].toString(), "not enough data");
  // An unfitted column leaves its figures out instead of writing zeros a reader could take for
  // results.
  EXPECT_FALSE(column.contains("fifty_us"));
}

}  // namespace
