#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

// Everything the command line says: the summary and data on stdout, errors
// and notes on stderr, the progress line, and the one JSON object.
namespace cli {

class Output {
 public:
  // stderrIsTerminal decides whether a progress line may be drawn.
  Output(bool json, bool quiet, bool stderrIsTerminal, std::FILE* out = stdout, std::FILE* err = stderr);
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  bool json() const { return json_; }

  // The result object that --json prints; commands fill it as they go, so a
  // failure still reports what was done before it.
  QJsonObject result;

  // A data line on stdout (the board list, the report): not with --json,
  // which carries the data in the object.
  void data(const QString& line);
  // The line that says the command succeeded; not with --json or --quiet.
  void summary(const QString& line);
  // "vorlin-flash: " + message on stderr, on one line.
  void error(const QString& message);
  // A remark on stderr, as "vorlin-flash: " + line; not with --quiet.
  void note(const QString& line);

  // Standard output carries the command's data (read -o -): the summary,
  // data lines and table go to stderr from now on.
  void giveStdoutAway() { text_ = err_; }

  // Ends the command: with --json, completes and prints the object.
  void finish(int exitCode, const QString& errorMessage);

  // What a second Ctrl+C leaves on standard output before the program ends
  // at once (cli::prepareAbruptEnd): with --json the object as it stands,
  // with ok false, exit_code 130 and, as its error, what the flash then
  // holds: whatTheFlashHolds, or without it the command's usual state set
  // by setAbruptState. Called whenever that changes (a sector's critical
  // section begins or ends); never throws: a text that cannot be made
  // leaves nothing.
  void setAbruptState(const QString& whatTheFlashHolds);
  void prepareAbruptEnd(const QString& whatTheFlashHolds = {}) noexcept;

  // The line on stderr that shows a running step, redrawn in place.
  // Shown only on a terminal, without --quiet, once the command has run for
  // about a second; redrawn now and then also while the work waits (an
  // erase), so its time moves.
  void beginStep(const QString& what, int64_t total, const QString& unit);
  void advance(int64_t done);
  // Ends the line, if one was drawn, with a newline.
  void endStep();

  // Several boards at once: one progress line per board (label first),
  // redrawn in place under the same rules as the single line.
  void beginBoards(const QStringList& labels);
  void advanceBoard(size_t board, const QString& what, int64_t done, int64_t total, const QString& unit);
  // Draws the lines a last time, if they were drawn, and leaves them.
  void endBoards();

  // The table after a run on several boards: on stdout, not with --json
  // (whose boards array carries the same) or --quiet.
  struct BoardRow {
    QString board, name, deviceId, plan, bytes, result, seconds;
  };
  void boardTable(const std::vector<BoardRow>& rows);
  static QString boardTableText(const std::vector<BoardRow>& rows);

  // What the progress line shows, secondsSoFar after the step began, with
  // rateDone of its units done in the last rateSeconds: the rate and the
  // time left once a second of work was measured, else the time so far.
  // Public for tests.
  static QString progressText(const QString& what, int64_t done, int64_t total, const QString& unit,
                              double secondsSoFar, int64_t rateDone, double rateSeconds);

 private:
  using Clock = std::chrono::steady_clock;
  // Where a step's rate is measured from: its first report, as the work
  // before it (a phase's first block) took an unknown time.
  struct RateStart {
    bool set = false;
    int64_t done = 0;
    Clock::time_point at;
    void note(int64_t d, Clock::time_point now) {
      if (!set) set = true, done = d, at = now;
    }
  };
  static QString progressAt(const QString& what, int64_t done, int64_t total, const QString& unit,
                            Clock::time_point start, const RateStart& rate, Clock::time_point now);
  void draw(int64_t done);
  void tick();
  void writeLine(std::FILE* stream, const QString& line);

  bool json_;
  bool quiet_;
  bool showProgress_;
  std::FILE* out_;
  std::FILE* err_;
  std::FILE* text_;  // where summary, data and table go
  Clock::time_point commandStart_ = Clock::now();
  Clock::time_point stepStart_;
  Clock::time_point lastDraw_;
  QString stepWhat_;
  QString stepUnit_;
  int64_t stepTotal_ = 0;
  int64_t stepDone_ = 0;
  bool stepRunning_ = false;
  RateStart stepRate_;
  int lineWidth_ = 0;  // of the line on screen, 0 when none
  QString abruptState_;

  void drawBoards();
  struct BoardLine {
    QString label, what, unit;
    int64_t done = 0, total = 0;
    Clock::time_point start;
    RateStart rate;
  };
  std::vector<BoardLine> boardLines_;
  bool boardLinesDrawn_ = false;

  // Redraws the lines while the work waits; every member above is used
  // under the lock.
  std::recursive_mutex mutex_;
  std::condition_variable_any wake_;
  bool closing_ = false;
  std::thread ticker_;
};

}  // namespace cli
