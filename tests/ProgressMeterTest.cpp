// One bar over a whole job: phases weighed by what they are expected to take,
// a percent that never goes back, and a time left that follows the job's own
// pace and counts down between reports. Times are given, never measured.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "flash/ProgressMeter.h"

namespace {

struct Step {
  const char* what;
  const char* phase;  // nullptr: "Erasing" is completed; "": no report, only the time passes
  int64_t done;
  int64_t total;
  double now;
  int permille;
  std::optional<double> left;  // at `now`
};

void run(flash::ProgressMeter& meter, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.phase == nullptr) {
      meter.complete("Erasing");
    } else if (*s.phase != '\0') {
      meter.report(s.phase, s.done, s.total, s.now);
    }
    EXPECT_EQ(meter.permille(), s.permille);
    const std::optional<double> left = meter.secondsLeft(s.now);
    ASSERT_EQ(left.has_value(), s.left.has_value());
    if (left) {
      EXPECT_NEAR(*left, *s.left, 1e-9);
    }
  }
}

// Two 2-s erases (4 s) and 1000 byte cycles of 4 ms (4 s): the erases are
// half the job, not one phase of two, and their time shows from the start.
TEST(ProgressMeter, WeighsEachPhaseByItsExpectedTimeAndCountsTheTimeDown) {
  flash::ProgressMeter meter;
  meter.expect("Erasing", 2, 2.0);
  meter.expect("Programming", 1000, 0.004);
  ASSERT_TRUE(meter.planned());
  run(meter, {
                 {"first erase begins: what is left as expected", "Erasing", 0, 2, 10.0, 0, 8.0},
                 {"half a second into it", "", 0, 0, 10.5, 0, 7.5},
                 {"second erase begins", "Erasing", 1, 2, 12.0, 250, 6.0},
                 {"the erases are over without a report of their own", nullptr, 0, 0, 14.0, 250, 4.0},
                 {"programming begins", "Programming", 0, 1000, 14.0, 500, 4.0},
                 // 8 s for 6 s of expected work: the rest takes as much longer.
                 {"half programmed, slower than expected", "Programming", 500, 1000, 18.0, 750, 2.0 * 8.0 / 6.0},
                 {"a second later", "", 0, 0, 19.0, 750, 2.0 * 8.0 / 6.0 - 1.0},
                 {"done", "Programming", 1000, 1000, 20.0, 1000, 0.0},
             });
}

// A phase that turns out longer than expected (a plan read made known), and
// an earlier phase reported again, do not take the percent back.
TEST(ProgressMeter, APercentNeverGoesBackWhenATotalGrows) {
  flash::ProgressMeter meter;
  meter.expect("Reading", 100, 1.0);
  meter.expect("Restoring", 100, 1.0);
  run(meter, {
                 {"read half", "Reading", 50, 100, 0.0, 250, 150.0},
                 {"read all", "Reading", 100, 100, 0.5, 500, 100.0},
                 {"restoring turns out 300 long", "Restoring", 0, 300, 0.5, 500, 300.0},
                 {"a late report of the read", "Reading", 60, 100, 0.5, 500, 300.0},
                 {"restored a third", "Restoring", 100, 300, 0.5, 500, 200.0},
                 {"restored two thirds", "Restoring", 200, 300, 0.5, 750, 100.0},
             });
}

// Without expectations each phase is measured alone, as the bar always did
// for jobs whose phases cannot be told ahead (a calibration's steps).
TEST(ProgressMeter, AJobThatExpectedNothingIsMeasuredAPhaseAtATime) {
  flash::ProgressMeter meter;
  ASSERT_FALSE(meter.planned());
  run(meter, {
                 {"a step begins", "Locating", 0, 400, 0.0, 0, std::nullopt},
                 {"under a second: no estimate", "Locating", 100, 400, 0.5, 250, std::nullopt},
                 {"two seconds for 200", "Locating", 200, 400, 2.0, 500, 2.0},
                 {"the next step starts afresh", "Certifying", 10, 1000, 3.0, 10, std::nullopt},
             });
}

}  // namespace
