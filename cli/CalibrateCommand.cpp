// calibrate: the delays this board reads right at, certified, recommended
// and kept as the board's profile for --delay auto.
#include <QJsonArray>
#include <cmath>
#include <limits>

#include "analysis/Calibration.h"
#include "analysis/CalibrationRun.h"
#include "analysis/ClopperPearson.h"
#include "analysis/Profile.h"
#include "analysis/TestArea.h"
#include "analysis/TestFill.h"
#include "board/FlashProtocol.h"
#include "cli/CommandTable.h"
#include "cli/CurveJson.h"
#include "cli/Drawing.h"
#include "cli/Failure.h"
#include "cli/OptionKinds.h"
#include "cli/Session.h"
#include "cli/Wording.h"
#include "flash/OptionValues.h"
#include "map/MapData.h"
#include "platform/Clock.h"
#include "platform/TextForms.h"
#include "platform/UserError.h"

namespace cli {
namespace {

// The option's value, or the parser's refusal naming the option.
template <class T>
T valueOf(const std::string& option, flash::OptionValue<T> checked) {
  // CLI::ValidationError is a CLI::ParseError, so a refusal thrown while the command line is being
  // parsed lands in parseCommandLine's catch and ends as a usage error with the parser's own text.
  if (!checked.value) throw CLI::ValidationError(option, checked.error);
  return *std::move(checked.value);
}

// A delay as --delay takes it: at most two decimals, no trailing zeros.
QString delayOptionText(double us) {
  // Two fixed decimals put a point in every finite text, so the loop below can strip zeros no
  // further than the point: 100.00 becomes "100." and then "100", never "1". 12.50 becomes "12.5".
  // QString::number writes '.' in any locale, which is what --delay reads.
  QString text = QString::number(us, 'f', 2);
  while (text.endsWith('0')) text.chop(1);
  if (text.endsWith('.')) text.chop(1);
  return text;
}

// Two decimals in scientific form keep small rates readable: 1e-4 shows as 1.00e-04, where a fixed
// form with two decimals would show 0.00.
QString boundText(double bound) { return QString::number(bound, 'e', 2); }

// These words go both into the JSON's "end" and into the line of a setting that was not certified,
// so changing one changes both outputs. The switch has no default, which lets a compiler that
// checks enum switches point out an end added later; "?" covers a value outside the enum.
const char* certifyEndName(analysis::CertifyEnd end) {
  switch (end) {
    case analysis::CertifyEnd::Certified:
      return "certified";
    case analysis::CertifyEnd::AboveRange:
      return "above range";
    case analysis::CertifyEnd::TooManyStretched:
      return "too many stretched";
  }
  return "?";
}

const char* searchEndName(analysis::SearchEnd end) {
  switch (end) {
    case analysis::SearchEnd::Found:
      return "found";
    case analysis::SearchEnd::AlwaysPasses:
      return "always passes";
    case analysis::SearchEnd::NeverPasses:
      return "never passes";
  }
  return "?";
}

// Builds the "calibration" object for any outcome, not just a recommendation. A value the run did
// not reach has no key at all, rather than null or 0, so a reader must test for the key. The casts
// to qint64 choose QJsonValue's integer constructor; other integer types can make the call
// ambiguous.
QJsonObject resultJson(const analysis::CalibrationResult& r) {
  QJsonObject o;
  o.insert("end", analysis::calibrationEndName(r.end));
  o.insert("curve", kneeCurveJson(r.curve, nullptr));
  QJsonArray searches;
  for (const analysis::OffSearch& s : r.searches) {
    searches.append(
        QJsonObject{{"off_us", s.offUs}, {"end", searchEndName(s.end)}, {"probes", static_cast<qint64>(s.probes)}});
  }
  o.insert("searches", searches);
  QJsonArray certified;
  for (const analysis::CertifiedSetting& c : r.certified) {
    QJsonArray trials;
    for (const analysis::Trial& t : c.trials) {
      trials.append(QJsonObject{{"main_us", t.mainUs},
                                {"reads", static_cast<qint64>(t.reads)},
                                {"failures", static_cast<qint64>(t.failures)},
                                {"stretched", static_cast<qint64>(t.stretched)},
                                {"probes", static_cast<qint64>(t.probes)}});
    }
    certified.append(QJsonObject{{"off_us", c.offUs},
                                 {"end", certifyEndName(c.end)},
                                 {"main_us", c.mainUs},
                                 {"reads", static_cast<qint64>(c.reads)},
                                 {"failures", static_cast<qint64>(c.failures)},
                                 {"bound", c.bound},
                                 {"trials", trials}});
  }
  o.insert("certified", certified);
  QJsonArray byOff;
  for (const analysis::TradeOff& t : r.tradeOffs) {
    QJsonObject row{{"off_us", t.offUs}, {"main50_us", t.main50Us}, {"cycle50_us", t.cycle50Us}};
    // The band around main50 comes from the fitted curve, so at() is asked only when there is a
    // fit. Without one the row keeps its off delay, main50 and cycle but has no low and high keys.
    if (r.curve.curveFitted()) {
      const analysis::CurvePoint p = r.curve.at(t.offUs);
      row.insert("main50_low_us", p.lowUs);
      row.insert("main50_high_us", p.highUs);
    }
    if (t.certifiedMainUs) row.insert("certified_main_us", *t.certifiedMainUs);
    if (t.certifiedCycleUs) row.insert("certified_cycle_us", *t.certifiedCycleUs);
    byOff.append(row);
  }
  o.insert("by_off", byOff);
  o.insert("probes", QJsonObject{{"locate", static_cast<qint64>(r.locateProbes)},
                                 {"certification", static_cast<qint64>(r.certificationReads)},
                                 {"total", static_cast<qint64>(r.locateProbes + r.certificationReads)}});
  o.insert("stretched", QJsonObject{{"probes", static_cast<qint64>(r.stretched.probes)},
                                    {"fails", static_cast<qint64>(r.stretched.fails)}});
  if (r.verifyMismatches) o.insert("verify_mismatches", static_cast<qint64>(*r.verifyMismatches));
  if (r.recommendedUs) o.insert("recommended_delay_us", *r.recommendedUs);
  return o;
}

// The lines on stdout: the curve, the table by off delay, the certified
// settings and what the probes went to.
QStringList resultLines(const analysis::CalibrationResult& r) {
  QStringList lines;
  lines << "Delays are the requested settings; the host adds a little to every wait.";
  lines << "50 % curve: " + kneeCurveText(r.curve);
  // The table needs at() for its 95 % column, so an unfitted curve leaves it out whole. The
  // certified settings and the probe counts below do not depend on the fit and are still listed.
  if (r.curve.curveFitted()) {
    lines
        << "  off \u00B5s   main50 \u00B5s (95 %)        S(off) \u00B5s   cycle at main50 \u00B5s   cycle at S \u00B5s";
    for (const analysis::TradeOff& t : r.tradeOffs) {
      const analysis::CurvePoint p = r.curve.at(t.offUs);
      // Each arg fills the lowest-numbered marker left, so the order of the calls is the order of
      // the columns. The second argument is a minimum width, padded on the left, which has to be
      // kept in step with the heading above. A delay without a certified value shows "-".
      lines << QString("  %1  %2 (%3..%4)  %5  %6  %7")
                   .arg(usText(t.offUs), 6)
                   .arg(usText(t.main50Us), 6)
                   .arg(usText(p.lowUs))
                   .arg(usText(p.highUs))
                   .arg(t.certifiedMainUs ? usText(*t.certifiedMainUs) : QString("-"), 10)
                   .arg(usText(t.cycle50Us), 20)
                   .arg(t.certifiedCycleUs ? usText(*t.certifiedCycleUs) : QString("-"), 13);
    }
  }
  if (!r.certified.empty()) {
    lines << "Certified, one-sided " + QString::number(r.confidence * 100, 'g', 3) +
                 " % Clopper\u2013Pearson bound on the failure rate at most " + boundText(r.target) + ":";
    for (const analysis::CertifiedSetting& c : r.certified) {
      const QString run = count(c.reads) + " reads, " + count(c.failures) + " failures, bound " + boundText(c.bound);
      // A setting that failed keeps its last run: its mainUs is where the search for S gave up,
      // not a delay that may be used, so the line words it differently from S and adds why it
      // ended.
      if (c.certified()) {
        lines << "  off " + usText(c.offUs) + " \u00B5s: S = " + usText(c.mainUs) + " \u00B5s (" + run + ")";
      } else {
        lines << "  off " + usText(c.offUs) + " \u00B5s: not certified (" + certifyEndName(c.end) + "; last run at " +
                     usText(c.mainUs) + " \u00B5s: " + run + ")";
      }
    }
  }
  lines << "Probes: " + count(r.locateProbes) + " locating, " + count(r.certificationReads) + " certifying, " +
               count(r.locateProbes + r.certificationReads) +
               " in all; stretched (a wait ended late, counted apart): " + count(r.stretched.probes) + ", " +
               count(r.stretched.fails) + " of them failed.";
  return lines;
}

// The step of putting in the test fill that a run is in, shown as a
// progress step and kept for a Ctrl+C's wording.
class FillSteps {
 public:
  // The Output is held by reference and must outlive this object. The calls go begin() for each
  // step of a fill, then done(). A run can go through that cycle again for the recommended delay,
  // and begin() then takes the state back from Done.
  explicit FillSteps(Output& out) : out_(out) {}

  void begin(analysis::FillStep step) {
    if (step == analysis::FillStep::Erasing) {
      step_ = Step::Erasing;
      out_.beginStep("Erasing sector 7", 1, "sector");
    } else if (step == analysis::FillStep::Programming) {
      step_ = Step::Programming;
      out_.beginStep("Programming the test fill", analysis::FillSize, "bytes");
    } else {
      step_ = Step::Verifying;
      out_.beginStep("Verifying the test fill", analysis::FillSize, "bytes");
    }
  }

  // The fill is in and read back: the next stop comes from the probes.
  void done() {
    // calibrateCommand calls this at every progress event of the probes. The test lets just the
    // first call after a fill end the step; without it, each later event would close the probes'
    // own progress step.
    if (step_ != Step::Done) out_.endStep();
    step_ = Step::Done;
  }

  // What sector 7 holds after a stop.
  QString sectorState(int64_t done) const {
    // The span's end is inclusive, hence the - 1. Only the programming case uses `done`, since
    // there it counts bytes: a stop at 4096 says that the first 4096 bytes hold the fill. While
    // erasing, it is open whether the erase has taken effect, so the text says "may be". From
    // verifying on, all bytes have been programmed.
    const QString area = "sector 7 (" + span(board::TestBase, board::TestBase + analysis::FillSize - 1) + ")";
    switch (step_) {
      case Step::Erasing:
        return area + " may be erased";
      case Step::Programming:
        return area + " is erased and its first " + count(done) + " bytes hold the test fill";
      case Step::Verifying:
      case Step::Done:
        break;
    }
    return area + " holds the test fill";
  }

 private:
  enum class Step { Erasing, Programming, Verifying, Done };
  Output& out_;
  // Starting at Done means that no step is open, so a done() before the first begin() ends
  // nothing.
  Step step_ = Step::Done;
};

}  // namespace

// The callbacks run while CLI11 parses and write through a reference, so `o` must stay in place
// until parsing is over. An option that is not given leaves its field as Options set it.
void calibrateOptions(CLI::App& calibrate, Options& o) {
  calibrate
      .add_option_function<std::string>(
          "--target", [&o](const std::string& text) { o.target = valueOf("--target", flash::failureRate(text)); },
          "the failure rate to bound (default 1e-4: 29956 reads without a failure)")
      ->type_name("RATE");
  calibrate
      .add_option_function<std::string>(
          "--guard", [&o](const std::string& text) { o.guardUs = valueOf("--guard", flash::guardMicroseconds(text)); },
          "added to the certified main delay at off 0 for the recommendation, in microseconds (default 0.5)")
      ->type_name("US");
  calibrate
      .add_option_function<std::string>(
          "--certify-off",
          [&o](const std::string& text) { o.certifyOffUs = valueOf("--certify-off", flash::microsecondsList(text)); },
          "certify these off delays too, in microseconds, joined by commas (besides 0 and the knee + 0.5)")
      ->type_name("LIST");
  calibrate
      .add_option("--map", o.map,
                  "draw the probes, the 50 % curve with its band, the certified settings and the\n"
                  "recommended delay to FILE, PNG or SVG by its extension (.png, .svg)")
      ->type_name("FILE");
  // The upper limit is the largest uint32_t, so the cast in the callback loses nothing. 0 is a
  // seed like any other: a missing option is told apart by o.seed being empty, not by its value.
  addNumber(
      &calibrate, "--seed",
      "seed of the test fill, the probe offsets and the bands (default: from the clock; reported)", 0,
      std::numeric_limits<uint32_t>::max(), [&o](int64_t v) { o.seed = static_cast<uint32_t>(v); }, "N");
}

void calibrateCommand(const Options& o, Output& out, const board::StopFlag& stop) {
  analysis::CalibrationSettings settings;
  settings.target = o.target;
  settings.guardUs = o.guardUs;
  settings.certifyOffUs = o.certifyOffUs;
  out.result.insert("target", settings.target);
  out.result.insert("confidence", settings.confidence);
  // The number of reads that must all succeed for the one-sided bound to come down to the target.
  // At 95 % and a target of 1e-4 it is ln 0.05 / ln(1 - 1e-4) = 29955.8, rounded up to the 29956
  // that --target's help names. A new default target needs that help text changed too.
  out.result.insert("confirmation_reads", static_cast<qint64>(analysis::zeroFailureReadsFor(settings.target)));
  out.result.insert("guard_us", settings.guardUs);
  out.result.insert("delays_note", "delays are the requested settings; the host adds a little to every wait");

  // Checked before the session is made, so that a map file that is refused ends the command before
  // sector 7 is erased and a long run is spent.
  if (o.map) checkMapOption(*o.map);

  Session session(o, out, stop, true);
  // The delay for putting in the fill and reading it back, as opposed to the delays being probed.
  // It has to be one that the board already works at, because the probes depend on the fill being
  // right. safeText names the same delay for the message if it is not.
  const int64_t safeTicks = session.delayTicks(o.delay);
  const QString safeText = o.delay == AutoDelay ? QString("--delay auto") : "--delay " + qs(o.delay);
  const board::FlashLink link = session.link();
  const uint32_t deviceId = board::readDeviceId(link);
  out.result.insert("device_id", static_cast<qint64>(deviceId));

  // The callbacks below share these variables by reference, and the catch block reads them to say
  // where a stop came. They therefore have to be declared before the try and live through the
  // whole run.
  FillSteps fillSteps(out);
  int64_t probesDone = 0;
  bool checking = false;
  analysis::CalibrationRunControl control;
  // The same steps are reported for the first fill and for the one that checks the recommended
  // delay; the flag tells them apart, so a stop in the second is not worded as one before any
  // probe.
  control.fillStep = [&](analysis::FillStep step, bool checkingRecommended) {
    checking = checkingRecommended;
    fillSteps.begin(step);
  };
  control.fillControl = session.control();
  control.calibration.stop = &stop;
  std::optional<analysis::Step> shownStep;
  double shownOff = -1;
  control.calibration.progress = [&](const analysis::CalibrationProgress& p) {
    probesDone = p.probes;
    fillSteps.done();
    // An event opens a new progress line when the step changes, and within Certify also when the
    // off delay does, since each off delay has its own total of reads. Other events just move the
    // line that is open.
    if (p.step != shownStep || (p.step == analysis::Step::Certify && p.offUs != shownOff)) {
      shownStep = p.step;
      shownOff = p.offUs;
      if (p.step == analysis::Step::Locate) out.beginStep("Locating the curve", p.stepTotal, "probes");
      if (p.step == analysis::Step::Certify) {
        out.beginStep("Certifying at off " + usText(p.offUs) + " \u00B5s", p.stepTotal, "reads");
      }
    }
    // Verify opens no line above: the fill's own steps show that part, so there is no probe line
    // to advance.
    if (p.step != analysis::Step::Verify) out.advance(p.stepDone);
  };

  // The seed is named before the run, so a stopped run can be repeated.
  analysis::FillRandom random(link.clock);
  const uint32_t seed = o.seed ? *o.seed : analysis::SeedNewFill(random);
  out.result.insert("seed", static_cast<qint64>(seed));
  analysis::CalibrationRun run;
  try {
    run = analysis::runCalibration(link, settings, seed, random, safeTicks, control);
  } catch (const board::Stopped& s) {
    out.result.insert("probes_done", static_cast<qint64>(probesDone));
    // The tests go from the latest part of the run to the earliest. shownStep stays set once
    // probes have begun, so the check of the recommended delay must be asked for first; with
    // shownStep empty, the run was still in its first fill. s.done counts probes in the middle
    // case and bytes while programming, which is why sectorState() gets it too.
    const QString during = checking || shownStep == analysis::Step::Verify
                               ? QString("while checking the recommended delay")
                           : shownStep ? "after " + count(s.done) + " probes, before a recommendation"
                                       : QString("while putting in the test fill");
    interrupted(during + "; " + fillSteps.sectorState(s.done) +
                ", the rest of the flash is unchanged; no profile was saved");
  }
  // A fill with no probe event after it, such as one that did not verify, still has its step open
  // here.
  fillSteps.done();
  out.result.insert("fill_mismatches", static_cast<qint64>(run.fillMismatches));
  // Stops before the result is looked at, as there is none. The count is already in the object, so
  // --json can show how many bytes differed.
  if (run.fillMismatches > 0) {
    throw Failure(ExitFlashDisagrees, "the test fill did not verify: " + count(run.fillMismatches) + " of " +
                                          count(analysis::FillSize) + " bytes of sector 7 differ at " + safeText +
                                          " (both waits); no calibration was run");
  }
  const analysis::CalibrationResult& result = run.result;
  out.endStep();
  out.result.insert("calibration", resultJson(result));
  for (const QString& line : resultLines(result)) out.data(line);
  // Drawn whatever the outcome: a run that certified nothing shows why.
  if (o.map) {
    saveMapOption(*o.map, delaymap::DelayMapData::fromCalibration(
                              result, session.boardEntry(), platform::dateTimeText(platform::clock().localNow())));
    out.result.insert("map_file", qs(*o.map));
  }

  // Only Recommended goes on to the profile; the other ends throw after the results and the map
  // are out. The code below relies on it: it dereferences recommendedUs unchecked and takes
  // certified.front() as the setting at off 0, so Recommended must come with both.
  switch (result.end) {
    case analysis::CalibrationEnd::Recommended:
      break;
    case analysis::CalibrationEnd::NoCurve:
      throw Failure(ExitFlashDisagrees, "no 50 % curve could be fitted (" +
                                            QString(analysis::kneeStatusName(result.curve.status)) +
                                            "); no delay is recommended and no profile was saved");
    case analysis::CalibrationEnd::NotCertified:
      throw Failure(ExitFlashDisagrees, "no main delay up to " + usText(settings.highMainUs) +
                                            " \u00B5s was certified at off 0; no delay is recommended and no profile "
                                            "was saved");
    case analysis::CalibrationEnd::NotVerified:
      // The delay is worked out again from its parts: S(0) = 12 with a guard of 0.5 shows as 12.5.
      // This needs the off 0 setting to be the first in `certified`.
      throw Failure(ExitFlashDisagrees, "the test fill did not verify at the delay about to be recommended, " +
                                            usText(result.certified.front().mainUs + settings.guardUs) +
                                            " \u00B5s: " + count(result.verifyMismatches.value_or(0)) + " of " +
                                            count(analysis::FillSize) +
                                            " bytes differ; no delay is recommended and no profile was saved");
  }

  const double recommended = *result.recommendedUs;
  QString path;
  // A failed save becomes the file status. recommended_delay and profile are then not in the
  // object, but the number is still there as recommended_delay_us inside "calibration".
  try {
    path = analysis::saveProfile(analysis::makeProfile(deviceId, result));
  } catch (const platform::UserError& e) {
    throw Failure(ExitFile, "the profile was not saved: " + e.message());
  }
  out.result.insert("recommended_delay", delayOptionText(recommended));
  out.result.insert("profile", path);
  out.summary("Recommended: --delay " + delayOptionText(recommended) + " (S(0) " +
              usText(result.certified.front().mainUs) + " + guard " + usText(settings.guardUs) +
              " \u00B5s; the test fill programmed and verified at it) for read, write, verify and blank-check; seed " +
              count(seed) + ". Saved as board " + QString::number(session.index()) + "'s profile: " + path +
              " (--delay auto).");
}

}  // namespace cli
