// analyze: the delay analysis on the test sector, its report, CSV and map.
#include <QJsonArray>
#include <algorithm>
#include <cmath>
#include <map>

#include "analysis/BoundaryFit.h"
#include "analysis/DelayAnalysis.h"
#include "analysis/KneeFit.h"
#include "analysis/TallyCsv.h"
#include "analysis/TestArea.h"
#include "analysis/TestFill.h"
#include "board/FlashProtocol.h"
#include "cli/CommandTable.h"
#include "cli/CurveJson.h"
#include "cli/Drawing.h"
#include "cli/Failure.h"
#include "cli/FileArgs.h"
#include "cli/OptionKinds.h"
#include "cli/Ranges.h"
#include "cli/Session.h"
#include "cli/Wording.h"
#include "map/MapData.h"
#include "map/MapFiles.h"
#include "platform/TextForms.h"
#include "platform/UserError.h"

namespace cli {

static_assert(flash::DefaultProbes == analysis::ProbeCount, "a request's default staircase is the analysis window's");

namespace {

// The run's 50 % curve by the knee model over every off delay, stretched
// probes left out; the highest main delay seen failing per off delay; and,
// above the knee where the off delay no longer matters, the pooled fit
// without its extrapolated tail.
void putCurve(Output& out, const delaymap::DelayMapData& map) {
  const analysis::TallyTable& tally = map.tally;
  const analysis::KneeFit& fit = map.curve;
  const analysis::StretchedCount leftOut{map.stretched, map.stretchedFails};
  out.result.insert("curve", kneeCurveJson(fit, &leftOut));

  QJsonArray byOff;
  for (const analysis::OffFailures& f : analysis::failuresByOff(tally)) {
    byOff.append(QJsonObject{{"off_us", f.offTenths / 10.0},
                             {"highest_failing_main_us", f.highestFailingMainTenths / 10.0},
                             {"fails", static_cast<qint64>(f.fails)}});
  }
  out.result.insert("failures_by_off", byOff);

  if (fit.curveFitted()) {
    const double fromUs = fit.kneeUs.estimate + 0.5;
    const analysis::BoundaryFit pooled = analysis::fitPooled(tally, static_cast<int32_t>(std::ceil(fromUs * 10)));
    QJsonObject o{{"from_off_us", std::ceil(fromUs * 10) / 10},
                  {"probes", static_cast<qint64>(pooled.probes)},
                  {"fails", static_cast<qint64>(pooled.fails)},
                  {"fitted", pooled.fitted()}};
    if (pooled.fitted()) {
      o.insert("main50_us", pooled.fiftyUs);
      o.insert("main50_ci95_us", QJsonArray{pooled.fiftyLowUs, pooled.fiftyHighUs});
    }
    out.result.insert("pooled_above_knee", o);
  }
}

}  // namespace

void analyzeOptions(CLI::App& analyze, Options& o) {
  addDelay(&analyze, "--main", o.mainDelay, "start of the wait after the address write (default 128)");
  addDelay(&analyze, "--off", o.offDelay, "start of the wait after the data read (default 16)");
  addNumber(
      &analyze, "--probes", "number of probes (default 102400)", 1, std::numeric_limits<int32_t>::max(),
      [&o](int64_t v) { o.probes = static_cast<int32_t>(v); }, "N");
  addNumber(
      &analyze, "--seed", "seed of the generator: fill and probe order (default: from the clock; reported)", 0,
      std::numeric_limits<uint32_t>::max(), [&o](int64_t v) { o.seed = static_cast<uint32_t>(v); }, "N");
  auto* fill =
      analyze.add_option("--fill", o.fill, "program this 64 KiB fill instead of a generated one")->type_name("FILE");
  auto* fromFlash = analyze.add_flag("--fill-from-flash", o.fillFromFlash,
                                     "take the fill as sector 7 holds it now; nothing is erased or programmed");
  fill->excludes(fromFlash);
  fromFlash->excludes(fill);
  analyze.add_option("--save-fill", o.saveFill, "save the fill to FILE")->type_name("FILE");
  analyze.add_option("--report", o.report, "write the report to FILE instead of stdout")->type_name("FILE");
  analyze
      .add_option("--csv", o.csv,
                  "write one row per visited delay pair to FILE:\n"
                  "main_us,off_us,fails,total,failure_percent,stretched")
      ->type_name("FILE");
  analyze
      .add_option("--map", o.map,
                  "draw the delay map (failure rate per delay pair, fitted boundary) to FILE,\n"
                  "PNG or SVG by its extension (.png, .svg)")
      ->type_name("FILE");
}

void analyzeCommand(const Options& o, Output& out, const board::StopFlag& stop) {
  const int64_t frequency = platform::clock().counterFrequency();
  const QString mainText = qs(o.mainDelay);
  const QString offText = qs(o.offDelay);
  std::vector<uint8_t> fill;
  if (o.fill) fill = readInput(*o.fill);
  // The start delays, the probe count and a given fill are judged before
  // anything is sent.
  try {
    analysis::checkAnalysisStart(mainText, offText, o.probes, o.fill ? std::optional(fill.size()) : std::nullopt);
  } catch (const platform::UserError& e) {
    throw Failure(ExitUsage, e.message());
  }
  delayTicks(o.mainDelay, "--main");
  delayTicks(o.offDelay, "--off");
  if (o.saveFill) checkOutputPlace(*o.saveFill, false);
  if (o.report) checkOutputPlace(*o.report, false);
  if (o.csv) checkOutputPlace(*o.csv, false);
  if (o.map) checkMapOption(*o.map);
  out.result.insert("main_us", mainText);
  out.result.insert("off_us", offText);
  out.result.insert("probes", o.probes);
  out.result.insert("fill", o.fill ? "file" : o.fillFromFlash ? "flash" : "generated");
  if (o.fill) out.result.insert("fill_file", qs(*o.fill));
  Session session(o, out, stop, true);
  // The fill is put in and read back at the safe delay, both waits: the
  // start delays may be ones the board cannot read at, which is what the
  // staircase is there to find out.
  const int64_t safeTicks = session.delayTicks(o.delay);
  const QString safeText = o.delay == AutoDelay ? QString("--delay auto") : "--delay " + qs(o.delay);
  out.result.insert("fill_delay_us",
                    o.delay == AutoDelay
                        ? usText(out.result.value("delay_auto").toObject().value("delay_us").toDouble())
                        : qs(o.delay));
  const board::FlashLink link = session.link();
  const QString testArea = span(board::TestBase, board::TestBase + analysis::FillSize - 1);

  // The job's own generator: its fill and its probes, nothing shared.
  analysis::FillRandom random(link.clock);
  uint32_t seed = 0;
  if (o.fillFromFlash) {
    out.beginStep("Reading the fill", analysis::FillSize, "bytes");
    try {
      fill = analysis::readTestArea(link, analysis::FillSize, safeTicks, safeTicks, session.control());
    } catch (const board::Stopped& s) {
      interrupted("while reading the fill (" + count(s.done) + " of " + count(analysis::FillSize) +
                  " bytes); the flash is unchanged");
    }
  } else {
    if (!o.fill) {
      // As the window's Generate, but a given seed replaces the clock's.
      if (o.seed) {
        seed = *o.seed;
        random.generator.seed(seed);
      } else {
        seed = analysis::SeedNewFill(random);
      }
      fill = analysis::GenerateFill(random.generator);
    }
    analysis::FillStep current = analysis::FillStep::Erasing;
    int64_t mismatches = 0;
    try {
      mismatches = analysis::uploadTestFill(
          link, fill, safeTicks, safeTicks,
          [&](analysis::FillStep step) {
            current = step;
            if (step == analysis::FillStep::Erasing) out.beginStep("Erasing sector 7", 1, "sector");
            if (step == analysis::FillStep::Programming) {
              out.beginStep("Programming the fill", analysis::FillSize, "bytes");
            }
            if (step == analysis::FillStep::Verifying) out.beginStep("Verifying the fill", analysis::FillSize, "bytes");
          },
          session.control());
    } catch (const board::Stopped& s) {
      if (current == analysis::FillStep::Programming) {
        interrupted("while programming the fill: sector 7 (" + testArea + ") is erased and its first " + count(s.done) +
                    " bytes hold the fill; the rest of the flash is unchanged");
      }
      interrupted("while verifying the fill: sector 7 (" + testArea +
                  ") holds the fill; the rest of the flash is unchanged");
    }
    out.result.insert("fill_mismatches", static_cast<qint64>(mismatches));
    if (mismatches > 0) {
      throw Failure(ExitFlashDisagrees, "the fill did not verify: " + count(mismatches) + " of " +
                                            count(analysis::FillSize) + " bytes of sector 7 differ at " + safeText +
                                            " (both waits); no analysis was run");
    }
  }
  out.endStep();
  if (o.saveFill) {
    saveOutput(*o.saveFill, fill);
    out.result.insert("fill_saved", qs(*o.saveFill));
  }

  // A given seed makes the probe order reproducible; without one the
  // generator goes on from the fill it just drew (as the window's does), or,
  // with a fill from elsewhere, starts from the clock, and says where.
  if (o.fill || o.fillFromFlash) {
    seed = o.seed.value_or(platform::millisecondsOfDay(platform::clock().utcNow()));
    random.generator.seed(seed);
  }
  out.result.insert("seed", static_cast<qint64>(seed));

  analysis::DelayAnalysis analysis(mainText, offText, frequency, fill, o.probes);
  int64_t probesStarted = 0;
  analysis::AnalysisIo io;
  io.randomWord = [&] {
    ++probesStarted;
    return random.generator.word();
  };
  io.randomBit = [&] { return random.generator.bit(); };
  io.readTestByte = [&](uint16_t offset, int64_t main, int64_t off) {
    if (stop.load(std::memory_order_relaxed)) throw board::Stopped(probesStarted - 1);
    return board::readTestByteTimed(link, offset, main, off);
  };
  io.progress = [&](int) { out.advance(probesStarted); };
  out.beginStep("Analyzing", o.probes, "probes");
  QStringList report;
  try {
    report = analysis.run(io);
  } catch (const board::Stopped& s) {
    out.result.insert("probes_done", static_cast<qint64>(s.done));
    interrupted("after " + count(s.done) + " of " + count(o.probes) + " probes, no report written; sector 7 (" +
                testArea + ") holds the fill, the rest of the flash is unchanged");
  }
  out.endStep();
  out.result.insert("end_main_us", analysis.mainDelayText());
  out.result.insert("end_off_us", analysis.offDelayText());
  out.result.insert("report", QJsonArray::fromStringList(report));

  // The run's tally, its boundary fit and its late waits, for the JSON, the
  // CSV and the map.
  const delaymap::DelayMapData map = delaymap::DelayMapData::fromRun(
      analysis, session.boardEntry(), platform::dateTimeText(platform::clock().localNow()));
  out.result.insert("stretched", static_cast<qint64>(map.stretched));
  putCurve(out, map);
  if (o.csv) {
    // Whatever the file's extension: the option names the format.
    const QByteArray csv = analysis::tallyCsv(map.tally);
    saveOutput(*o.csv, std::span(reinterpret_cast<const uint8_t*>(csv.constData()), static_cast<size_t>(csv.size())));
    out.result.insert("csv_file", qs(*o.csv));
  }
  if (o.map) {
    saveMapOption(*o.map, map);
    out.result.insert("map_file", qs(*o.map));
  }

  if (o.report) {
    QByteArray text;
    for (const QString& line : report) text += line.toUtf8() + '\n';
    saveOutput(*o.report, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.constData()),
                                                   static_cast<size_t>(text.size())));
    out.result.insert("report_file", qs(*o.report));
    out.summary("Analysed " + count(o.probes) + " probes from " + mainText + "/" + offText + " \u00B5s (seed " +
                count(seed) + "); the report is in " + qs(*o.report) + ".");
  } else {
    for (const QString& line : report) out.data(line);
    // The report itself does not name the seed; without it the run cannot
    // be repeated.
    if (!out.json()) out.note("seed " + count(seed) + " (--seed " + count(seed) + " repeats this run)");
  }
}

}  // namespace cli
