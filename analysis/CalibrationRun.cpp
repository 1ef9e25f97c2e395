#include "analysis/CalibrationRun.h"

#include "analysis/BoardProber.h"
#include "analysis/TestFill.h"

namespace analysis {

CalibrationRun runCalibration(const board::FlashLink& link, CalibrationSettings settings, std::optional<uint32_t> seed,
                              FillRandom& random, int64_t safeTicks, const CalibrationRunControl& control) {
  CalibrationRun run;
  if (seed) {
    run.seed = *seed;
    random.generator.seed(run.seed);
  } else {
    run.seed = SeedNewFill(random);
  }
  const std::vector<uint8_t> fill = GenerateFill(random.generator);
  settings.fit.seed = run.seed;

  const auto put = [&](int64_t mainTicks, int64_t offTicks, bool checking) {
    return uploadTestFill(
        link, fill, mainTicks, offTicks,
        [&](FillStep step) {
          if (control.fillStep) control.fillStep(step, checking);
        },
        control.fillControl);
  };
  // The probes judge reads against the fill, so it goes in at the safe delay
  // and must read back right before any probe is made.
  run.fillMismatches = put(safeTicks, safeTicks, false);
  if (run.fillMismatches > 0) return run;

  BoardProber prober(link, fill, run.seed);
  const int64_t frequency = link.clock.counterFrequency();
  // The recommendation is for back-to-back reads (off 0), so that is where
  // the fill is put in and read back once more before it is made.
  const VerifyAt verify = [&](double recommendedUs) {
    return put(ticksFromMicroseconds(recommendedUs, frequency), 0, true);
  };
  run.result = calibrate(prober, settings, control.calibration, verify);
  return run;
}

}  // namespace analysis
