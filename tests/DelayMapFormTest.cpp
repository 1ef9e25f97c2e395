// The delay map in the analysis window: the Map… button, the "Delay Map"
// window it opens, its Save…, and the stretched waits the run counts.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QHelpEvent>
#include <QImage>
#include <QTemporaryDir>
#include <QToolTip>
#include <QXmlStreamReader>
#include <algorithm>
#include <memory>
#include <optional>

#include "analysis/DelayAnalysis.h"
#include "analysis/TallyCsv.h"
#include "analysis/TestFill.h"
#include "fakes/RecordingBoard.h"
#include "fakes/Scoped.h"
#include "fakes/ScriptedClock.h"
#include "gui/DelayMapForm.h"
#include "gui/FileDialogs.h"
#include "gui/MainForm.h"
#include "gui/TemporalForm.h"
#include "map/MapData.h"
#include "map/MapFiles.h"
#include "map/MapLayout.h"
#include "map/MapTexts.h"
#include "platform/Clock.h"
#include "platform/Files.h"

namespace {

using gui::FileDialog;
using gui::TTemporalForm;

QStringList logLines(const TTemporalForm& form) { return form.LogMemo->toPlainText().split(u'\n'); }

QByteArray readFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

int svgRectCount(const QByteArray& svg) {
  QXmlStreamReader xml(svg);
  int rects = 0;
  while (!xml.atEnd()) {
    if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == u"rect") ++rects;
  }
  return xml.hasError() ? -1 : rects;
}

// An analysis window on a recording board that reads back the fill, on a
// scripted clock; every dialog answers with the next name in `answers`.
class DelayMapWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previousScript_ = FileDialog::setScript([this](const FileDialog& d) -> std::optional<QString> {
      titles.push_back(d.title());
      if (answers.empty()) return std::nullopt;
      const QString next = answers.front();
      answers.erase(answers.begin());
      return dir.filePath(next);
    });
    board.boards[0] = {0, "Alpha", 0x5A01};
    board.readValue = [this](int64_t, uint32_t address) { return onRead(address); };
  }
  void TearDown() override {
    form = nullptr;
    owned.reset();
    FileDialog::setScript(std::move(previousScript_));
  }

  virtual uint32_t onRead(uint32_t address) {
    return 0xABCD0000u | (form && form->FFill.size() == 0x10000 ? form->FFill[address & 0xFFFFu] : 0xEEu);
  }

  void open() {
    owned = std::make_unique<TTemporalForm>(board, random);
    form = owned.get();
  }

  // A fill at zero delays (two counter reads per wait), then the run's
  // start delays.
  void generate(const QString& main, const QString& off) {
    form->MainDelayEdit->setText("0");
    form->OffDelayEdit->setText("0");
    answers = {"fill.bin"};
    form->GenerateButton->click();
    ASSERT_TRUE(form->AnalyzeButton->isEnabled());
    form->MainDelayEdit->setText(main);
    form->OffDelayEdit->setText(off);
  }

  fakes::ScriptedClock clock;
  platform::ScopedClock useClock{clock};
  analysis::FillRandom random{clock};
  fakes::RecordingBoard board;
  fakes::RecordedErrors errors;
  QTemporaryDir dir;
  std::vector<QString> answers;
  std::vector<QString> titles;
  std::unique_ptr<TTemporalForm> owned;
  TTemporalForm* form = nullptr;

 private:
  FileDialog::Script previousScript_;
};

TEST_F(DelayMapWindowTest, MapButtonSitsBesideAnalyzeAndWaitsForACompletedRun) {
  clock.step = 1'000'000;  // every wait ends at its second reading
  open();
  EXPECT_EQ(form->MapButton->parentWidget(), form->GroupBox4);
  EXPECT_EQ(form->MapButton->geometry(), QRect(184, 16, 80, 24));
  EXPECT_EQ(form->AnalyzeButton->geometry(), QRect(96, 16, 80, 24));
  EXPECT_EQ(form->MapButton->text(), "Map…");
  EXPECT_FALSE(form->MapButton->isEnabled());

  generate("12", "1");
  EXPECT_FALSE(form->MapButton->isEnabled()) << "a fill is no run";
  board.calls.clear();
  const int64_t readsBefore = clock.counterReads;
  form->AnalyzeButton->click();
  ASSERT_TRUE(errors.shown.empty()) << errors.shown.front().toStdString();
  EXPECT_TRUE(form->MapButton->isEnabled());

  // The run's traffic is what it was without the map: four calls and four
  // waits of two readings per probe.
  EXPECT_EQ(board.calls.size(), 4u * analysis::ProbeCount);
  EXPECT_EQ(clock.counterReads - readsBefore, 8 * analysis::ProbeCount);

  // The map is the run's own tally: the log's report, line for line.
  ASSERT_NE(form->FDelayMap, nullptr);
  const QStringList lines = logLines(*form);
  const auto progress = lines.indexOf("Analyzing(100%)…");
  ASSERT_GE(progress, 0);
  EXPECT_EQ(analysis::reportLines(form->FDelayMap->tally), lines.mid(progress + 1));
  EXPECT_EQ(form->FDelayMap->probes, analysis::ProbeCount);
  EXPECT_EQ(form->FDelayMap->startMainTenths, 120);
  EXPECT_EQ(form->FDelayMap->startOffTenths, 10);
}

TEST_F(DelayMapWindowTest, MapWindowShowsTheRunAndSavesAllThreeFormats) {
  clock.step = 1'000'000;
  board.highest = 0;
  gui::TMainForm main(board, false);
  int key = Qt::Key_F9;
  main.FormKeyDown(key, Qt::ControlModifier);
  TTemporalForm* analysis = main.TemporalForm();
  ASSERT_NE(analysis, nullptr);
  form = analysis;
  generate("12", "1");
  analysis->AnalyzeButton->click();
  analysis->MapButton->click();
  ASSERT_TRUE(errors.shown.empty()) << errors.shown.front().toStdString();

  gui::TDelayMapForm* map = analysis->DelayMapForm;
  ASSERT_NE(map, nullptr);
  EXPECT_TRUE(map->isVisible());
  EXPECT_TRUE(map->isWindow());
  EXPECT_FALSE(map->isModal());
  EXPECT_EQ(map->windowTitle(), "Delay Map");
  EXPECT_EQ(map->FMap, analysis->FDelayMap);
  EXPECT_EQ(map->FitLabel->text(), delaymap::mapFitLine(*analysis->FDelayMap));
  EXPECT_TRUE(map->FitLabel->text().startsWith("50 % curve: "));
  EXPECT_EQ(analysis->FDelayMap->board, "[0] Alpha - DeviceID: 5A01");
  EXPECT_TRUE(delaymap::mapTitle(*analysis->FDelayMap).contains("[0] Alpha - DeviceID: 5A01"));

  // Hovering a cell shows its line of the report.
  map->resize(900, 600);
  QApplication::processEvents();
  EXPECT_EQ(map->width(), 900) << "the long fit line wraps instead of widening the window";
  const delaymap::DelayMapLayout layout(*map->FMap, map->MapView->size(), map->MapView->font());
  std::optional<QPoint> cellPoint;
  for (const delaymap::DisplayCell& c : layout.cells()) {
    if (!cellPoint && !c.squeezed && c.area.width() >= 3 && c.area.height() >= 3) cellPoint = c.area.center().toPoint();
  }
  ASSERT_TRUE(cellPoint.has_value());
  const QString expected = layout.toolTipAt(*cellPoint);
  ASSERT_FALSE(expected.isEmpty());
  EXPECT_EQ(map->MapView->ToolTipAt(*cellPoint), expected);
  QHelpEvent hover(QEvent::ToolTip, *cellPoint, map->MapView->mapToGlobal(*cellPoint));
  QApplication::sendEvent(map->MapView, &hover);
  EXPECT_EQ(QToolTip::text(), expected);

  answers = {"run.png", "run.svg", "run.csv", "run.txt"};
  for (int i = 0; i < 4; ++i) map->SaveButton->click();
  EXPECT_EQ(titles.back(), "Save Delay Map As…");
  EXPECT_EQ(QImage(dir.filePath("run.png"), "PNG").size(), delaymap::MapFileSize);
  // One rectangle per cell drawn filled: more than one probe counted, outside
  // a squeezed stretch.
  const delaymap::DelayMapLayout fileLayout(*map->FMap, QSizeF(delaymap::MapFileSize), delaymap::mapFileFont());
  EXPECT_EQ(svgRectCount(readFile(dir.filePath("run.svg"))),
            std::count_if(fileLayout.cells().begin(), fileLayout.cells().end(),
                          [](const delaymap::DisplayCell& c) { return !c.squeezed && c.filled(); }));
  EXPECT_EQ(readFile(dir.filePath("run.csv")), analysis::tallyCsv(map->FMap->tally));
  ASSERT_EQ(errors.shown.size(), 1u);
  EXPECT_EQ(errors.shown[0], "Cannot save the delay map as " + dir.filePath("run.txt") +
                                 ": the file name must end in .png, .svg or .csv.");
  EXPECT_FALSE(QFile::exists(dir.filePath("run.txt")));

  // A second run replaces the map, in the open window too.
  const auto first = analysis->FDelayMap;
  analysis->AnalyzeButton->click();
  EXPECT_NE(analysis->FDelayMap, first);
  EXPECT_EQ(map->FMap, analysis->FDelayMap);
  EXPECT_EQ(map->FitLabel->text(), delaymap::mapFitLine(*analysis->FDelayMap));
  form = nullptr;
}

// One tick per tenth of a microsecond and one tick per counter reading: a
// wait ends exactly on its deadline unless the clock jumps inside it, and a
// microsecond is 10 ticks.
class StretchedWaitsTest : public DelayMapWindowTest {
 protected:
  uint32_t onRead(uint32_t address) override {
    // Here the main wait of this read is over; its off wait reads the
    // counter next (start) and then until the deadline.
    const bool second = ++reads_ % 2 == 0;
    const int64_t probe = (reads_ + 1) / 2;
    const int64_t offStart = clock.counterReads + 1;
    const int64_t offTicks = form->FOffDelayTicks;
    const int64_t mainTicks = form->FMainDelayTicks;
    // A jump of J at the wait's second reading ends it 1 + J - ticks late.
    if (!second && probe % 100 == 25) clock.jumps[offStart + 1] = 10 + offTicks;  // 11 ticks late
    if (second && probe % 100 == 0) clock.jumps[offStart + 1] = 10 + offTicks;    // 11 ticks late
    if (second && probe % 100 == 50) clock.jumps[offStart + 1] = 9 + offTicks;    // 10: not over the limit
    if (!second && probe % 100 == 75) {
      // The second read's main wait starts after this off wait's readings.
      const int64_t mainStart = offStart + std::max<int64_t>(offTicks, 1) + 1;
      clock.jumps[mainStart + 1] = 10 + mainTicks;
    }
    return DelayMapWindowTest::onRead(address);
  }

  int64_t reads_ = 0;
};

TEST_F(StretchedWaitsTest, ProbesWithAWaitOverAMicrosecondLateAreCountedPerCell) {
  clock.step = 1;
  clock.frequency = 10'000'000;
  open();
  generate("11", "0.5");
  reads_ = 0;
  form->AnalyzeButton->click();
  ASSERT_TRUE(errors.shown.empty()) << errors.shown.front().toStdString();

  const int64_t probesPerKind = analysis::ProbeCount / 100;
  EXPECT_EQ(form->FDelayMap->stretched, 3 * probesPerKind);
  int64_t stretched = 0;
  int64_t total = 0;
  form->FDelayMap->tally.forEachVisited([&](int32_t, int32_t, const analysis::TallyCell& cell) {
    EXPECT_LE(cell.Stretched, cell.Total);
    stretched += cell.Stretched;
    total += cell.Total;
  });
  EXPECT_EQ(stretched, 3 * probesPerKind);
  EXPECT_EQ(total, analysis::ProbeCount);
  EXPECT_TRUE(delaymap::mapFitLine(*form->FDelayMap)
                  .endsWith("; stretched probes left out: " + QString::number(3 * probesPerKind)));
}

}  // namespace
