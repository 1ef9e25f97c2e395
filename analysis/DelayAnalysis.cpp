/*
 * Probes a flash with a random staircase over two delays, main and off, both counted in tenths of
 * a microsecond, and reports how often reads failed at each pair. The start values are checked
 * first; then DelayAnalysis::run reads a random offset, compares the byte with the fill, records
 * the outcome in a TallyTable and lets nextStep choose the next pair. The table stores only the
 * stretch of rows and cells around the delays visited, growing either way as the staircase moves.
 * After the last probe, or a stop, the table becomes the report and is kept as the tally.
 */
#include "analysis/DelayAnalysis.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "analysis/TestArea.h"
#include "board/Ticks.h"
#include "platform/NumberText.h"
#include "platform/TextForms.h"
#include "platform/UserError.h"

namespace analysis {

// --- The staircase -----------------------------------------------------------

namespace {

// The third field is true when a coin chose the delay and false when there was no choice to make.
StaircaseStep raiseByCoin(const std::function<bool()>& randomBit) {
  return randomBit() ? StaircaseStep{Delay::Main, +1, true} : StaircaseStep{Delay::Off, +1, true};
}

}  // namespace

// A failure lengthens one delay by a tenth and a pass shortens one, so the walk hovers around the
// pairs where reads begin to fail. The coin is drawn only when both delays could move: with main
// above its floor and off at 0, a pass lowers main without calling randomBit. How many coins a run
// uses therefore depends on its outcomes.
StaircaseStep nextStep(bool failed, int32_t mainTenths, int32_t offTenths, const std::function<bool()>& randomBit) {
  if (failed) return raiseByCoin(randomBit);
  const bool mainMayFall = mainTenths > MainFloorTenths;
  const bool offMayFall = offTenths > 0;
  if (mainMayFall && offMayFall) {
    return randomBit() ? StaircaseStep{Delay::Main, -1, true} : StaircaseStep{Delay::Off, -1, true};
  }
  if (mainMayFall) return {Delay::Main, -1, false};
  if (offMayFall) return {Delay::Off, -1, false};
  // Both at their floor and still passing: move up rather than stand still,
  // so every probe moves the staircase.
  return raiseByCoin(randomBit);
}

// --- The tally ---------------------------------------------------------------

namespace {

constexpr int32_t RowMargin = 16;
constexpr int32_t CellMargin = 4;

// Callers add the margin to the index in int32_t, so an index within margin of the maximum is
// refused before that sum can overflow.
void requireIndex(int32_t index, int32_t margin) {
  if (index < 0) throw std::out_of_range("TallyTable: negative index");
  if (index > std::numeric_limits<int32_t>::max() - margin) throw std::length_error("TallyTable: index too large");
}

}  // namespace

// Makes room for a row that is not stored yet. Element 0 of rows_ stands for main delay
// firstStoredRow_, and firstStoredRow_ plus the stored size must equal rowCount_ after each
// branch. A first request for 160 stores rows 160 to 175 and sets rowCount_ to 176.
void TallyTable::growRows(int32_t mainTenths) {
  requireIndex(mainTenths, RowMargin);
  if (rows_.empty()) {
    rows_.resize(static_cast<std::size_t>(RowMargin));
    firstStoredRow_ = mainTenths;
    rowCount_ = mainTenths + RowMargin;
    return;
  }
  if (mainTenths >= rowCount_) {
    rows_.resize(static_cast<std::size_t>(mainTenths + RowMargin - firstStoredRow_));
    rowCount_ = mainTenths + RowMargin;
    return;
  }
  // The row exists but was never stored. Store at least as many rows again
  // below it, so a staircase walking down reallocates only now and then.
  const auto stored = static_cast<int32_t>(rows_.size());
  // Going down at least doubles the storage unless row 0 is reached: with 160 to 175 stored, a
  // request for 159 starts the table at 144, and a later one for 143 starts it at 112. The inner
  // min covers a request further down than that.
  const int32_t newFirst = std::max(0, std::min(mainTenths, firstStoredRow_ - std::max(RowMargin, stored)));
  std::vector<Row> grown(static_cast<std::size_t>(firstStoredRow_ - newFirst + stored));
  // Old rows shift up by the number of rows added below, so each still answers for the same main
  // delay once firstStoredRow_ is updated.
  std::move(rows_.begin(), rows_.end(), grown.begin() + (firstStoredRow_ - newFirst));
  rows_.swap(grown);
  firstStoredRow_ = newFirst;
}

// Works like growRows within one row: firstStored is the off delay of cells[0], and length is one
// past the last stored off delay. A first cell at off 20 stores 20 to 23 with length 24; a later
// request for 19 extends the stretch down to 16.
void TallyTable::growRow(Row& row, int32_t offTenths) {
  requireIndex(offTenths, CellMargin);
  if (offTenths >= row.length) {
    const int32_t first = row.cells.empty() ? offTenths : row.firstStored;
    row.cells.resize(static_cast<std::size_t>(offTenths + CellMargin - first));
    row.firstStored = first;
    row.length = offTenths + CellMargin;
    return;
  }
  // As for rows: the cell exists, but below the stored stretch.
  const auto stored = static_cast<int32_t>(row.cells.size());
  const int32_t newFirst = std::max(0, std::min(offTenths, row.firstStored - std::max(CellMargin, stored)));
  std::vector<TallyCell> grown(static_cast<std::size_t>(row.firstStored - newFirst + stored));
  std::copy(row.cells.begin(), row.cells.end(), grown.begin() + (row.firstStored - newFirst));
  row.cells.swap(grown);
  row.firstStored = newFirst;
}

// The length counts from off 0, so it includes cells below the stored stretch, for which at()
// returns an empty cell. A row outside the stored range has length 0.
int32_t TallyTable::rowLength(int32_t mainTenths) const noexcept {
  const int64_t r = static_cast<int64_t>(mainTenths) - firstStoredRow_;
  if (r < 0 || r >= static_cast<int64_t>(rows_.size())) return 0;
  return rows_[static_cast<std::size_t>(r)].length;
}

TallyCell TallyTable::at(int32_t mainTenths, int32_t offTenths) const noexcept {
  // Subtracting in 64 bits keeps extreme or negative arguments from overflowing, so they fall
  // through to the range check.
  const int64_t r = static_cast<int64_t>(mainTenths) - firstStoredRow_;
  if (r < 0 || r >= static_cast<int64_t>(rows_.size())) return {};
  const Row& row = rows_[static_cast<std::size_t>(r)];
  const int64_t c = static_cast<int64_t>(offTenths) - row.firstStored;
  if (c < 0 || c >= static_cast<int64_t>(row.cells.size())) return {};
  return row.cells[static_cast<std::size_t>(c)];
}

// --- Texts -------------------------------------------------------------------

namespace {

const QString Micro = QStringLiteral("\u00B5s");

}  // namespace

QString delayText(int32_t tenths) { return platform::floatText(static_cast<long double>(tenths) / 10.0L); }

// A single probe has no meaningful rate and is worded as an outcome; from two on, the counts
// follow the percentage, as in "(1/4)".
QString failureRateText(int32_t fails, int32_t total) {
  if (total == 1) return fails == 0 ? QStringLiteral("Passed") : QStringLiteral("Failed");
  return platform::percentText(fails, total) + QStringLiteral("% Failure (") + platform::decimalText(fails) + u'/' +
         platform::decimalText(total) + u')';
}

QString rowHeading(int32_t mainTenths) { return QStringLiteral("\tMain: ") + delayText(mainTenths) + Micro; }

QString cellLine(int32_t offTenths, const TallyCell& cell) {
  return delayText(offTenths) + Micro + QStringLiteral(": ") + failureRateText(cell.Fails, cell.Total);
}

QStringList reportLines(const TallyTable& table) {
  QStringList lines;
  // No row has a negative index, so -1 makes the first visited cell print its heading. One heading
  // per row relies on forEachVisited finishing a row before it starts the next.
  int32_t headedRow = -1;
  table.forEachVisited([&](int32_t mainTenths, int32_t offTenths, const TallyCell& cell) {
    if (mainTenths != headedRow) {
      lines.append(rowHeading(mainTenths));
      headedRow = mainTenths;
    }
    lines.append(cellLine(offTenths, cell));
  });
  return lines;
}

QString stoppedText(int32_t probes) {
  return "Stopped after " + platform::decimalText(probes) + (probes == 1 ? " probe." : " probes.");
}

QString progressText(int percent) {
  return QStringLiteral("Analyzing(") + platform::decimalText(percent) + QStringLiteral("%)\u2026");
}

// --- The run -----------------------------------------------------------------

namespace {

// The start delay in tenths, or a UserError naming the delay. Values far out
// of range are refused before rounding, which would report an overflow
// instead of the limit.
int32_t startTenths(const QString& which, const QString& text, long double microseconds) {
  const QString shown = text.trimmed() + QStringLiteral(" \u00B5s");
  const QString negative = QStringLiteral("The ") + which + QStringLiteral(" delay must not be negative: ") + shown;
  const QString tooLarge = QStringLiteral("The ") + which + QStringLiteral(" delay must be at most ") +
                           platform::decimalText(MaxStartMicroseconds) + QStringLiteral(" \u00B5s: ") + shown;
  // These limits are deliberately loose. Values nearer the range go on to the check in whole
  // tenths below, which decides what is accepted, so a value that rounds onto a limit passes.
  if (microseconds < -1.0L) throw platform::UserError(negative);
  if (microseconds > 2.0L * MaxStartMicroseconds) throw platform::UserError(tooLarge);
  const int64_t tenths = board::tenthsFromText(text);
  if (tenths < 0) throw platform::UserError(negative);
  if (tenths > MaxStartTenths) throw platform::UserError(tooLarge);
  return static_cast<int32_t>(tenths);
}

}  // namespace

AnalysisStart checkAnalysisStart(const QString& mainText, const QString& offText, int32_t probeCount,
                                 std::optional<std::size_t> fillSize) {
  // Both texts must be numbers before either is judged by its range.
  const long double mainMicroseconds = platform::textToFloat(mainText);
  const long double offMicroseconds = platform::textToFloat(offText);
  AnalysisStart start;
  start.mainTenths = startTenths(QStringLiteral("main"), mainText, mainMicroseconds);
  start.offTenths = startTenths(QStringLiteral("off"), offText, offMicroseconds);
  // Without a fill size this check is skipped, so the delays and probe count can be judged on
  // their own.
  if (fillSize) requireFillSize(static_cast<int64_t>(*fillSize), QString());
  if (probeCount < 1) {
    throw platform::UserError(QStringLiteral("The probe count must be at least 1, not ") +
                              platform::decimalText(probeCount));
  }
  return start;
}

DelayAnalysis::DelayAnalysis(const QString& mainText, const QString& offText, int64_t ticksPerSecond,
                             std::span<const uint8_t> fill, int32_t probeCount)
    : ticksPerSecond_(ticksPerSecond),
      stretchLimitTicks_(board::ticksFromTenths(StretchLimitTenths, ticksPerSecond)),
      probeCount_(probeCount) {
  // Throws before any delay or the fill is stored. The fill is then copied, so the caller's span
  // need not outlive the constructor.
  const AnalysisStart start = checkAnalysisStart(mainText, offText, probeCount, fill.size());
  startMainTenths_ = start.mainTenths;
  startOffTenths_ = start.offTenths;
  fill_.assign(fill.begin(), fill.end());
  mainTenths_ = startMainTenths_;
  offTenths_ = startOffTenths_;
}

// Each call starts afresh from the start delays with an empty tally, so one object can run
// repeatedly. The callbacks are checked before anything is reset; only io.stop may be null. If a
// callback throws midway, tally_ stays empty, because the results are gathered in a local table
// until the end.
QStringList DelayAnalysis::run(const AnalysisIo& io) {
  if (!io.randomWord || !io.randomBit || !io.readTestByte || !io.progress) {
    throw std::invalid_argument("DelayAnalysis::run: every AnalysisIo callback must be set");
  }
  mainTenths_ = startMainTenths_;
  offTenths_ = startOffTenths_;
  tally_ = TallyTable();
  stoppedAfter_.reset();
  TallyTable table;
  int reportedPercent = 0;
  for (int32_t probe = 1; probe <= probeCount_; ++probe) {
    // Relaxed order is enough because only the flag's own value matters here.
    if (io.stop != nullptr && io.stop->load(std::memory_order_relaxed)) {
      // Counts finished probes, so a stop ahead of the first gives 0. The current delays have by
      // then already moved to the pair of the probe that was not made. The probes done so far are
      // still reported below.
      stoppedAfter_ = probe - 1;
      break;
    }
    const int64_t mainTicks = board::ticksFromTenths(mainTenths_, ticksPerSecond_);
    const int64_t offTicks = board::ticksFromTenths(offTenths_, ticksPerSecond_);
    const uint16_t offset = io.randomWord();
    // The first read settles the flash at these delays; its byte is not judged.
    const board::TestRead settle = io.readTestByte(offset, mainTicks, offTicks);
    const board::TestRead read = io.readTestByte(offset, mainTicks, offTicks);
    // The offset can be any 16-bit value, so the fill has to cover all 65,536 of them.
    const bool failed = read.value != fill_[offset];
    // A late wait in either read marks the probe, since the settling read also shapes what the
    // second one finds. Lateness exactly at the limit does not count.
    const bool stretched = std::max(settle.lateTicks, read.lateTicks) > stretchLimitTicks_;
    table.record(mainTenths_, offTenths_, failed, stretched);
    // With ProbeCount probes a new percent begins exactly at every
    // ProgressEvery probes.
    const auto percent = static_cast<int>(platform::wholePercent(probe, probeCount_));
    // Each percentage is reported at most once, and small runs skip some: 50 probes report 2, 4, 6
    // and so on.
    if (percent > reportedPercent) {
      reportedPercent = percent;
      io.progress(percent);
    }
    // The step after the last probe is still decided, coin included, so the
    // run draws the same coins whatever the probe count; only its move is
    // dropped, leaving the delays of the last probe.
    const StaircaseStep step = nextStep(failed, mainTenths_, offTenths_, io.randomBit);
    if (probe < probeCount_) applyStep(step, mainTenths_, offTenths_);
  }
  // The report has to be built before the table is moved into tally_.
  QStringList report = reportLines(table);
  tally_ = std::move(table);
  return report;
}

}  // namespace analysis
