/*
 * Writes what a command has to say: text lines, a table, one JSON object, and progress redrawn in
 * place on a terminal. Commands report through beginStep(), advance() and endStep(), or the board
 * versions of these, which store the state and draw at a limited rate; a ticker thread redraws the
 * same state while no report comes. One recursive mutex guards that state, as the public methods
 * call each other while holding it. finish() closes the progress line and prints the object, so
 * result has to be filled before it.
 */
#include "cli/Output.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>
#include <cmath>

#include "cli/Interrupt.h"
#include "cli/Options.h"
#include "platform/FileNames.h"
#include "platform/NumberText.h"

namespace cli {
namespace {

// Counted from the start of the command, not of the step, so a short command draws no progress at
// all.
constexpr std::chrono::milliseconds QuietStart{1000};
constexpr std::chrono::milliseconds RedrawEvery{100};
// A rate over less work than this says nothing (a block done in a
// microsecond is no speed).
constexpr double RateAfterSeconds = 1.0;
// How often a line is redrawn when no progress comes (an erase).
constexpr std::chrono::milliseconds TickEvery{250};

QString clockText(double seconds) {
  // Rounded to whole seconds before splitting, so 59.6 becomes "1:00" and not "0:60". Minutes are
  // not carried into hours: 3600 gives "60:00".
  const auto whole = static_cast<int64_t>(std::llround(std::max(seconds, 0.0)));
  return QString("%1:%2").arg(whole / 60).arg(whole % 60, 2, 10, QChar('0'));
}

// File names that are not UTF-8 cannot go into JSON as they are: their
// stray bytes are written as \xNN, as in messages.
QJsonValue shownJson(const QJsonValue& value) {
  if (value.isString()) return platform::shownText(value.toString());
  if (value.isArray()) {
    QJsonArray array;
    for (const QJsonValue& item : value.toArray()) array.append(shownJson(item));
    return array;
  }
  if (value.isObject()) {
    QJsonObject object;
    const QJsonObject in = value.toObject();
    // Only values are rewritten; keys go in as they are. Numbers, booleans and null fall through
    // to the last return unchanged.
    for (auto i = in.begin(); i != in.end(); ++i) object.insert(i.key(), shownJson(i.value()));
    return object;
  }
  return value;
}

QJsonObject shownJson(const QJsonObject& object) { return shownJson(QJsonValue(object)).toObject(); }

}  // namespace

Output::Output(bool json, bool quiet, bool stderrIsTerminal, std::FILE* out, std::FILE* err)
    : json_(json), quiet_(quiet), showProgress_(stderrIsTerminal && !quiet), out_(out), err_(err), text_(out) {
  // Started in the body, when all members the thread uses are built. Without progress there is no
  // thread, and the destructor's joinable() test covers that.
  if (showProgress_) ticker_ = std::thread([this] { tick(); });
}

Output::~Output() {
  {
    // Set under the lock so that the ticker cannot miss it between testing closing_ and going to
    // sleep. The lock is released before join(), since the ticker needs it to wake up and leave.
    const std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

void Output::tick() {
  std::unique_lock lock(mutex_);
  // The wait gives up the mutex while it sleeps and returns false on a timeout, which is when a
  // redraw may be due. A draw by advance() less than 250 ms ago makes this round skip.
  while (!wake_.wait_for(lock, TickEvery, [this] { return closing_; })) {
    const Clock::time_point now = Clock::now();
    if (now - commandStart_ < QuietStart || now - lastDraw_ < TickEvery) continue;
    if (!boardLines_.empty()) {
      lastDraw_ = now;
      drawBoards();
    } else if (stepRunning_) {
      lastDraw_ = now;
      draw(stepDone_);
    }
  }
}

void Output::writeLine(std::FILE* stream, const QString& line) {
  const std::lock_guard lock(mutex_);
  if (lineWidth_ > 0) {
    // A message must not land in the middle of the progress line (stdout
    // and stderr usually share the terminal).
    std::fputc('\n', err_);
    // With the width at 0 the next draw starts a fresh line and pads nothing, and endStep() adds
    // no second newline.
    lineWidth_ = 0;
  }
  const QByteArray bytes = platform::shownText(line).toUtf8();
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

// Still printed with --quiet, unlike summary(): the data is what the user asked for.
void Output::data(const QString& line) {
  if (!json_) writeLine(text_, line);
}

void Output::summary(const QString& line) {
  if (!json_ && !quiet_) writeLine(text_, line);
}

void Output::error(const QString& message) {
  QString oneLine = message;
  oneLine.replace('\n', ' ');
  writeLine(err_, "vorlin-flash: " + oneLine);
}

void Output::note(const QString& line) {
  if (!quiet_) error(line);
}

void Output::setAbruptState(const QString& whatTheFlashHolds) {
  {
    const std::lock_guard lock(mutex_);
    abruptState_ = whatTheFlashHolds;
  }
  prepareAbruptEnd();
}

void Output::prepareAbruptEnd(const QString& whatTheFlashHolds) noexcept {
  try {
    const std::lock_guard lock(mutex_);
    if (!json_) return;
    const QString error = "interrupted by a second Ctrl+C, which ended the program at once; " +
                          (whatTheFlashHolds.isEmpty() ? abruptState_ : whatTheFlashHolds);
    // A copy, so the failure keys set here do not stay in result when the command goes on and ends
    // well. The seconds are those at this call, not at the later Ctrl+C.
    QJsonObject object = result;
    object.insert("ok", false);
    object.insert("exit_code", ExitInterrupted);
    object.insert("interrupted", true);
    object.insert("ended_at_once", true);
    object.insert("error", error);
    object.insert("seconds", std::chrono::duration<double>(Clock::now() - commandStart_).count());
    QByteArray text = QJsonDocument(shownJson(object)).toJson(QJsonDocument::Compact) + '\n';
    // Measured in UTF-8 bytes with the newline, as that is what has to fit. The short form drops
    // the seconds and whatever the command had added to result, except its name.
    if (static_cast<size_t>(text.size()) > AbruptEndCapacity) {
      // Too long to keep ready: the keys that say how it ended.
      object = QJsonObject{{"command", result.value("command")},
                           {"ok", false},
                           {"exit_code", ExitInterrupted},
                           {"interrupted", true},
                           {"ended_at_once", true},
                           {"error", error}};
      text = QJsonDocument(shownJson(object)).toJson(QJsonDocument::Compact) + '\n';
    }
    cli::prepareAbruptEnd(text);
  } catch (...) {
    // Nothing ready is better than a stale state.
    clearAbruptEnd();
  }
}

void Output::finish(int exitCode, const QString& errorMessage) {
  const std::lock_guard lock(mutex_);
  // The object goes out now: a second Ctrl+C from here on adds nothing.
  clearAbruptEnd();
  // Ends the progress line first, so that the object does not start in the middle of it on a
  // shared terminal.
  endStep();
  if (!json_) return;
  result.insert("ok", exitCode == 0);
  result.insert("exit_code", exitCode);
  if (!errorMessage.isEmpty()) result.insert("error", errorMessage);
  result.insert("seconds", std::chrono::duration<double>(Clock::now() - commandStart_).count());
  const QByteArray text = QJsonDocument(shownJson(result)).toJson(QJsonDocument::Compact);
  std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

void Output::beginStep(const QString& what, int64_t total, const QString& unit) {
  const std::lock_guard lock(mutex_);
  // Closes the line of a step still running, while stepWhat_ and the counts still describe that
  // step.
  endStep();
  stepWhat_ = what;
  stepUnit_ = unit;
  stepTotal_ = total;
  stepDone_ = 0;
  stepStart_ = Clock::now();
  stepRate_ = {};
  stepRunning_ = true;
  // The clock's epoch counts as a draw long ago, so the first report is not held back by
  // RedrawEvery.
  lastDraw_ = Clock::time_point{};
}

void Output::advance(int64_t done) {
  const std::lock_guard lock(mutex_);
  stepDone_ = done;
  const Clock::time_point now = Clock::now();
  // Noted before the returns below, so the rate is measured from the step's first report even when
  // nothing is drawn yet.
  stepRate_.note(done, now);
  if (!showProgress_) return;
  if (now - commandStart_ < QuietStart) return;
  // The final count is let through even within 100 ms of the last draw, so the line can reach its
  // total.
  if (now - lastDraw_ < RedrawEvery && done != stepTotal_) return;
  lastDraw_ = now;
  draw(done);
}

void Output::endStep() {
  const std::lock_guard lock(mutex_);
  stepRunning_ = false;
  // A width of 0 means no line is on screen, and a step that was never shown leaves no output.
  // Otherwise the last draw shows counts that advance() had skipped.
  if (lineWidth_ == 0) return;
  draw(stepDone_);
  std::fputc('\n', err_);
  std::fflush(err_);
  lineWidth_ = 0;
}

void Output::beginBoards(const QStringList& labels) {
  const std::lock_guard lock(mutex_);
  endStep();
  boardLines_.clear();
  for (const QString& label : labels)
    boardLines_.push_back({label, QString("Waiting"), QString(), 0, 0, Clock::now(), {}});
  boardLinesDrawn_ = false;
  lastDraw_ = Clock::time_point{};
}

void Output::advanceBoard(size_t board, const QString& what, int64_t done, int64_t total, const QString& unit) {
  const std::lock_guard lock(mutex_);
  if (board >= boardLines_.size()) return;
  BoardLine& line = boardLines_[board];
  const Clock::time_point now = Clock::now();
  // A new text means a new phase for this board: its time and rate start over, or the old phase's
  // speed would distort the time left.
  if (line.what != what) {
    line.start = now;
    line.rate = {};
  }
  line.rate.note(done, now);
  line.what = what;
  line.unit = unit;
  line.done = done;
  line.total = total;
  if (!showProgress_) return;
  // Unlike in advance(), a board's final count may be skipped here; a later draw or endBoards()
  // shows it.
  if (now - commandStart_ < QuietStart || now - lastDraw_ < RedrawEvery) return;
  lastDraw_ = now;
  drawBoards();
}

void Output::endBoards() {
  const std::lock_guard lock(mutex_);
  if (boardLinesDrawn_) drawBoards();
  boardLines_.clear();
  boardLinesDrawn_ = false;
}

void Output::drawBoards() {
  QString text;
  // Back to the first board's line, then each line over its old self.
  if (boardLinesDrawn_) text += QString("\x1b[%1A").arg(boardLines_.size());
  const Clock::time_point now = Clock::now();
  for (const BoardLine& line : boardLines_) {
    const QString progress = line.total > 0
                                 ? progressAt(line.what, line.done, line.total, line.unit, line.start, line.rate, now)
                                 : line.what;
    // The closing sequence clears the rest of the line, so a shorter text leaves nothing of the
    // longer one before it.
    text += "\r" + line.label + ": " + progress + "\x1b[K\n";
  }
  const QByteArray bytes = text.toUtf8();
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), err_);
  std::fflush(err_);
  boardLinesDrawn_ = true;
}

QString Output::boardTableText(const std::vector<BoardRow>& rows) {
  const BoardRow head{"board", "name", "device ID", "plan", "bytes", "result", "seconds"};
  const auto cells = [](const BoardRow& r) {
    return std::vector<QString>{r.board, r.name, r.deviceId, r.plan, r.bytes, r.result, r.seconds};
  };
  // One width for each cell that the lambda above lists; a new column needs this count, the header
  // and the number columns below changed too.
  std::vector<qsizetype> width(7, 0);
  for (const BoardRow& r : rows) {
    const auto c = cells(r);
    for (size_t i = 0; i < c.size(); ++i) width[i] = std::max(width[i], c[i].size());
  }
  const auto h = cells(head);
  // The header counts as well: under "bytes" a lone "512" is padded to five characters.
  for (size_t i = 0; i < h.size(); ++i) width[i] = std::max(width[i], h[i].size());
  QString text;
  const auto line = [&](const std::vector<QString>& c) {
    QString l;
    for (size_t i = 0; i < c.size(); ++i) {
      // Numbers to the right, words to the left; the result, last but one,
      // may be long and is padded only to keep the seconds in their column.
      const bool number = i == 0 || i == 4 || i == 6;
      l += number ? c[i].rightJustified(width[i]) : c[i].leftJustified(width[i]);
      if (i + 1 < c.size()) l += "  ";
    }
    while (l.endsWith(' ')) l.chop(1);
    return l;
  };
  text += line(h);
  for (const BoardRow& r : rows) text += "\n" + line(cells(r));
  return text;
}

void Output::boardTable(const std::vector<BoardRow>& rows) {
  const std::lock_guard lock(mutex_);
  if (json_ || quiet_) return;
  // The whole table goes out in one call, so no other line can land between its rows. writeLine()
  // takes the mutex again, which a recursive one allows.
  writeLine(text_, boardTableText(rows));
}

QString Output::progressText(const QString& what, int64_t done, int64_t total, const QString& unit, double secondsSoFar,
                             int64_t rateDone, double rateSeconds) {
  const int64_t percent = platform::wholePercent(done, total);
  QString text = QString("%1 %2% %3/%4 %5").arg(what).arg(percent, 3).arg(done).arg(total).arg(unit);
  // With 2000 units done in 4 seconds the rate is 500/s, and 1000 units to go give "0:02 left".
  // Requiring rateDone above 0 also keeps the division for the time left from dividing by zero.
  if (rateSeconds >= RateAfterSeconds && rateDone > 0) {
    const double rate = static_cast<double>(rateDone) / rateSeconds;
    text += QString(", %1 %2/s, %3 left")
                .arg(rate, 0, 'f', rate < 10 ? 1 : 0)
                .arg(unit)
                .arg(clockText(static_cast<double>(total - done) / rate));
  } else if (secondsSoFar >= RateAfterSeconds && done < total) {
    text += ", " + clockText(secondsSoFar) + " so far";
  }
  return text;
}

QString Output::progressAt(const QString& what, int64_t done, int64_t total, const QString& unit,
                           Clock::time_point start, const RateStart& rate, Clock::time_point now) {
  // The rate leaves out what the first report already held: a first report of 1000 and a count of
  // 3000 now make 2000 units since that report. Before any report both rate values are 0, and the
  // text falls back to the time so far.
  const auto seconds = [now](Clock::time_point from) { return std::chrono::duration<double>(now - from).count(); };
  return progressText(what, done, total, unit, seconds(start), rate.set ? done - rate.done : 0,
                      rate.set ? seconds(rate.at) : 0.0);
}

void Output::draw(int64_t done) {
  QString line = progressAt(stepWhat_, done, stepTotal_, stepUnit_, stepStart_, stepRate_, Clock::now());
  const int width = static_cast<int>(line.size());
  // Blanks over whatever is left of a longer line before.
  if (width < lineWidth_) line += QString(lineWidth_ - width, ' ');
  const QByteArray bytes = ("\r" + line).toUtf8();
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), err_);
  std::fflush(err_);
  // At least 1 even for an empty text, because 0 stands for no line on screen.
  lineWidth_ = std::max(width, 1);
}

}  // namespace cli
