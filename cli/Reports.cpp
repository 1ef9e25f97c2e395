#include "cli/Reports.h"

#include <QJsonArray>
#include <QStringList>
#include <algorithm>

#include "board/FlashProtocol.h"
#include "cli/Failure.h"
#include "cli/ImageArgs.h"
#include "cli/Session.h"
#include "cli/Wording.h"
#include "flash/VerifyText.h"
#include "platform/TextForms.h"

namespace cli {
namespace {

QString sectorSpan(int32_t sector) { return sectorsText(sector, sector); }

const char* actionName(flash::SectorAction a) {
  switch (a) {
    case flash::SectorAction::Unchanged:
      return "unchanged";
    case flash::SectorAction::ProgramOnly:
      return "program";
    case flash::SectorAction::Erase:
      return "erase";
  }
  return "";
}

const char* stateName(flash::SectorState s) {
  switch (s) {
    case flash::SectorState::NotReached:
      return "not_reached";
    case flash::SectorState::AlreadyThere:
      return "already_there";
    case flash::SectorState::Written:
      return "written";
    case flash::SectorState::Mismatch:
      return "mismatch";
    case flash::SectorState::NotErased:
      return "not_erased";
    case flash::SectorState::Interrupted:
      return "interrupted";
  }
  return "";
}

const char* outcomeName(flash::Outcome o) {
  switch (o) {
    case flash::Outcome::Done:
      return "done";
    case flash::Outcome::Planned:
      return "planned";
    case flash::Outcome::UnstableReads:
      return "unstable_reads";
    case flash::Outcome::VerifyMismatch:
      return "verify_mismatch";
    case flash::Outcome::EraseDidNotTake:
      return "erase_did_not_take";
    case flash::Outcome::Stopped:
      return "stopped";
    case flash::Outcome::Failed:
      return "failed";
    case flash::Outcome::NoAnswer:
      return "no_answer";
  }
  return "";
}

std::vector<int32_t> erasedSectors(const flash::WriteResult& r) {
  std::vector<int32_t> erased;
  if (r.chipErased) {
    for (int32_t s = 0; s < board::FlashSize / board::SectorSize; ++s) erased.push_back(s);
    return erased;
  }
  for (size_t k = 0; k < r.plan.sectors.size(); ++k) {
    if (r.plan.sectors[k].action == flash::SectorAction::Erase && r.states[k] != flash::SectorState::NotReached) {
      erased.push_back(r.plan.sectors[k].sector);
    }
  }
  return erased;
}

void putWriteResult(QJsonObject& json, const flash::WriteResult& r) {
  QJsonArray plan;
  for (size_t k = 0; k < r.plan.sectors.size(); ++k) {
    const flash::SectorPlan& p = r.plan.sectors[k];
    QJsonObject sector{{"sector", p.sector},
                       {"action", actionName(p.action)},
                       {"image_bytes", static_cast<qint64>(p.imageBytes)},
                       {"program", static_cast<qint64>(p.toProgram)},
                       {"restore", static_cast<qint64>(p.toRestore)}};
    if (k < r.states.size()) sector.insert("state", stateName(r.states[k]));
    plan.append(sector);
  }
  json.insert("outcome", outcomeName(r.outcome));
  json.insert("plan", plan);
  json.insert("chip_erased", r.chipErased);
  json.insert("chip_erase_replaced", r.plan.chipEraseReplaced);
  QJsonArray erased;
  for (const int32_t s : erasedSectors(r)) erased.append(s);
  json.insert("sectors_erased", erased);
  json.insert("programmed", static_cast<qint64>(r.programmed));
  json.insert("restored", static_cast<qint64>(r.restored));
  json.insert("skipped", static_cast<qint64>(r.skipped));
  json.insert("read", static_cast<qint64>(r.read));
  json.insert("phase_seconds", QJsonObject{{"plan_read", r.seconds.planRead},
                                           {"backup", r.seconds.backup},
                                           {"erase", r.seconds.erase},
                                           {"program", r.seconds.program},
                                           {"restore", r.seconds.restore},
                                           {"verify", r.seconds.verify}});
  json.insert("verified", r.outcome == flash::Outcome::Done);
  json.insert("mismatches", static_cast<qint64>(r.verify.mismatches));
  if (r.verify.first) json.insert("first_mismatch", mismatchJson(*r.verify.first));
  if (r.unstable) {
    json.insert("unstable", QJsonObject{{"sector", r.unstable->sector},
                                        {"differing", static_cast<qint64>(r.unstable->differing)},
                                        {"first_address", static_cast<qint64>(r.unstable->firstAddress)},
                                        {"first_read", r.unstable->firstRead},
                                        {"second_read", r.unstable->secondRead}});
  }
  QJsonArray journals;
  for (const QString& j : r.journalsLeft) journals.append(j);
  json.insert("journals_left", journals);
}

// What the flash holds once the engine has stopped, sector by sector; empty
// when nothing was erased or programmed.
QString heldText(const flash::WriteResult& r) {
  std::vector<int32_t> image, differ, notErased, before, begun;
  for (size_t k = 0; k < r.states.size(); ++k) {
    const int32_t sector = r.plan.sectors[k].sector;
    switch (r.states[k]) {
      case flash::SectorState::AlreadyThere:
      case flash::SectorState::Written:
        image.push_back(sector);
        break;
      case flash::SectorState::Mismatch:
        differ.push_back(sector);
        break;
      case flash::SectorState::NotErased:
        notErased.push_back(sector);
        break;
      case flash::SectorState::NotReached:
        before.push_back(sector);
        break;
      case flash::SectorState::Interrupted:
        begun.push_back(sector);
        break;
    }
  }
  const bool written = r.chipErased || !differ.empty() || !notErased.empty() || !begun.empty() ||
                       std::any_of(r.states.begin(), r.states.end(),
                                   [](flash::SectorState s) { return s == flash::SectorState::Written; });
  if (!written) return {};
  QStringList parts;
  if (r.chipErased) parts << "the chip was erased (nothing outside the image kept)";
  const auto verb = [](const std::vector<int32_t>& sectors, const char* one, const char* many) {
    return sectorNames(sectors) + (sectors.size() == 1 ? one : many);
  };
  if (!image.empty()) parts << verb(image, " holds", " hold") + " the image's bytes (verified)";
  if (!differ.empty()) parts << verb(differ, " differs", " differ") + " from the image";
  if (!notErased.empty() && !r.chipErased) {
    parts << verb(notErased, " holds", " hold") + " what the erase left, nothing programmed there";
  }
  if (!begun.empty()) {
    parts << verb(begun, " was", " were") + " being changed when the board stopped answering: what " +
                 (begun.size() == 1 ? "it holds" : "they hold") + " is not known";
  }
  if (!before.empty()) parts << verb(before, " is", " are") + " as before, the image not written there";
  // After an erase that did not take, the engine's own words name the journal.
  if (r.outcome != flash::Outcome::EraseDidNotTake) {
    for (const QString& j : r.journalsLeft) parts << "the journal " + j + " is kept: run vorlin-flash recover";
  }
  return parts.join("; ");
}

}  // namespace

void BoardReport::settle(flash::BoardResult r, const QString& word, const QString& why) {
  kind = r.kind;
  exitCode = r.kind == flash::ResultKind::Stopped ? int{ExitInterrupted} : exitStatus(r.failure);
  result = word;
  error = why;
  if (r.kind == flash::ResultKind::Stopped) json.insert("interrupted", true);
}

void BoardReport::fail(int code, const QString& word, const QString& why) {
  kind = code == ExitInterrupted ? flash::ResultKind::Stopped : flash::ResultKind::Failed;
  exitCode = code;
  result = word;
  error = why;
  if (code == ExitInterrupted) json.insert("interrupted", true);
}

QString deviceIdText(uint32_t id) { return "0x" + platform::hexText(id, 1); }

void putBoardKeys(QJsonObject& json, const BoardReport& r) {
  json.insert("board", static_cast<qint64>(r.info.index));
  // A board refused before its name call has no name to show.
  const bool nameless = r.info.nameError != 0 || (!r.runs && r.info.name.isEmpty());
  json.insert("name", nameless ? QJsonValue() : QJsonValue(r.info.name));
  json.insert("device_id", deviceIdText(r.info.deviceId));
  // A write's own plan (an array, sector by sector) stays; the others say
  // theirs in a line.
  if (!json.contains("plan")) json.insert("plan", r.plan);
  json.insert("ok", r.exitCode == ExitDone);
  json.insert("exit_code", r.exitCode);
  json.insert("result", flash::resultWord(r.kind));
  if (!r.error.isEmpty()) json.insert("error", r.error);
}

QString sectorNames(const std::vector<int32_t>& sectors) {
  QStringList names;
  for (const int32_t s : sectors) names << count(s);
  return (sectors.size() == 1 ? "sector " : "sectors ") + names.join(", ");
}

QString unstableText(const flash::UnstableRead& u, const Options& o) {
  return flash::unstableReadText(u, sectorSpan(u.sector), qs(o.delay));
}

void putRange(QJsonObject& json, const FlashRange& range) {
  json.insert("start", static_cast<qint64>(range.first));
  json.insert("end", static_cast<qint64>(range.last));
  json.insert("bytes", static_cast<qint64>(range.size()));
}

void reportWrite(BoardReport& report, const flash::WriteResult& r, const Options& o, const flash::Image& image,
                 const QString& backup) {
  QJsonObject& json = report.json;
  putImage(json, image, o);
  json.insert("erase", o.chipErase ? "chip" : "sector");
  json.insert("discard_rest", o.discardRest);
  json.insert("full", o.full);
  json.insert("dry_run", o.dryRun);
  putWriteResult(json, r);
  if (r.backupWritten) {
    QJsonArray sectors;
    for (const int32_t s : r.backupSectors) sectors.append(s);
    json.insert("backup", QJsonObject{{"file", backup}, {"sectors", sectors}});
  }
  report.plan = planSummary(r.plan);
  report.bytes = image.byteCount();
  const flash::BoardResult kind = flash::boardResult(r);
  const QString held = heldText(r);
  switch (r.outcome) {
    case flash::Outcome::Done:
      report.settle(kind, flash::resultWord(kind.kind));
      return;
    case flash::Outcome::Planned:
      // Nothing went to the flash: no hash of what it holds.
      report.sha256.clear();
      report.settle(kind, "planned");
      return;
    case flash::Outcome::UnstableReads:
      report.settle(kind, "unstable reads", unstableText(*r.unstable, o));
      return;
    case flash::Outcome::VerifyMismatch:
      report.firstMismatch = r.verify.first;
      report.settle(kind, "differs", flash::verifyFailureText(r.verify) + "; " + held);
      return;
    case flash::Outcome::EraseDidNotTake:
      if (r.eraseCheck.first) {
        json.insert("first_mismatch", mismatchJson(*r.eraseCheck.first));
        report.firstMismatch = r.eraseCheck.first;
      }
      report.settle(kind, "not erased", flash::eraseNotTakenText(r) + "; " + held);
      return;
    case flash::Outcome::Stopped:
      report.settle(kind, "stopped",
                    "interrupted " + (held.isEmpty() ? QString("before anything was erased or programmed: the flash "
                                                               "is unchanged")
                                                     : "between two sectors: " + held + "; write the image again"));
      return;
    case flash::Outcome::Failed:
      report.settle(kind, "file failed",
                    r.failure + "; " + (held.isEmpty() ? QString("the flash is unchanged") : held));
      return;
    case flash::Outcome::NoAnswer:
      report.settle(kind, "no answer",
                    r.failure + " while writing; " +
                        (held.isEmpty() ? QString("nothing was erased or programmed: the flash is unchanged") : held));
      return;
  }
}

void reportErase(BoardReport& report, const flash::EraseResult& r, const Options& o) {
  const int32_t first = o.chip ? 0 : static_cast<int32_t>(o.firstSector.value_or(0));
  const int32_t last =
      o.chip ? board::FlashSize / board::SectorSize - 1 : static_cast<int32_t>(o.lastSector.value_or(0));
  const QString what = o.chip ? "the whole chip (" + span(0, board::FlashSize - 1) + ")" : sectorsText(first, last);
  QJsonObject& json = report.json;
  QJsonArray erased;
  for (const int32_t s : r.sectorsErased) erased.append(s);
  json.insert("sectors_erased", erased);
  json.insert("chip_erased", r.chipErased);
  json.insert("checked", r.checked);
  json.insert("phase_seconds", QJsonObject{{"erase", r.eraseSeconds}, {"check", r.checkSeconds}});
  if (r.checked) {
    json.insert("not_erased", static_cast<qint64>(r.check.mismatches));
    if (r.check.first) json.insert("first_not_erased", nonBlankJson(*r.check.first));
  }
  report.plan = o.chip ? QString("erase the chip") : "erase " + sectorsText(first, last);
  report.bytes = static_cast<int64_t>(r.sectorsErased.size()) * board::SectorSize;
  const flash::BoardResult kind = flash::boardResult(r);
  switch (r.outcome) {
    case flash::EraseOutcome::Stopped:
      report.settle(kind, "stopped",
                    "interrupted " + (r.sectorsErased.empty() ? QString("before the erase; the flash is unchanged")
                                                              : sectorNames(r.sectorsErased) +
                                                                    " erased; the rest of the flash is unchanged"));
      return;
    case flash::EraseOutcome::NotErased:
      report.firstMismatch = r.check.first;
      report.settle(kind, "not erased", flash::eraseNotTakenText(r.check, what));
      return;
    case flash::EraseOutcome::Done:
      report.settle(kind, "done");
      return;
  }
}

void reportVerify(BoardReport& report, const board::VerifyResult& v, const flash::Image& image, const Options& o) {
  putImage(report.json, image, o);
  report.json.insert("mismatches", static_cast<qint64>(v.mismatches));
  if (v.first) report.json.insert("first_mismatch", mismatchJson(*v.first));
  report.plan = "compare " + span(*image.lowestAddress(), *image.highestAddress());
  report.bytes = image.byteCount();
  report.firstMismatch = v.first;
  const flash::BoardResult kind = flash::boardResult(v);
  report.settle(kind, v.mismatches == 0 ? "done" : "differs",
                v.mismatches == 0 ? QString() : flash::verifyFailureText(v));
}

void reportBlankCheck(BoardReport& report, const board::VerifyResult& v, const FlashRange& range) {
  putRange(report.json, range);
  report.json.insert("blank", v.mismatches == 0);
  report.json.insert("non_blank", static_cast<qint64>(v.mismatches));
  if (v.first) report.json.insert("first_non_blank", nonBlankJson(*v.first));
  report.plan = "blank-check " + span(range.first, range.last);
  report.bytes = range.size();
  report.firstMismatch = v.first;
  report.settle(flash::boardResult(v), v.mismatches == 0 ? "done" : "not blank",
                v.mismatches == 0 ? QString() : notBlankText(range.first, range.last, v));
}

void reportRead(BoardReport& report, const FlashRange& range, const QString& file, const QString& format,
                const Options& o) {
  report.json.insert("format", format);
  putRange(report.json, range);
  report.json.insert("file", file);
  report.json.insert("double_read", o.doubleRead);
  report.plan = "read " + span(range.first, range.last) + (o.doubleRead ? " twice" : "");
  report.bytes = range.size();
  report.file = file;
}

BoardReport oneBoard(Session& session) {
  BoardReport report;
  report.info.index = session.index();
  report.info = session.board().info();
  return report;
}

void finishOneBoard(Output& out, const BoardReport& report) {
  for (auto it = report.json.begin(); it != report.json.end(); ++it) out.result.insert(it.key(), it.value());
  out.result.insert("result", flash::resultWord(report.kind));
  if (report.kind == flash::ResultKind::Failed || report.kind == flash::ResultKind::Stopped) {
    throw Failure(report.exitCode, report.error);
  }
}

QString writeSummary(const Options& o, const flash::Image& image, const flash::WriteResult& r) {
  const flash::PlanCounts c = flash::planCounts(r.plan);
  QString text = "Wrote " + count(image.byteCount()) + " bytes of " + qs(o.file) + " (" + formatText(image.format) +
                 ", " + count(static_cast<int64_t>(image.segments.size())) + " segment" +
                 (image.segments.size() == 1 ? "" : "s") + ") to " +
                 span(*image.lowestAddress(), *image.highestAddress()) + ": ";
  text += r.chipErased
              ? QString("chip erased, ")
              : "sectors: " + count(c.unchanged) + " unchanged, " + count(c.programOnly) + " programmed only, " +
                    count(c.erased) + " erased" +
                    (r.plan.chipEraseReplaced ? " (" + flash::chipEraseReplacedText() + ")" : QString()) + "; ";
  text += count(r.programmed) + " bytes programmed, " + count(r.restored) + " restored, " + count(r.skipped) +
          " skipped; verified";
  if (o.backup) {
    text += r.backupWritten ? "; backup of " + sectorNames(r.backupSectors) + " in " + qs(*o.backup)
                            : "; no backup written: nothing was erased";
  }
  return text + ".";
}

}  // namespace cli
