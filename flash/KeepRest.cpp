/*
 * Reads a stretch of flash twice before its bytes are relied on, and turns the write engine's plan
 * and result into sentences for people. The text functions touch no board: they read a SectorPlan
 * or WriteResult that is already filled in. One helper builds the per-sector list that both the
 * stopped text and the no-answer text carry, so the two describe the same states in the same
 * words. Reads that disagree leave as an exception, while a failed write comes back as a string
 * picked by its outcome.
 */
#include "flash/KeepRest.h"

#include "flash/StopText.h"
#include "flash/VerifyText.h"
#include "platform/TextForms.h"
#include "platform/UserError.h"

namespace flash {
namespace {

// Byte counts in these lines are grouped by thousands, "65,280", in every
// locale, so a log reads the same wherever it was made.
QString withCommas(int64_t n) {
  // The sign is taken off first so that the loop below counts digits only; it goes back on at the
  // return.
  QString digits = platform::decimalText(n < 0 ? -n : n);
  // Works from the right, so each insert leaves the positions still to come valid: 1234567 gets a
  // comma at 4, then at 1, giving 1,234,567. Three digits or fewer start at 0 or below and get
  // none.
  for (qsizetype at = digits.size() - 3; at > 0; at -= 3) digits.insert(at, u',');
  return n < 0 ? "-" + digits : digits;
}

}  // namespace

std::vector<uint8_t> readRangeTwice(const board::FlashLink& link, uint32_t flashStart, int64_t count,
                                    int64_t delayTicks, const board::LoopControl& control) {
  const std::vector<uint8_t> first = board::readRange(link, flashStart, count, false, delayTicks, control);
  // The stop flag goes to both reads, so a stop is seen during either.
  board::LoopControl again{nullptr, control.stop};
  // An empty callback is left empty, since a wrapper around it would look usable and then call
  // nothing. The lambda refers to count and control, which outlive the read it is passed to.
  if (control.progress) again.progress = [&](int64_t done) { control.progress(count + done); };
  const std::vector<uint8_t> second = board::readRange(link, flashStart, count, false, delayTicks, again);
  int64_t differing = 0;
  int64_t firstAt = -1;
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (first[i] == second[i]) continue;
    if (firstAt < 0) firstAt = static_cast<int64_t>(i);
    ++differing;
  }
  if (differing == 0) return second;
  const auto at = static_cast<std::size_t>(firstAt);
  // Reached only with a differing byte, so count is at least 1 here and the inclusive end address
  // does not fall below the start.
  throw platform::UserError("Two reads of " + platform::hexText(flashStart, 5) + ".." +
                            platform::hexText(flashStart + static_cast<uint64_t>(count) - 1, 5) + " disagree on " +
                            platform::decimalText(differing) + " bytes (the first at " +
                            platform::hexText(flashStart + at, 5) + ": " + platform::hexText(first[at], 2) + ", then " +
                            platform::hexText(second[at], 2) +
                            "): the board's reads cannot be trusted at this delay; nothing was erased");
}

QString sectorDoneText(const SectorPlan& plan) {
  const QString sector = "sector " + platform::decimalText(plan.sector) + ": ";
  if (plan.action == SectorAction::Unchanged) return sector + "unchanged";
  const QString programmed = sector + "programmed " + withCommas(plan.imageBytes) + " bytes";
  const int64_t outside = board::SectorSize - plan.imageBytes;
  // An image that fills the sector leaves no rest to report.
  if (outside == 0) return programmed;
  // Only programmed: the rest was never touched. Erased: the rest is what
  // the plan put back, and bytes it did not put back are not called kept.
  if (plan.action == SectorAction::ProgramOnly || plan.kept == outside) {
    return programmed + ", kept " + withCommas(outside);
  }
  return programmed + ", the other " + withCommas(outside) + " left erased";
}

namespace {

// What each sector of the plan holds: "sector 0 written, sector 1 unchanged".
QString sectorsHeld(const WriteResult& result) {
  QString text;
  for (std::size_t k = 0; k < result.plan.sectors.size(); ++k) {
    // A states list shorter than the plan is allowed for: with 8 sectors planned and 3 states, the
    // last 5 count as not reached.
    const SectorState state = k < result.states.size() ? result.states[k] : SectorState::NotReached;
    if (!text.isEmpty()) text += QStringLiteral(", ");
    text += "sector " + platform::decimalText(result.plan.sectors[k].sector) + ' ';
    switch (state) {
      case SectorState::NotReached:
        // An erase of the whole chip also empties the sectors the engine never got to, so they
        // cannot be called unchanged then.
        text += result.chipErased ? QStringLiteral("erased") : QStringLiteral("unchanged");
        break;
      case SectorState::AlreadyThere:
        text += QStringLiteral("already held the image");
        break;
      case SectorState::Written:
        text += QStringLiteral("written");
        break;
      case SectorState::Mismatch:
        text += QStringLiteral("written but not as it should be");
        break;
      case SectorState::NotErased:
        text += QStringLiteral("erased but not blank, nothing programmed");
        break;
      case SectorState::Interrupted:
        text += QStringLiteral("begun, its state not known");
        break;
    }
  }
  return text;
}

}  // namespace

QString stoppedWriteText(const WriteResult& result) { return "Stopped: " + sectorsHeld(result); }

QString writeFailureText(const WriteResult& result) {
  switch (result.outcome) {
    case Outcome::UnstableReads: {
      // This outcome must come with unstable filled in; it is dereferenced without a test.
      const UnstableRead& u = *result.unstable;
      return "Two reads of sector " + platform::decimalText(u.sector) + " disagree on " +
             platform::decimalText(u.differing) + " bytes (the first at " + platform::hexText(u.firstAddress, 5) +
             ": " + platform::hexText(u.firstRead, 2) + ", then " + platform::hexText(u.secondRead, 2) +
             "): the board's reads cannot be trusted at this delay; nothing was erased";
    }
    case Outcome::VerifyMismatch:
      return verifyFailureText(result.verify);
    case Outcome::EraseDidNotTake:
      return eraseNotTakenText(result);
    case Outcome::Failed:
      return result.failure;
    case Outcome::NoAnswer: {
      QString text = result.failure + "; " + sectorsHeld(result);
      for (const QString& journal : result.journalsLeft) {
        text += "; the journal " + journal + " keeps what its sector must get back: recover it once the board answers";
      }
      return text;
    }
    // An outcome with no case above gives a null QString, which tests as empty.
    default:
      return QString();
  }
}

}  // namespace flash
