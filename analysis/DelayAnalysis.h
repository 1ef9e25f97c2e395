#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "analysis/TestFill.h"
#include "board/FlashOperations.h"
#include "board/FlashProtocol.h"
#include "board/Ticks.h"

// The delay analysis: a staircase that walks the main and off read delays
// towards the edge where the board's flash starts returning wrong bytes,
// tallies every probe per delay pair and reports the failure rate of each
// pair it visited. Plain code, no widgets: the analysis window supplies the
// board access and the random numbers through AnalysisIo.
namespace analysis {

inline constexpr int32_t ProbeCount = 102'400;
inline constexpr int32_t ProgressEvery = 1024;
// Start delays beyond this are refused; delays may still creep past it while
// the run goes on (by at most one tenth per probe).
inline constexpr int32_t MaxStartMicroseconds = board::MaxDelayMicroseconds;
inline constexpr int32_t MaxStartTenths = MaxStartMicroseconds * 10;
// A probe reads at a random 16-bit offset: the fill must cover every one.
static_assert(FillSize == 65'536);
// After a pass the main delay is only lowered while above 10.0 µs.
inline constexpr int32_t MainFloorTenths = 100;
// A probe counts as stretched when one of its waits ended more than this
// late: the delay it tested was then longer than the one it is tallied at.
inline constexpr int32_t StretchLimitTenths = 10;

// --- The staircase -----------------------------------------------------------

enum class Delay : uint8_t { Main, Off };

// One step of the staircase: exactly one delay moves by exactly one tenth.
struct StaircaseStep {
  Delay delay;
  int32_t change;  // +1 or -1
  bool coinDrawn;  // whether randomBit was asked to choose the delay
};

// After a failure one delay rises; after a pass one falls, the main delay
// never below MainFloorTenths and the off delay never below zero. Where both
// may move, a coin picks (true: main, false: off); where neither may fall,
// a pass raises one by a coin instead. randomBit is called only when a coin
// decides.
StaircaseStep nextStep(bool failed, int32_t mainTenths, int32_t offTenths, const std::function<bool()>& randomBit);

inline void applyStep(const StaircaseStep& step, int32_t& mainTenths, int32_t& offTenths) {
  (step.delay == Delay::Main ? mainTenths : offTenths) += step.change;
}

// --- The tally ---------------------------------------------------------------

struct TallyCell {
  int32_t Fails = 0;
  int32_t Total = 0;  // 0: never visited
  // Probes among Total with a wait that ended late; the report leaves them
  // out, the delay map marks cells where they are common.
  int32_t Stretched = 0;
  // Failures among Stretched, so a fit can leave stretched probes out whole.
  int32_t StretchedFails = 0;
};

// Probe counts indexed by main tenths (rows) and off tenths (cells of a row).
// Logically every row below rowCount() exists and every cell below its row's
// rowLength() exists, zero until visited. A missing row makes the row count
// MainTenths + 16; a missing cell makes its row's length OffTenths + 4; the
// table never shrinks.
//
// Only the stretch of each row that was visited is stored, and only the
// stretch of rows that was visited: a run that starts near the 100,000 µs
// limit and creeps upward would otherwise allocate a million cells per row
// for tens of thousands of rows.
class TallyTable {
 public:
  // The cell, growing the table when it does not hold it yet. Both indexes
  // must be at least zero.
  TallyCell& cell(int32_t mainTenths, int32_t offTenths) {
    if (mainTenths >= rowCount_ || mainTenths < firstStoredRow_) growRows(mainTenths);
    Row& row = rows_[static_cast<std::size_t>(mainTenths - firstStoredRow_)];
    if (offTenths >= row.length || offTenths < row.firstStored) growRow(row, offTenths);
    return row.cells[static_cast<std::size_t>(offTenths - row.firstStored)];
  }

  void record(int32_t mainTenths, int32_t offTenths, bool failed, bool stretched = false) {
    TallyCell& c = cell(mainTenths, offTenths);
    c.Fails += failed ? 1 : 0;
    c.Total += 1;
    c.Stretched += stretched ? 1 : 0;
    c.StretchedFails += failed && stretched ? 1 : 0;
  }

  int32_t rowCount() const noexcept { return rowCount_; }
  // 0 for a row that never held a cell.
  int32_t rowLength(int32_t mainTenths) const noexcept;
  // The cell without growing the table; a zero cell where it holds none.
  TallyCell at(int32_t mainTenths, int32_t offTenths) const noexcept;

  // Calls visit(mainTenths, offTenths, cell) for every cell with Total > 0,
  // rows ascending, cells ascending within a row.
  template <typename Visit>
  void forEachVisited(Visit&& visit) const {
    for (std::size_t r = 0; r < rows_.size(); ++r) {
      const Row& row = rows_[r];
      for (std::size_t c = 0; c < row.cells.size(); ++c) {
        if (row.cells[c].Total != 0) {
          visit(firstStoredRow_ + static_cast<int32_t>(r), row.firstStored + static_cast<int32_t>(c), row.cells[c]);
        }
      }
    }
  }

 private:
  struct Row {
    int32_t length = 0;       // cells 0 .. length-1 exist
    int32_t firstStored = 0;  // cells[k] is the cell at off tenths firstStored + k
    std::vector<TallyCell> cells;
  };

  void growRows(int32_t mainTenths);
  static void growRow(Row& row, int32_t offTenths);

  int32_t rowCount_ = 0;
  // rows_[k] is row firstStoredRow_ + k; rows_ reaches up to rowCount_.
  int32_t firstStoredRow_ = 0;
  std::vector<Row> rows_;
};

// --- Texts -------------------------------------------------------------------

// A delay in tenths as the edits and the report show it, in µs: "12.8".
QString delayText(int32_t tenths);

// "Passed" / "Failed" for a single visit, else "33.33% Failure (1/3)": the
// percentage rounded to two decimals, halves to even. total must be >= 1.
QString failureRateText(int32_t fails, int32_t total);

// "\tMain: 12.2µs", the line above the first visited cell of a row.
QString rowHeading(int32_t mainTenths);

// "0.5µs: 9.38% Failure (3/32)".
QString cellLine(int32_t offTenths, const TallyCell& cell);

// The report: per row with a visited cell its heading, then a line per
// visited cell; rows and cells ascending.
QStringList reportLines(const TallyTable& table);

// "Analyzing(37%)…", the progress line the window shows.
QString progressText(int percent);

// --- The run -----------------------------------------------------------------

// Everything the run needs from the outside. All four must be set.
struct AnalysisIo {
  // 0..65535, the offset of the next probe.
  std::function<uint16_t()> randomWord;
  // The staircase's coin; see nextStep.
  std::function<bool()> randomBit;
  // Reads the test byte at `offset` with the given delays in counter ticks,
  // and says how late its waits ended (board::readTestByteTimed); a bare
  // byte counts as on time.
  std::function<board::TestRead(uint16_t offset, int64_t mainTicks, int64_t offTicks)> readTestByte;
  // Whenever the share of probes done reaches a new whole percent, 1..100:
  // with ProbeCount probes after every ProgressEvery probes. mainTenths() and
  // offTenths() are those of the probe just finished.
  std::function<void(int percent)> progress;
  // Optional: when set, read before each probe; a run that finds it set
  // ends there and reports the probes done so far (see stoppedAfter()).
  const board::StopFlag* stop = nullptr;
};

// "Stopped after 37888 probes.", the line before a stopped run's report.
QString stoppedText(int32_t probes);

// One analysis: the start delays checked and converted on construction, then
// run() probes probeCount times (the window: ProbeCount) and returns the
// report.
//
// The window is meant to use it like this:
//   analysis::DelayAnalysis analysis(mainEdit->text(), offEdit->text(), ticksPerSecond, fill);
//   io.readTestByte = [&](offset, mainTicks, offTicks) { store the ticks in the form's fields; read; };
//   io.progress = [&](int percent) { show analysis.mainDelayText(), offDelayText(), progressText(percent) };
//   try { lines = analysis.run(io); } catch (...) { show the delays; throw; }
//   show the delays; append lines.
// The edits are not updated per probe: setting a text costs more than the
// probe's own delays.
// The start of a run as a DelayAnalysis judges it, for a caller that checks
// its settings before it has a fill (or any board traffic): throws
// platform::UserError when a text is no number (checked first, main then off),
// when a start delay rounds to below 0 or above MaxStartTenths, when a fill
// size is given that is not FillSize, or when probeCount is below 1.
struct AnalysisStart {
  int32_t mainTenths = 0;
  int32_t offTenths = 0;
};
AnalysisStart checkAnalysisStart(const QString& mainText, const QString& offText, int32_t probeCount,
                                 std::optional<std::size_t> fillSize = std::nullopt);

class DelayAnalysis {
 public:
  // Throws platform::UserError when a text is no number (checked first, main
  // then off), when a start delay rounds to below 0 or above MaxStartTenths,
  // or when fill does not hold exactly FillSize bytes, or probeCount is below
  // 1. fill is copied.
  DelayAnalysis(const QString& mainText, const QString& offText, int64_t ticksPerSecond, std::span<const uint8_t> fill,
                int32_t probeCount = ProbeCount);

  // Runs the staircase from the start delays and returns the report lines.
  // Any exception (from a callback, or std::bad_alloc while the tally grows)
  // abandons the run and propagates; the delays then stay those of the last
  // probe begun, and no tally is kept. May be run again; each run starts over.
  QStringList run(const AnalysisIo& io);

  // The tally of the last run that completed, for the delay map; empty
  // before one has and after a run was abandoned.
  const TallyTable& tally() const noexcept { return tally_; }
  int32_t startMainTenths() const noexcept { return startMainTenths_; }
  int32_t startOffTenths() const noexcept { return startOffTenths_; }

  // The delays of the probe in progress, or of the last probe after a run.
  int32_t mainTenths() const noexcept { return mainTenths_; }
  int32_t offTenths() const noexcept { return offTenths_; }
  QString mainDelayText() const { return delayText(mainTenths_); }
  QString offDelayText() const { return delayText(offTenths_); }
  int32_t probeCount() const noexcept { return probeCount_; }
  // The probes the last run did before its stop flag ended it; none when it
  // ran to its end.
  std::optional<int32_t> stoppedAfter() const noexcept { return stoppedAfter_; }

 private:
  int32_t startMainTenths_ = 0;
  int32_t startOffTenths_ = 0;
  int32_t mainTenths_ = 0;
  int32_t offTenths_ = 0;
  int64_t ticksPerSecond_ = 0;
  int64_t stretchLimitTicks_ = 0;
  int32_t probeCount_ = ProbeCount;
  std::optional<int32_t> stoppedAfter_;
  std::vector<uint8_t> fill_;
  TallyTable tally_;
};

}  // namespace analysis
