#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "analysis/Calibration.h"
#include "analysis/TestArea.h"
#include "analysis/TestFill.h"
#include "board/FlashOperations.h"

// A board's calibration from start to recommendation, as the command line's
// calibrate and the analysis window's Calibrate run it: a fresh test fill in
// sector 7 at a safe delay, the calibration's probes against it, and the
// check of the recommended delay (the fill programmed and verified once more
// at it, back to back).
namespace analysis {

struct CalibrationRunControl {
  // Told as each step of putting in the test fill begins: at the safe delay
  // first, then (checking) at the delay about to be recommended.
  std::function<void(FillStep step, bool checking)> fillStep;
  // Progress of the fill's bytes, and the stop flag for every step.
  board::LoopControl fillControl;
  // The calibration's progress and stop.
  CalibrationControl calibration;
};

struct CalibrationRun {
  uint32_t seed = 0;
  // Bytes of the fill that read back different at the safe delay; when not
  // 0, nothing else ran and result is empty.
  int64_t fillMismatches = 0;
  CalibrationResult result;
};

// seed: of the fill, the probe offsets and the fit's bands (a run can be
// repeated); random: the fill's generator, seeded with it, or without one as
// a new fill (SeedNewFill).
// safeTicks: both waits while the fill goes in. A stop ends the run with
// board::Stopped from the step in hand; nothing is saved here: the caller
// saves the profile (makeProfile, saveProfile) of a run that recommended.
CalibrationRun runCalibration(const board::FlashLink& link, CalibrationSettings settings, std::optional<uint32_t> seed,
                              FillRandom& random, int64_t safeTicks, const CalibrationRunControl& control);

}  // namespace analysis
