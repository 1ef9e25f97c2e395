#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

// One bar for a whole job: each phase it goes through weighs what it is
// expected to take (byte cycles at their delay, erases at their settle
// time), so the percent and the time left hold across phases, and the
// percent never goes back.
namespace flash {

class ProgressMeter {
 public:
  // A phase the job will go through: its units of work (bytes, sectors) and
  // the seconds one unit is expected to take. Expecting a phase again
  // replaces its figures (a plan that became known); a report of it with
  // another total keeps the seconds per unit.
  void expect(const QString& phase, int64_t units, double secondsPerUnit);
  // Seconds per unit of a phase reported without being expected.
  void setUnexpectedSecondsPerUnit(double seconds) { unexpectedSecondsPerUnit_ = seconds; }

  // A job that expected nothing is measured a phase at a time: a new phase
  // starts its percent and its time left afresh.
  bool planned() const { return !phases_.empty(); }

  // done of total units of `phase`, at `now` (seconds on a steady clock).
  void report(const QString& phase, int64_t done, int64_t total, double now);
  // The phase is over, whatever its last report said (a phase that ends
  // without a report of its last unit, or turned out to have no units).
  void complete(const QString& phase);

  // Thousandths of the job (of the phase, unplanned); never below an earlier
  // value of the same job (phase).
  int permille() const { return permille_; }

  // Seconds left at `now`: the estimate made at the last report, counted
  // down since; none before an estimate can mean anything (an unplanned
  // phase needs a second of its own behind it).
  std::optional<double> secondsLeft(double now) const;

 private:
  struct Phase {
    QString name;
    int64_t units = 0;
    double secondsPerUnit = 0;
    int64_t done = 0;
  };
  Phase& phase(const QString& name);

  std::vector<Phase> phases_;
  double unexpectedSecondsPerUnit_ = 0;
  int permille_ = 0;
  std::optional<double> start_;
  double lastReport_ = 0;
  std::optional<double> leftAtReport_;
  // Unplanned: the phase measured now.
  QString current_;
  int64_t currentStartDone_ = 0;
};

}  // namespace flash
