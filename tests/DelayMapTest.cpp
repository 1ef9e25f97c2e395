// The delay map as files: the picture of a small hand-made tally pixel by
// pixel, the SVG element by element, the CSV, and saving by extension.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QLocale>
#include <QPainter>
#include <QSvgRenderer>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>
#include <vector>

#include "analysis/BoundaryFit.h"
#include "analysis/CurveText.h"
#include "analysis/TallyCsv.h"
#include "map/Colours.h"
#include "map/MapAxis.h"
#include "map/MapData.h"
#include "map/MapFiles.h"
#include "map/MapFont.h"
#include "map/MapLayout.h"
#include "map/MapPainter.h"
#include "map/MapTexts.h"
#include "platform/UserError.h"

namespace {

using analysis::TallyCell;
using delaymap::DelayMapData;
using delaymap::DelayMapLayout;
using delaymap::MapFormat;

struct HandCell {
  int32_t main, off, fails, total, stretched;
};

// Rates 75 %, 33 % (two of four failed, one of them stretched and left
// out), 0 %, 33 %, and two cells
// visited once (a fail and a pass); (107, 1), (105, 2) and (108, 0) unvisited.
const std::vector<HandCell> HandCells = {
    {105, 0, 3, 4, 0}, {105, 1, 1, 1, 0}, {106, 0, 2, 4, 1}, {107, 0, 0, 6, 0}, {106, 2, 1, 3, 0}, {108, 1, 0, 1, 0},
};

// Cells probed once are outlines, not filled rectangles.
std::size_t filledHandCells() {
  return static_cast<std::size_t>(
      std::count_if(HandCells.begin(), HandCells.end(), [](const HandCell& c) { return c.total > 1; }));
}

DelayMapData handMade() {
  analysis::TallyTable table;
  for (const HandCell& c : HandCells) {
    for (int32_t i = 0; i < c.total; ++i) table.record(c.main, c.off, i < c.fails, i < c.stretched);
  }
  DelayMapData data =
      DelayMapData::fromTally(std::move(table), 128, 16, "[0] Simulated Board 1", "16.12.2026 11:15:30");
  // So few probes say little of where a curve lies; the pictures of these
  // cells are looked at without one drawn over them.
  data.curve = analysis::KneeFit{};
  return data;
}

// A run on a board whose reads settle after `floorUs` once the off delay
// leaves `kneeUs` of recovery, and need `rise` µs more per µs less below it:
// each cell holds the counts the model expects of 40 probes, rounded, so the
// fits have a known answer and no wait is measured.
DelayMapData modelRun(double floorUs, double rise, double kneeUs,
                      const std::vector<int32_t>& offs = {5, 10, 15, 20, 30, 50, 80}) {
  analysis::TallyTable table;
  for (const int32_t off : offs) {
    const double fifty = floorUs + rise * std::max(0.0, kneeUs - off / 10.0);
    for (int32_t main = static_cast<int32_t>(std::lround((floorUs - 1) * 10));
         main <= std::lround((floorUs + rise * kneeUs + 1) * 10); ++main) {
      const double p = 1 / (1 + std::exp(6 * (main / 10.0 - fifty)));
      const auto fails = static_cast<int32_t>(std::lround(40 * p));
      for (int32_t i = 0; i < 40; ++i) table.record(main, off, i < fails);
    }
  }
  return DelayMapData::fromTally(std::move(table), 1280, 160, "[0] Simulated Board 1", "16.12.2026 11:15:30");
}

QImage render(const DelayMapData& data, QSize size) {
  QImage image(size, QImage::Format_RGB32);
  QPainter painter(&image);
  delaymap::renderDelayMap(painter, data, size, delaymap::mapFileFont());
  return image;
}

// The colour of a cell's rate over the probes that tested the delays asked
// for. handMade records the stretched probes first, and the fails first, so
// a cell's stretched probes are fails as far as it has them.
QColor rateColour(const HandCell& c) {
  const int32_t stretchedFails = std::min(c.fails, c.stretched);
  return delaymap::failureColour(static_cast<double>(c.fails - stretchedFails) / (c.total - c.stretched));
}

QColor at(const QImage& image, QPointF p) { return image.pixelColor(p.toPoint()); }

TEST(DelayMapColours, RunFromDarkToLightSoTheOrderSurvivesGreyScale) {
  double previous = -1;
  for (int i = 0; i <= 20; ++i) {
    const QColor c = delaymap::failureColour(i / 20.0);
    // Relative luminance, as grey-scale printing sees it.
    const double luminance =
        0.2126 * c.redF() * c.redF() + 0.7152 * c.greenF() * c.greenF() + 0.0722 * c.blueF() * c.blueF();
    EXPECT_GT(luminance, previous) << "at " << i * 5 << " %";
    previous = luminance;
  }
  EXPECT_EQ(delaymap::failureColour(-1), delaymap::failureColour(0));
  EXPECT_EQ(delaymap::failureColour(2), delaymap::failureColour(1));
  EXPECT_NE(delaymap::failureColour(0), delaymap::failureColour(1));
}

// Where the off delay leaves the reads their recovery, the pooled 50 % point
// lies at the access time.
TEST(DelayMapFits, PooledBoundaryFromTwoMicrosecondsLiesAtTheAccessTime) {
  const DelayMapData data = modelRun(11.0, 1.0, 2.0);
  const analysis::BoundaryFit fit = analysis::fitPooled(data.tally, 20);
  ASSERT_TRUE(fit.fitted()) << analysis::fitSummaryText(fit).toStdString();
  EXPECT_NEAR(fit.fiftyUs, 11.0, 0.02);
  EXPECT_LT(fit.fiftyLowUs, fit.fiftyUs);
  EXPECT_GT(fit.fiftyHighUs, fit.fiftyUs);
}

// Pixels of a colour inside a rectangle of the image.
int countColour(const QImage& image, const QRectF& area, const QColor& colour) {
  int n = 0;
  for (int x = static_cast<int>(area.left()); x < static_cast<int>(area.right()); ++x) {
    for (int y = static_cast<int>(area.top()); y < static_cast<int>(area.bottom()); ++y) {
      n += image.pixelColor(x, y) == colour ? 1 : 0;
    }
  }
  return n;
}

// The outline of a cell probed once: a grey that is no rate's colour.
const QColor OnceColour(0x50, 0x50, 0x50);

TEST(DelayMapPicture, EachCellShowsItsRateAndUnvisitedCellsStayBlank) {
  const DelayMapData data = handMade();
  const QSize size(900, 560);
  const QImage image = render(data, size);
  const DelayMapLayout layout(data, size, delaymap::mapFileFont());
  const QColor blank(Qt::white);

  for (const HandCell& c : HandCells) {
    SCOPED_TRACE(testing::Message() << "cell " << c.main << ", " << c.off);
    const QRectF area = layout.cellArea(c.main, c.off);
    ASSERT_GE(area.width(), 20);
    ASSERT_GE(area.height(), 20);
    ASSERT_TRUE(layout.plot().contains(area));
    if (c.total > 1) {
      EXPECT_EQ(at(image, area.bottomLeft() + QPointF(2, -2)), rateColour(c));
      EXPECT_GT(countColour(image, area, rateColour(c)), area.width() * area.height() / 2);
    } else {
      // One probe is no rate: an outline (crossed when it failed) on blank,
      // never the colour of 0 % or 100 %.
      EXPECT_EQ(at(image, area.bottomLeft() + QPointF(2, -2)), blank);
      EXPECT_EQ(countColour(image, area, rateColour(c)), 0);
      EXPECT_GT(countColour(image, area, OnceColour), 0);
      EXPECT_EQ(at(image, area.center()) == OnceColour, c.fails == 1) << "the cross runs through the middle";
    }
  }
  for (const auto& [main, off] : std::vector<std::pair<int32_t, int32_t>>{{107, 1}, {105, 2}, {108, 0}}) {
    EXPECT_EQ(at(image, layout.cellArea(main, off).center()), blank) << main << ", " << off;
  }

  // Main delay runs right, off delay up, one cell beside the next.
  EXPECT_EQ(layout.cellArea(105, 0).right(), layout.cellArea(106, 0).left());
  EXPECT_EQ(layout.cellArea(105, 1).bottom(), layout.cellArea(105, 0).top());
  EXPECT_GT(layout.cellArea(108, 1).left(), layout.cellArea(105, 1).left());
}

// Each cell says how many probes it holds.
TEST(DelayMapPicture, CellsNameTheirProbeCounts) {
  const DelayMapData data = handMade();
  const QString svg = QString::fromUtf8(delaymap::delayMapSvg(data));
  for (const HandCell& c : HandCells) {
    if (c.total < 2) continue;
    EXPECT_TRUE(svg.contains(QStringLiteral(">%1<").arg(c.total))) << c.total;
  }
}

TEST(DelayMapPicture, MarksCellsWithMoreThanFivePercentStretchedInTheirCorner) {
  const DelayMapData data = handMade();
  const QSize size(900, 560);
  const QImage image = render(data, size);
  const DelayMapLayout layout(data, size, delaymap::mapFileFont());
  for (const HandCell& c : HandCells) {
    if (c.total < 2) continue;
    SCOPED_TRACE(testing::Message() << "cell " << c.main << ", " << c.off);
    const QRectF area = layout.cellArea(c.main, c.off);
    const QRectF corner(area.right() - 0.3 * area.width(), area.top(), 0.3 * area.width(), 0.3 * area.height());
    const auto cornerPixels = static_cast<int>(std::floor(corner.width()) * std::floor(corner.height()));
    const int foreign = cornerPixels - countColour(image, corner, rateColour(c));
    EXPECT_EQ(foreign > 0, c.stretched * 20 > c.total);
  }
}

// A curve beyond the cells is no line at the plot's edge, where it would
// read as the edge's delay, but an arrow there with its figure.
TEST(DelayMapPicture, ACurveBeyondTheAxisIsAnArrowWithItsFigureNotALineAtTheEdge) {
  DelayMapData data = handMade();
  data.curve.status = analysis::KneeStatus::Ok;
  data.curve.curve = {-14.0 * 6, 6, 0, 0.1};  // main50 = 14 µs at every off delay
  data.curve.floorUs = {14, 13.9, 14.1};
  data.curve.kneeUs = {0.1, 0, 0.2};
  data.curve.risePerUs = {0, 0, 0};

  const QSize size(900, 560);
  const QImage image = render(data, size);
  const DelayMapLayout layout(data, size, delaymap::mapFileFont());
  const QRectF plot = layout.plot();
  // Below the arrows, the plot's right edge stays clear of the curve's red.
  const QColor red(0xD6, 0x27, 0x28);
  EXPECT_EQ(countColour(image, QRectF(plot.right() - 4, plot.top() + 0.4 * plot.height(), 4, 0.6 * plot.height()), red),
            0);
  const QString figure = QLocale().toString(14.0, 'f', 2) + QString::fromUtf8(" µs");
  EXPECT_TRUE(QString::fromUtf8(delaymap::delayMapSvg(data)).contains(figure)) << figure.toStdString();
}

// The headlines give the curve and the last failure seen, never a pooled
// fit over every off delay.
TEST(DelayMapTexts, HeadlinesGiveTheCurveAndTheLastFailureSeen) {
  const DelayMapData data = handMade();
  EXPECT_EQ(delaymap::mapTitle(data),
            QString::fromUtf8("Delay map: [0] Simulated Board 1, 16.12.2026 11:15:30, start main 12.8 µs, off 1.6 µs, "
                              "19 probes"));
  const QStringList lines = delaymap::mapHeadlines(data);
  ASSERT_EQ(lines.size(), 2);
  EXPECT_EQ(lines[0], "50 % curve: " + analysis::kneeCurveText(data.curve));
  EXPECT_EQ(lines[1], QString::fromUtf8("Last failure at off 0 µs: 10.6 µs; stretched probes left out: 1"));
  EXPECT_EQ(delaymap::mapFitLine(data), lines[0] + "; l" + lines[1].mid(1));

  const DelayMapData model = modelRun(11.0, 1.0, 2.0);
  ASSERT_TRUE(model.curve.curveFitted());
  EXPECT_TRUE(delaymap::mapFitLine(model).startsWith("50 % curve: main50(off) = 11.0"))
      << delaymap::mapFitLine(model).toStdString();
  EXPECT_FALSE(delaymap::mapFitLine(model).contains("ooled"));
}

TEST(DelayMapPicture, HoveringACellGivesItsReportLine) {
  const DelayMapData data = handMade();
  const DelayMapLayout layout(data, QSizeF(900, 560), delaymap::mapFileFont());
  EXPECT_EQ(layout.toolTipAt(layout.cellArea(106, 0).center()),
            analysis::rowHeading(106).trimmed() + "\n" + analysis::cellLine(0, data.tally.at(106, 0)));
  EXPECT_EQ(layout.toolTipAt(layout.cellArea(106, 0).center()),
            QString::fromUtf8("Main: 10.6µs\n0µs: 50% Failure (2/4)"));
  EXPECT_EQ(layout.toolTipAt(layout.cellArea(108, 1).center()), QString::fromUtf8("Main: 10.8µs\n0.1µs: Passed"));
  EXPECT_EQ(layout.toolTipAt(layout.cellArea(107, 1).center()), "");
  EXPECT_EQ(layout.toolTipAt(QPointF(2, 2)), "");
}

// Well above the knee the off delay no longer matters: those rows are merged
// into bands that sum their cells, so a run that wandered far up is not a
// barcode of thin rows.
TEST(DelayMapPicture, RowsWellAboveTheKneeAreMergedIntoBands) {
  // Knee at 1 µs: rows up to 2 µs stay rows, 3 and 4 µs share a band.
  DelayMapData data = modelRun(11.0, 1.0, 1.0, {0, 5, 10, 15, 20, 30, 40, 120});
  ASSERT_TRUE(data.curve.curveFitted());
  ASSERT_LT(data.curve.kneeUs.high, 1.5);
  const DelayMapLayout layout(data, QSizeF(900, 560), delaymap::mapFileFont());
  ASSERT_EQ(layout.offCapTenths(), std::optional<int32_t>(20));
  ASSERT_EQ(layout.bands().size(), 2u);
  EXPECT_EQ(layout.bands()[0].lowTenths, 21);
  EXPECT_EQ(layout.bands()[0].highTenths, 40);
  EXPECT_EQ(layout.bands()[1].lowTenths, 81);
  EXPECT_EQ(layout.bands()[1].highTenths, 160);
  // The bands sit above the rows, the lower band below the higher.
  EXPECT_LT(layout.cellArea(110, 40).bottom(), layout.cellArea(110, 20).top());
  EXPECT_LT(layout.cellArea(110, 120).bottom(), layout.cellArea(110, 40).bottom());
  EXPECT_EQ(layout.cellArea(110, 30), layout.cellArea(110, 40));

  const analysis::TallyCell three = data.tally.at(110, 30), four = data.tally.at(110, 40);
  const analysis::TallyCell sum{three.Fails + four.Fails, three.Total + four.Total, 0, 0};
  EXPECT_EQ(layout.toolTipAt(layout.cellArea(110, 40).center()),
            QString::fromUtf8("Main: 11µs\n2.1–4µs: ") + analysis::failureRateText(sum.Fails, sum.Total));
  int bandCells = 0;
  for (const delaymap::DisplayCell& c : layout.cells()) bandCells += c.banded() ? 1 : 0;
  int cellsAbove = 0;
  data.tally.forEachVisited([&](int32_t, int32_t o, const analysis::TallyCell&) { cellsAbove += o > 20 ? 1 : 0; });
  EXPECT_EQ(bandCells * 3, cellsAbove * 2) << "two rows in the lower band, one in the upper";
}

// A staircase that starts far above the boundary walks down one probe a
// step: that stretch is squeezed, and nothing in it is drawn as cells, so no
// line of passes appears where each delay was probed once at most.
TEST(DelayMapPicture, NothingIsDrawnInASqueezedStretch) {
  analysis::TallyTable table;
  for (int32_t main = 1280; main > 130; main -= 7) table.record(main, 160, false);
  for (int32_t main = 100; main <= 125; ++main) {
    for (int32_t i = 0; i < 20; ++i) table.record(main, 160, i < (125 - main) * 20 / 25);
  }
  const DelayMapData data = DelayMapData::fromTally(std::move(table), 1280, 160, "b", "t");
  const QSize size(900, 560);
  const QImage image = render(data, size);
  const DelayMapLayout layout(data, size, delaymap::mapFileFont());
  ASSERT_TRUE(layout.mainAxis().broken());
  const delaymap::MapAxis::Segment& far = layout.mainAxis().segments().back();
  ASSERT_TRUE(far.squeezed);
  // Inside the stretch, clear of the frame and the break's slashes.
  const QRectF stretch(QPointF(far.fromPixel + 1, layout.plot().top() + 1),
                       QPointF(far.toPixel - 1, layout.plot().bottom() - 7));
  const QColor pale(0xEC, 0xEC, 0xEC);
  int other = 0;
  const QPointF start(layout.mainAxis().pixel(1280), layout.offPixel(160));
  for (int x = static_cast<int>(stretch.left()); x < static_cast<int>(stretch.right()); ++x) {
    for (int y = static_cast<int>(stretch.top()); y < static_cast<int>(stretch.bottom()); ++y) {
      if (std::hypot(x - start.x(), y - start.y()) < 20) continue;  // the start's ring
      other += image.pixelColor(x, y) != pale ? 1 : 0;
    }
  }
  EXPECT_EQ(other, 0);
  // The start is marked by a ring where the walk began.
  EXPECT_GT(countColour(image, QRectF(start - QPointF(12, 12), QSizeF(24, 24)), QColor(0x10, 0x10, 0x10)), 0);
}

// A calibration's map: its probes, the certified settings as diamonds and
// the recommended delay as a line, with a headline for them.
TEST(DelayMapPicture, ACalibrationMarksItsCertifiedSettingsAndRecommendation) {
  analysis::CalibrationResult result;
  const DelayMapData model = modelRun(11.0, 1.0, 2.0, {0, 5, 10, 15, 20, 30});
  model.tally.forEachVisited([&](int32_t m, int32_t o, const analysis::TallyCell& c) {
    result.cells.push_back({m / 10.0, o / 10.0, c.Fails, c.Total});
  });
  result.curve = model.curve;
  analysis::CertifiedSetting atZero, atKnee, nowhere;
  atZero.offUs = 0, atZero.mainUs = 13.5, atZero.end = analysis::CertifyEnd::Certified;
  atKnee.offUs = 2.5, atKnee.mainUs = 11.5, atKnee.end = analysis::CertifyEnd::Certified;
  nowhere.offUs = 1, nowhere.mainUs = 12.5, nowhere.end = analysis::CertifyEnd::AboveRange;
  result.certified = {atZero, atKnee, nowhere};
  result.recommendedUs = 14.0;
  result.target = 1e-4;
  result.stretched = {7, 2};
  const DelayMapData data = DelayMapData::fromCalibration(result, "[0] b", "t");

  EXPECT_FALSE(data.hasStart);
  EXPECT_EQ(data.stretched, 7);
  EXPECT_EQ(data.probes, model.probes + 7);
  EXPECT_TRUE(delaymap::mapTitle(data).startsWith("Calibration map: [0] b, t, "));
  EXPECT_EQ(delaymap::mapCalibrationLine(data),
            QString::fromUtf8("Certified at 0.0001 per read: S(0.00) = 13.50 µs, S(2.50) = 11.50 µs, S(1.00) not "
                              "certified; recommended delay 14.00 µs"));
  EXPECT_EQ(delaymap::mapHeadlines(data).back(), delaymap::mapCalibrationLine(data));

  const QSize size(1000, 700);
  const QImage image = render(data, size);
  const DelayMapLayout layout(data, size, delaymap::mapFileFont());
  const QColor mark(0x10, 0x10, 0x10);
  const auto markAt = [&](double mainUs, double offUs) {
    const QPointF p(layout.mainAxis().pixel(mainUs * 10), layout.offPixel(offUs * 10));
    return at(image, p);
  };
  EXPECT_EQ(markAt(13.5, 0), mark) << "filled: certified";
  EXPECT_EQ(markAt(11.5, 2.5), mark);
  EXPECT_EQ(markAt(12.5, 1), QColor(Qt::white)) << "hollow: the last tried, not certified";
  // The recommendation reads true on the axis, a dashed line down the plot.
  ASSERT_TRUE(layout.mainAxis().readable(140));
  const double x = layout.mainAxis().pixel(140);
  EXPECT_GT(countColour(image, QRectF(x - 1, layout.plot().top(), 3, layout.plot().height()), mark),
            layout.plot().height() / 4);
}

// Every rect element of the SVG with the fill of the group it sits in.
std::vector<std::pair<QRectF, QColor>> svgRects(const QByteArray& svg) {
  std::vector<std::pair<QRectF, QColor>> rects;
  std::vector<QString> fills{QString()};
  QXmlStreamReader xml(svg);
  while (!xml.atEnd()) {
    xml.readNext();
    if (xml.isStartElement()) {
      const auto a = xml.attributes();
      fills.push_back(a.hasAttribute("fill") ? a.value("fill").toString() : fills.back());
      if (xml.name() == u"rect") {
        rects.push_back({QRectF(a.value("x").toDouble(), a.value("y").toDouble(), a.value("width").toDouble(),
                                a.value("height").toDouble()),
                         QColor(fills.back())});
      }
    } else if (xml.isEndElement()) {
      fills.pop_back();
    }
  }
  EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
  return rects;
}

TEST(DelayMapSvg, ParsesAndHoldsOneRectPerVisitedCellInItsColour) {
  const DelayMapData data = handMade();
  const QByteArray svg = delaymap::delayMapSvg(data);
  EXPECT_TRUE(QSvgRenderer(svg).isValid());
  const auto rects = svgRects(svg);
  ASSERT_EQ(rects.size(), filledHandCells());

  const DelayMapLayout layout(data, QSizeF(delaymap::MapFileSize), delaymap::mapFileFont());
  for (const HandCell& c : HandCells) {
    if (c.total < 2) continue;
    SCOPED_TRACE(testing::Message() << "cell " << c.main << ", " << c.off);
    const QRectF expected = layout.cellRect(c.main, c.off);
    const auto found = std::find_if(rects.begin(), rects.end(), [&](const auto& r) { return r.first == expected; });
    ASSERT_NE(found, rects.end());
    EXPECT_EQ(found->second, rateColour(c));
  }
  EXPECT_TRUE(svg.contains(delaymap::mapTitle(data).toUtf8()));
}

TEST(DelayMapSave, WritesEachFormatByTheNamesExtension) {
  const DelayMapData data = handMade();
  QTemporaryDir dir;
  const auto read = [](const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  };

  delaymap::saveDelayMap(dir.filePath("map.png"), data);
  const QImage png(dir.filePath("map.png"), "PNG");
  EXPECT_EQ(png.size(), delaymap::MapFileSize);

  delaymap::saveDelayMap(dir.filePath("MAP.SVG"), data);
  EXPECT_EQ(svgRects(read(dir.filePath("MAP.SVG"))).size(), filledHandCells());

  delaymap::saveDelayMap(dir.filePath("map.csv"), data);
  EXPECT_EQ(read(dir.filePath("map.csv")), analysis::tallyCsv(data.tally));

  // Saving again replaces the file.
  QFile old(dir.filePath("old.csv"));
  ASSERT_TRUE(old.open(QIODevice::WriteOnly));
  old.write(QByteArray(100000, 'x'));
  old.close();
  delaymap::saveDelayMap(dir.filePath("old.csv"), data);
  EXPECT_EQ(read(dir.filePath("old.csv")), analysis::tallyCsv(data.tally));
}

TEST(DelayMapSave, RefusesOtherExtensionsAndUnwritablePlacesLeavingNoFile) {
  const DelayMapData data = handMade();
  QTemporaryDir dir;
  const auto errorOf = [&](const QString& path, std::initializer_list<MapFormat> allowed) -> QString {
    try {
      delaymap::saveDelayMap(path, data, allowed);
    } catch (const platform::UserError& e) {
      return e.message();
    }
    return QString();
  };
  const QString all = ".png, .svg or .csv";
  const struct {
    QString path;
    std::vector<MapFormat> allowed;
    QString error;
  } cases[] = {
      {dir.filePath("map.jpg"),
       {},
       "Cannot save the delay map as " + dir.filePath("map.jpg") + ": the file name must end in " + all},
      {dir.filePath("map"),
       {},
       "Cannot save the delay map as " + dir.filePath("map") + ": the file name must end in " + all},
      {dir.filePath("map.csv"),
       {MapFormat::Png, MapFormat::Svg},
       "Cannot save the delay map as " + dir.filePath("map.csv") + ": the file name must end in .png or .svg"},
      {dir.filePath("no such folder/map.png"),
       {},
       "Cannot create file " + dir.filePath("no such folder/map.png") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.toStdString());
    const QString error = c.allowed.empty() ? errorOf(c.path, {MapFormat::Png, MapFormat::Svg, MapFormat::Csv})
                                            : errorOf(c.path, {c.allowed[0], c.allowed[1]});
    EXPECT_EQ(error, c.error) << error.toStdString();
    EXPECT_FALSE(QFile::exists(c.path));
  }
  // A folder of that name stays a folder.
  ASSERT_TRUE(QDir(dir.path()).mkdir("taken.png"));
  EXPECT_TRUE(errorOf(dir.filePath("taken.png"), {MapFormat::Png}).startsWith("Cannot "));
  EXPECT_TRUE(QFileInfo(dir.filePath("taken.png")).isDir());
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList());
}

TEST(DelayMapFont, IsRefusedWhenItsFamilyIsMissingRatherThanDrawnAsBoxes) {
  EXPECT_EQ(delaymap::mapFileFont().family(), delaymap::MapFontFamily);
  try {
    delaymap::usableMapFont("No Such Family", 14);
    ADD_FAILURE() << "a missing family was taken";
  } catch (const platform::UserError& e) {
    EXPECT_EQ(e.message(),
              QString::fromUtf8("Cannot draw the delay map: no usable font (No Such Family with digits and "
                                "µ; install fonts-dejavu-core)"));
  }
}

// A run visits cells far from the few it samples well: the axis gives most
// of its room to those and squeezes the far stretch behind a break.
TEST(DelayMapAxis, SqueezesAFarStretchAndKeepsTheDenseOneReadable) {
  const delaymap::MapAxis squeezed(102, 1280, 103, 130, 100, 1100, 10);
  ASSERT_TRUE(squeezed.broken());
  ASSERT_EQ(squeezed.segments().size(), 2u);
  const auto cell = [&](int32_t t) { return squeezed.cellSpan(t).second - squeezed.cellSpan(t).first; };
  EXPECT_GE(cell(110), 25) << "a dense cell";
  EXPECT_EQ(cell(1000), 1) << "a far cell keeps one pixel";
  EXPECT_LT(squeezed.pixel(130), squeezed.pixel(131));
  EXPECT_LT(squeezed.pixel(131), squeezed.pixel(1280));
  EXPECT_DOUBLE_EQ(squeezed.pixel(101.5), 100);
  EXPECT_DOUBLE_EQ(squeezed.pixel(1280.5), 1100);
  for (const int32_t t : {102, 110, 130})
    EXPECT_EQ(squeezed.tenthsAt((squeezed.cellSpan(t).first + squeezed.cellSpan(t).second) / 2), t);

  // Upward, as the off delay runs; a short tail is not worth a break.
  const delaymap::MapAxis upward(0, 40, 0, 30, 500, 100, 10);
  EXPECT_FALSE(upward.broken());
  EXPECT_GT(upward.pixel(0), upward.pixel(40));
  EXPECT_EQ(upward.tenthsAt(upward.pixel(17)), 17);
  EXPECT_EQ(upward.tenthsAt(90), std::nullopt);

  // Logarithmic: even near zero, ever closer further up.
  const delaymap::MapAxis log(0, 800, 0, 800, 600, 0, 10, delaymap::MapAxis::Scale::Logarithmic);
  EXPECT_FALSE(log.broken());
  EXPECT_DOUBLE_EQ(log.pixel(-0.5), 600);
  EXPECT_DOUBLE_EQ(log.pixel(800.5), 0);
  const auto height = [&](int32_t t) { return log.cellSpan(t).second - log.cellSpan(t).first; };
  EXPECT_GE(height(0), 10);
  EXPECT_EQ(height(700), 1);
  for (const int32_t t : {0, 1, 5, 19, 20})
    EXPECT_EQ(log.tenthsAt((log.cellSpan(t).first + log.cellSpan(t).second) / 2), t);
  EXPECT_GT(log.pixel(10) - log.pixel(20), 4 * (log.pixel(100) - log.pixel(110))) << "1 to 2 µs against 10 to 11 µs";

  // A single cell still spans a microsecond.
  const delaymap::MapAxis single(55, 55, 55, 55, 0, 1000, 10);
  EXPECT_NEAR(single.cellSpan(55).second - single.cellSpan(55).first, 100, 1);
}

}  // namespace
