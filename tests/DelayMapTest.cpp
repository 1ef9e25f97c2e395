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

// Rates 75 %, 50 % (one stretched probe in four), 0 %, 33 %, and two cells
// visited once (a fail and a pass); (107, 1), (105, 2) and (108, 0) unvisited.
const std::vector<HandCell> HandCells = {
    {105, 0, 3, 4, 0}, {105, 1, 1, 1, 0}, {106, 0, 2, 4, 1}, {107, 0, 0, 6, 0}, {106, 2, 1, 3, 0}, {108, 1, 0, 1, 0},
};

DelayMapData handMade() {
  analysis::TallyTable table;
  for (const HandCell& c : HandCells) {
    for (int32_t i = 0; i < c.total; ++i) table.record(c.main, c.off, i < c.fails, i < c.stretched);
  }
  return DelayMapData::fromTally(std::move(table), 128, 16, "[0] Simulated Board 1", "16.12.2026 11:15:30");
}

// A run on a board whose reads settle after `floorUs` once the off delay
// leaves `kneeUs` of recovery, and need `rise` µs more per µs less below it:
// each cell holds the counts the model expects of 40 probes, rounded, so the
// fits have a known answer and no wait is measured.
DelayMapData modelRun(double floorUs, double rise, double kneeUs) {
  analysis::TallyTable table;
  for (const int32_t off : {5, 10, 15, 20, 30, 50, 80}) {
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

QColor rateColour(const HandCell& c) { return delaymap::failureColour(static_cast<double>(c.fails) / c.total); }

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
    EXPECT_EQ(at(image, area.center()), rateColour(c));
    // Bottom left corner: part of a well-sampled cell, blank around one
    // visited once.
    EXPECT_EQ(at(image, area.bottomLeft() + QPointF(2, -2)), c.total == 1 ? blank : rateColour(c));
  }
  for (const auto& [main, off] : std::vector<std::pair<int32_t, int32_t>>{{107, 1}, {105, 2}, {108, 0}}) {
    EXPECT_EQ(at(image, layout.cellArea(main, off).center()), blank) << main << ", " << off;
  }

  // Main delay runs right, off delay up, one cell beside the next.
  EXPECT_EQ(layout.cellArea(105, 0).right(), layout.cellArea(106, 0).left());
  EXPECT_EQ(layout.cellArea(105, 1).bottom(), layout.cellArea(105, 0).top());
  EXPECT_GT(layout.cellArea(108, 1).left(), layout.cellArea(105, 1).left());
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
    int foreign = 0;
    for (int x = static_cast<int>(area.center().x()); x < static_cast<int>(area.right()); ++x) {
      for (int y = static_cast<int>(area.top()); y < static_cast<int>(area.center().y()); ++y) {
        foreign += image.pixelColor(x, y) != rateColour(c) ? 1 : 0;
      }
    }
    EXPECT_EQ(foreign > 0, c.stretched * 20 > c.total);
  }
}

// A pooled point beyond the cells is no line at the plot's edge, where it
// would read as the edge's delay, but an arrow there with its figure.
TEST(DelayMapPicture, APooledPointBeyondTheAxisIsAnArrowWithItsFigureNotALineAtTheEdge) {
  analysis::TallyTable table;
  for (int32_t main = 100; main <= 110; ++main) {
    const auto fails = static_cast<int32_t>(std::lround(40 * (0.98 - 0.028 * (main - 100))));
    for (int32_t i = 0; i < 40; ++i) table.record(main, 0, i < fails);
  }
  const DelayMapData data = DelayMapData::fromTally(std::move(table), 128, 16, "b", "t");
  ASSERT_TRUE(data.fits.pooled.fitted());
  ASSERT_GT(data.fits.pooled.fiftyUs, 11.1);

  const QSize size(900, 560);
  const QImage image = render(data, size);
  const DelayMapLayout layout(data, size, delaymap::mapFileFont());
  const QRectF plot = layout.plot();
  const QRectF lastCell = layout.cellArea(110, 0);
  // Above the cells and below the arrows, the plot's right edge stays blank.
  for (int y = static_cast<int>(plot.top() + 0.4 * plot.height()); y < static_cast<int>(lastCell.top()) - 2; ++y) {
    for (const int x : {static_cast<int>(plot.right()) - 2, static_cast<int>(plot.right()) - 1}) {
      ASSERT_EQ(image.pixelColor(x, y), QColor(Qt::white)) << x << ", " << y;
    }
  }
  const QString figure = QString::number(data.fits.pooled.fiftyUs, 'f', 2) + QString::fromUtf8(" µs");
  EXPECT_TRUE(QString::fromUtf8(delaymap::delayMapSvg(data)).contains(figure)) << figure.toStdString();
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
  ASSERT_EQ(rects.size(), HandCells.size());

  const DelayMapLayout layout(data, QSizeF(delaymap::MapFileSize), delaymap::mapFileFont());
  for (const HandCell& c : HandCells) {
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
  EXPECT_EQ(svgRects(read(dir.filePath("MAP.SVG"))).size(), HandCells.size());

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
      {dir.filePath("no such folder/map.png"), {}, "Cannot create file " + dir.filePath("no such folder/map.png")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.toStdString());
    const QString error = c.allowed.empty() ? errorOf(c.path, {MapFormat::Png, MapFormat::Svg, MapFormat::Csv})
                                            : errorOf(c.path, {c.allowed[0], c.allowed[1]});
    EXPECT_EQ(error, c.error);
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
