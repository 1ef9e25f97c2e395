/*
 * Turns a sector's current bytes and its wanted image bytes into the cheapest action that gets
 * there, then adds up and words the resulting plans. planSector works on one sector at a time and
 * touches no hardware. The summary gets its totals from planCounts, while the full text reads each
 * sector's plan directly.
 */
#include "flash/WritePlan.h"

#include "board/FlashOperations.h"
#include "platform/TextForms.h"

namespace flash {

SectorPlan planSector(const SectorImage& image, std::span<const uint8_t> now, const PlanRules& rules) {
  SectorPlan p;
  p.sector = image.sector;
  p.imageRanges = image.ranges;
  p.imageBytes = image.imageBytes;
  int64_t differing = 0;
  bool erase = rules.chipErase || rules.full;
  // Stops at the first byte that needs an erase, so later entries of `now` aren't looked at here.
  // With chipErase or full set, the loop doesn't run at all.
  for (size_t i = 0; i < image.inImage.size() && !erase; ++i) {
    if (image.inImage[i] == 0) continue;
    // For example, 0xF0 to 0x30 only clears bits and counts as Program; 0x30 to 0xF0 must set bits
    // and forces Erase.
    switch (byteNeed(now[i], image.want[i])) {
      case ByteNeed::Nothing:
        break;
      case ByteNeed::Program:
        ++differing;
        break;
      case ByteNeed::Erase:
        erase = true;
        break;
    }
  }
  if (!erase) {
    p.action = differing == 0 ? SectorAction::Unchanged : SectorAction::ProgramOnly;
    p.toProgram = differing;
    return p;
  }
  p.action = SectorAction::Erase;
  const bool keeps = keepsOutside(rules);
  for (size_t i = 0; i < image.inImage.size(); ++i) {
    if (image.inImage[i] != 0) {
      // Counted afresh, without the partial `differing`: after an erase even bytes that matched
      // before must be programmed again, except those wanted as the erased value.
      p.toProgram += image.want[i] != board::ErasedByte;
    } else if (keeps) {
      p.toRestore += now[i] != board::ErasedByte;
    }
  }
  // Includes bytes that were already erased, so kept can exceed toRestore.
  if (keeps) p.kept = board::SectorSize - p.imageBytes;
  return p;
}

PlanCounts planCounts(const WritePlan& plan) {
  PlanCounts c;
  for (const SectorPlan& p : plan.sectors) {
    c.unchanged += p.action == SectorAction::Unchanged;
    c.programOnly += p.action == SectorAction::ProgramOnly;
    c.erased += p.action == SectorAction::Erase;
    c.program += p.toProgram;
    c.restore += p.toRestore;
    c.kept += p.kept;
  }
  return c;
}

bool sendsChipErase(bool chipAsked, bool discardRest, int64_t imageBytes) {
  // Without discardRest, an image even one byte short of FlashSize gives false.
  return chipAsked && (discardRest || imageBytes >= board::FlashSize);
}

QString chipEraseReplacedText() {
  return QStringLiteral(
      "sector erases in place of the chip erase, which would have cleared every byte outside the image: only the "
      "sectors that need it are erased, and what they hold outside the image is read twice, journaled and put back");
}

namespace {
QString address(uint32_t value) { return "0x" + platform::hexText(value, 5); }
}  // namespace

QString planText(const WritePlan& plan) {
  QString text;
  if (plan.chipErase) text += "chip: erase (nothing outside the image is kept)\n";
  if (plan.chipEraseReplaced) text += "chip: " + chipEraseReplacedText() + "\n";
  for (const SectorPlan& p : plan.sectors) {
    const uint32_t base = static_cast<uint32_t>(p.sector) * board::SectorSize;
    // The end address is inclusive, hence the minus one.
    text += QString("sector %1 (%2..%3): ").arg(p.sector).arg(address(base), address(base + board::SectorSize - 1));
    switch (p.action) {
      case SectorAction::Unchanged:
        text += "unchanged";
        break;
      case SectorAction::ProgramOnly:
        text += QString("program %1 bytes").arg(p.toProgram);
        break;
      case SectorAction::Erase:
        // The chip line above already reports the single erase, and nothing is restored after it.
        text += plan.chipErase ? QString("program %1 bytes").arg(p.toProgram)
                               : QString("erase, program %1 bytes, restore %2 bytes").arg(p.toProgram).arg(p.toRestore);
        break;
    }
    text += '\n';
  }
  return text;
}

QString planSummary(const WritePlan& plan) {
  const PlanCounts c = planCounts(plan);
  if (plan.chipErase) return QString("chip erase; program %1 sectors").arg(plan.sectors.size());
  return QString("sectors: %1 erase, %2 program, %3 unchanged; restore %4 bytes%5")
      .arg(c.erased)
      .arg(c.programOnly)
      .arg(c.unchanged)
      .arg(c.restore)
      .arg(plan.chipEraseReplaced ? QString("; sector erases in place of the chip erase") : QString());
}

}  // namespace flash
