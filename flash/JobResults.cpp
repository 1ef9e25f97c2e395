/*
 * Turns what the write, erase, verify, blank-check and read steps returned into a BoardJobResult:
 * the JSON keys, a one-line plan, byte count, flash state, and the words a person reads. A
 * reporter first puts its operation's own keys into the board's json and, except for a read, ends
 * in settle, which fixes kind, error, word and message together. completeBoardJson must come after
 * that, because it copies those settled fields into the same object, and JobResult::json then
 * gathers the finished objects. For a write or an erase the flash state is worked out from the
 * engine's per-sector record, not from the outcome alone, so a failed job can still report an
 * untouched flash.
 */
#include "flash/JobResults.h"

#include <QJsonArray>
#include <QStringList>
#include <algorithm>

#include "board/FlashProtocol.h"
#include "flash/JobWording.h"
#include "flash/VerifyText.h"
#include "platform/TextForms.h"

namespace flash {
namespace {

QString sectorSpan(int32_t sector) { return sectorsText(sector, sector); }

// These strings go out as the "action" value in the JSON plan, so renaming one changes the output
// format. ProgramOnly is written simply as "program". The switch has no default, which lets a
// compiler warn when an enumerator is added but not named here.
const char* actionName(SectorAction a) {
  switch (a) {
    case SectorAction::Unchanged:
      return "unchanged";
    case SectorAction::ProgramOnly:
      return "program";
    case SectorAction::Erase:
      return "erase";
  }
  return "";
}

// The "state" value of a planned sector in the JSON. It tells how far the engine got with that
// sector, where "action" tells what was intended.
const char* stateName(SectorState s) {
  switch (s) {
    case SectorState::NotReached:
      return "not_reached";
    case SectorState::AlreadyThere:
      return "already_there";
    case SectorState::Written:
      return "written";
    case SectorState::Mismatch:
      return "mismatch";
    case SectorState::NotErased:
      return "not_erased";
    case SectorState::Interrupted:
      return "interrupted";
  }
  return "";
}

// The "outcome" value in a write's JSON. It is finer than the "result" word completeBoardJson
// adds, which comes from the ResultKind.
const char* outcomeName(Outcome o) {
  switch (o) {
    case Outcome::Done:
      return "done";
    case Outcome::Planned:
      return "planned";
    case Outcome::UnstableReads:
      return "unstable_reads";
    case Outcome::VerifyMismatch:
      return "verify_mismatch";
    case Outcome::EraseDidNotTake:
      return "erase_did_not_take";
    case Outcome::Stopped:
      return "stopped";
    case Outcome::Failed:
      return "failed";
    case Outcome::NoAnswer:
      return "no_answer";
  }
  return "";
}

// Lists the sectors an erase was begun on, for the "sectors_erased" key. A planned Erase counts
// once its state is anything but NotReached, so NotErased and Interrupted sectors are listed too:
// the list does not promise that they read 0xFF.
std::vector<int32_t> erasedSectors(const WriteResult& r) {
  std::vector<int32_t> erased;
  // A chip erase reaches sectors the plan never mentions, so the list is the whole chip rather
  // than the plan's share of it.
  if (r.chipErased) {
    for (int32_t s = 0; s < board::FlashSize / board::SectorSize; ++s) erased.push_back(s);
    return erased;
  }
  for (size_t k = 0; k < r.plan.sectors.size(); ++k) {
    if (r.plan.sectors[k].action == SectorAction::Erase && r.states[k] != SectorState::NotReached) {
      erased.push_back(r.plan.sectors[k].sector);
    }
  }
  return erased;
}

// Adds the engine's account of a write to the board's object. It puts "plan" in as an array, and
// completeBoardJson relies on finding that key to leave it alone.
void putWriteResult(QJsonObject& json, const WriteResult& r) {
  QJsonArray plan;
  for (size_t k = 0; k < r.plan.sectors.size(); ++k) {
    const SectorPlan& p = r.plan.sectors[k];
    QJsonObject sector{{"sector", p.sector},
                       {"action", actionName(p.action)},
                       {"image_bytes", static_cast<qint64>(p.imageBytes)},
                       {"program", static_cast<qint64>(p.toProgram)},
                       {"restore", static_cast<qint64>(p.toRestore)}};
    // A planned sector with no recorded state goes out without the "state" key, rather than with a
    // made-up one.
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
  // Tied to the outcome and not to the mismatch count: a write stopped early can have zero
  // mismatches and still was not verified.
  json.insert("verified", r.outcome == Outcome::Done);
  json.insert("mismatches", static_cast<qint64>(r.verify.mismatches));
  // Present only when the verify found a difference; reportWrite may replace it with the erase
  // check's first stray byte.
  if (r.verify.first) json.insert("first_mismatch", mismatchJson(*r.verify.first));
  if (r.unstable) {
    json.insert("unstable", QJsonObject{{"sector", r.unstable->sector},
                                        {"differing", static_cast<qint64>(r.unstable->differing)},
                                        {"first_address", static_cast<qint64>(r.unstable->firstAddress)},
                                        {"first_read", r.unstable->firstRead},
                                        {"second_read", r.unstable->secondRead}});
  }
  // The array is inserted even when it is empty, so a reader can tell "no journals left" without
  // testing for the key.
  QJsonArray journals;
  for (const QString& j : r.journalsLeft) journals.append(j);
  json.insert("journals_left", journals);
}

// What the flash holds once the engine has stopped, sector by sector; empty
// when nothing was erased or programmed.
QString heldText(const WriteResult& r) {
  // Sectors are sorted into five groups by what can be said of them, so each group becomes one
  // phrase naming all its sectors.
  std::vector<int32_t> image, differ, notErased, before, begun;
  for (size_t k = 0; k < r.states.size(); ++k) {
    const int32_t sector = r.plan.sectors[k].sector;
    switch (r.states[k]) {
      case SectorState::AlreadyThere:
      // Both states mean the image's bytes are there, so they share a group. That loses the
      // difference between a sector this job wrote and one that already matched, which is why the
      // test below goes back to the states.
      case SectorState::Written:
        image.push_back(sector);
        break;
      case SectorState::Mismatch:
        differ.push_back(sector);
        break;
      case SectorState::NotErased:
        notErased.push_back(sector);
        break;
      case SectorState::NotReached:
        before.push_back(sector);
        break;
      case SectorState::Interrupted:
        begun.push_back(sector);
        break;
    }
  }
  // Decides whether the job changed anything. Sectors that are only AlreadyThere or NotReached do
  // not count: with sector 1 already there and sector 2 not reached, the text is empty and the
  // callers say the flash is unchanged.
  const bool written =
      r.chipErased || !differ.empty() || !notErased.empty() || !begun.empty() ||
      std::any_of(r.states.begin(), r.states.end(), [](SectorState s) { return s == SectorState::Written; });
  if (!written) return {};
  QStringList parts;
  if (r.chipErased) parts << "the chip was erased (nothing outside the image kept)";
  // Picks the verb by the number of sectors: one gives "sector 3 holds", two give "sectors 3, 4
  // hold". The groups are tested for being empty first, since sectorNames has nothing to list for
  // an empty one.
  const auto verb = [](const std::vector<int32_t>& sectors, const char* one, const char* many) {
    return sectorNames(sectors) + (sectors.size() == 1 ? one : many);
  };
  if (!image.empty()) parts << verb(image, " holds", " hold") + " the image's bytes (verified)";
  if (!differ.empty()) parts << verb(differ, " differs", " differ") + " from the image";
  // Left out after a chip erase, as the first phrase has already told what happened to the whole
  // chip.
  if (!notErased.empty() && !r.chipErased) {
    parts << verb(notErased, " holds", " hold") + " what the erase left, nothing programmed there";
  }
  if (!begun.empty()) {
    parts << verb(begun, " was", " were") + " being changed when the board stopped answering: what " +
                 (begun.size() == 1 ? "it holds" : "they hold") + " is not known";
  }
  if (!before.empty()) parts << verb(before, " is", " are") + " as before, the image not written there";
  // After an erase that did not take, the engine's own words name the journal.
  if (r.outcome != Outcome::EraseDidNotTake) {
    for (const QString& j : r.journalsLeft) parts << "the journal " + j + " is kept: run vorlin-flash recover";
  }
  return parts.join("; ");
}

}  // namespace

namespace {

// What each sector the write meant to change holds once it ended, and the
// board's flash state from it.
void putWriteFlashState(BoardJobResult& report, const WriteResult& r) {
  // The same test heldText makes, so the flash state and the message agree on whether anything was
  // changed.
  const bool changed = r.chipErased || std::any_of(r.states.begin(), r.states.end(), [](SectorState s) {
                         return s == SectorState::Written || s == SectorState::Mismatch ||
                                s == SectorState::NotErased || s == SectorState::Interrupted;
                       });
  // This comes before the outcome is looked at. A write that ended Done because every sector
  // already matched is therefore Untouched, not Verified.
  if (!changed) {
    report.flashState = FlashState::Untouched;
    return;
  }
  if (r.outcome == Outcome::Done) {
    report.flashState = FlashState::Verified;
    return;
  }
  report.flashState = FlashState::Partial;
  std::vector<SectorFlashState> sectors;
  // Marks the sectors the plan has accounted for, indexed by sector number, so that the chip-erase
  // pass below adds the others without listing one twice.
  std::vector<bool> listed(board::FlashSize / board::SectorSize, false);
  for (size_t k = 0; k < r.plan.sectors.size() && k < r.states.size(); ++k) {
    const SectorPlan& p = r.plan.sectors[k];
    // A sector the plan leaves alone is not part of a partial result, unless a chip erase went
    // over it as well.
    if (p.action == SectorAction::Unchanged && !r.chipErased) continue;
    SectorHolds holds = SectorHolds::AsBefore;
    switch (r.states[k]) {
      case SectorState::NotReached:
        // Without a chip erase a sector not reached keeps its old contents; after one it is
        // erased, whatever the plan meant for it.
        holds = r.chipErased ? SectorHolds::Erased : SectorHolds::AsBefore;
        break;
      case SectorState::AlreadyThere:
        // After a chip erase there is no "before" left to hold, so matching bytes count as
        // Written.
        holds = r.chipErased ? SectorHolds::Written : SectorHolds::AsBefore;
        break;
      case SectorState::Written:
        holds = SectorHolds::Written;
        break;
      case SectorState::Mismatch:
      case SectorState::NotErased:
        // A failed verify and a failed erase are the same to the reader of the state: the sector
        // was changed and does not hold what it should.
        holds = SectorHolds::Differs;
        break;
      case SectorState::Interrupted:
        holds = SectorHolds::Unknown;
        break;
    }
    sectors.push_back({p.sector, holds, 0});
    listed[static_cast<size_t>(p.sector)] = true;
  }
  // The chip erase cleared every sector, the image's or not.
  if (r.chipErased) {
    // If the plan covers only sectors 2 and 3, this adds 0, 1 and 4 up to the last sector as
    // Erased.
    for (int32_t s = 0; s < static_cast<int32_t>(listed.size()); ++s) {
      if (!listed[static_cast<size_t>(s)]) sectors.push_back({s, SectorHolds::Erased, 0});
    }
    // The added sectors were appended after the plan's own, so the list has to be put back into
    // sector order.
    std::sort(sectors.begin(), sectors.end(), [](const auto& a, const auto& b) { return a.sector < b.sector; });
  }
  report.sectors = std::move(sectors);
}

// The same for an erase of first..last.
void putEraseFlashState(BoardJobResult& report, const EraseResult& r, int32_t first, int32_t last) {
  // Without an erased sector the state is Untouched, whatever the outcome, and the sector list
  // stays empty.
  if (r.sectorsErased.empty()) {
    report.flashState = FlashState::Untouched;
    return;
  }
  if (r.outcome == EraseOutcome::Done) {
    // An erase that ended well but was not read back is Unverified: nothing has shown that the
    // bytes are 0xFF.
    report.flashState = r.checked ? FlashState::Verified : FlashState::Unverified;
    return;
  }
  report.flashState = FlashState::Partial;
  // The check reads upwards: below its first stray byte every erased byte
  // read 0xFF; from that sector on nothing is known but that one differs.
  const int32_t firstBad = r.check.first ? static_cast<int32_t>(r.check.first->address / board::SectorSize) : -1;
  for (int32_t s = first; s <= last; ++s) {
    const bool erased = std::find(r.sectorsErased.begin(), r.sectorsErased.end(), s) != r.sectorsErased.end();
    SectorHolds holds = erased ? SectorHolds::Erased : SectorHolds::AsBefore;
    if (erased && r.outcome == EraseOutcome::NotErased && firstBad >= 0) {
      // For an erase of sectors 2 to 5 whose first stray byte lies in 4: 2 and 3 are Erased, 4
      // Differs and 5 is Unknown. When no stray byte was recorded firstBad is -1, and the guard
      // above keeps the plain erased or as-before answer.
      holds = s < firstBad ? SectorHolds::Erased : s == firstBad ? SectorHolds::Differs : SectorHolds::Unknown;
    }
    report.sectors.push_back({s, holds, 0});
  }
}

}  // namespace

// Takes over a result the engine reached. A stop sets the error to Stopped whatever failure came
// with it, so the kind, the exit code and the "interrupted" key cannot disagree.
void BoardJobResult::settle(BoardResult r, const QString& w, const QString& why) {
  kind = r.kind;
  error = r.kind == ResultKind::Stopped ? ErrorKind::Stopped : r.failure;
  word = w;
  message = why;
  if (r.kind == ResultKind::Stopped) json.insert("interrupted", true);
}

// For an end that comes without a BoardResult: here the kind is derived from the error, Stopped
// for a stop and Failed for the rest. Like settle it overwrites earlier values, so the last call
// decides.
void BoardJobResult::fail(ErrorKind k, const QString& w, const QString& why) {
  kind = k == ErrorKind::Stopped ? ResultKind::Stopped : ResultKind::Failed;
  error = k;
  word = w;
  message = why;
  if (k == ErrorKind::Stopped) json.insert("interrupted", true);
}

QString deviceIdText(uint32_t id) { return "0x" + platform::hexText(id, 1); }

// Call this once the result is final, since later changes to the fields do not reach the object.
// Inserting replaces a key of the same name that the operation may have put there.
void completeBoardJson(BoardJobResult& r, const QString& command, const QString& library) {
  QJsonObject& json = r.json;
  json.insert("command", command);
  json.insert("library", library);
  json.insert("board", static_cast<qint64>(r.info.index));
  // A board refused before its name call has no name to show.
  const bool nameless = r.info.nameError != 0 || (!r.ran && r.info.name.isEmpty());
  // The name goes out as null when the name call failed or was never made; a board that answered
  // with an empty name gives an empty string.
  json.insert("name", nameless ? QJsonValue() : QJsonValue(r.info.name));
  json.insert("device_id", deviceIdText(r.info.deviceId));
  // A write's own plan (an array, sector by sector) stays; the others say
  // theirs in a line.
  if (!json.contains("plan")) json.insert("plan", r.plan);
  json.insert("ok", r.done());
  json.insert("exit_code", exitStatus(r.error));
  json.insert("result", resultWord(r.kind));
  json.insert("flash_state", flashStateName(r.flashState));
  // The other flash states describe the board as a whole, so the sector list is given only for a
  // partial one.
  if (r.flashState == FlashState::Partial) {
    QJsonArray sectors;
    for (const SectorFlashState& s : r.sectors) sectors.append(sectorStateJson(s));
    json.insert("sectors", sectors);
  }
  if (!r.message.isEmpty()) json.insert("error", r.message);
  // Depends on the error kind and not on the message, so a board that is not done names its kind
  // even when it has no text to show.
  if (!r.done()) json.insert("error_kind", errorKindName(r.error));
  json.insert("seconds", r.seconds);
}

// Flash and Journal share status 1, so a caller that must tell them apart needs "error_kind". A
// value outside the enumeration falls through to the same status as Internal.
int exitStatus(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::None:
      return 0;
    case ErrorKind::Flash:
    case ErrorKind::Journal:
      return 1;
    case ErrorKind::Usage:
      return 2;
    case ErrorKind::NoBoard:
      return 3;
    case ErrorKind::File:
      return 4;
    case ErrorKind::Internal:
      return 70;
    case ErrorKind::Busy:
      return 75;
    case ErrorKind::Stopped:
      return 130;
  }
  return 70;
}

// Copies each board's object as it stands, so completeBoardJson must have run on the boards first.
// A job refused as a whole gives an empty "boards" array and an "error" object; here "error" is an
// object, while in a board's own result it is plain text.
QJsonObject JobResult::json() const {
  QJsonArray list;
  for (const BoardJobResult& b : boards) list.append(b.json);
  QJsonObject object{{"schema_version", SchemaVersion}, {"boards", list}};
  if (error != ErrorKind::None) {
    object.insert("error", QJsonObject{{"kind", errorKindName(error)}, {"message", message}});
  }
  return object;
}

// Expects at least one sector: an empty list would give the word "sectors" with no number after
// it.
QString sectorNames(const std::vector<int32_t>& sectors) {
  QStringList names;
  for (const int32_t s : sectors) names << count(s);
  return (sectors.size() == 1 ? "sector " : "sectors ") + names.join(", ");
}

QString unstableText(const UnstableRead& u, const JobRequest& o) {
  return unstableReadText(u, sectorSpan(u.sector), fileText(o.delay));
}

// The range is inclusive, so "end" is the last address in it and not the one after.
void putRange(QJsonObject& json, const FlashRange& range) {
  json.insert("start", static_cast<qint64>(range.first));
  json.insert("end", static_cast<qint64>(range.last));
  json.insert("bytes", static_cast<qint64>(range.size()));
}

// Fills in keys, plan, bytes and flash state before looking at the outcome, so a write that failed
// or stopped carries them too. The image must have at least one byte, because the summary reads
// its lowest and highest address.
void reportWrite(BoardJobResult& report, const WriteResult& r, const JobRequest& o, const Image& image,
                 const QString& backup) {
  QJsonObject& json = report.json;
  putImage(json, image, o);
  json.insert("erase", o.chipErase ? "chip" : "sector");
  json.insert("discard_rest", o.discardRest);
  json.insert("full", o.full);
  json.insert("dry_run", o.dryRun);
  putWriteResult(json, r);
  // The key stands for a backup that exists: a file name that was asked for but never written does
  // not appear in the JSON.
  if (r.backupWritten) {
    QJsonArray sectors;
    for (const int32_t s : r.backupSectors) sectors.append(s);
    json.insert("backup", QJsonObject{{"file", backup}, {"sectors", sectors}});
  }
  report.plan = planSummary(r.plan);
  // This is the image's size, not the number of bytes programmed; those are in "programmed",
  // "restored" and "skipped".
  report.bytes = image.byteCount();
  putWriteFlashState(report, r);
  const BoardResult kind = boardResult(r);
  // An empty text means nothing was erased or programmed, and the stopped, failed and no-answer
  // cases below choose their wording by it.
  const QString held = heldText(r);
  switch (r.outcome) {
    case Outcome::Done:
      report.settle(kind, resultWord(kind.kind));
      report.summary = writeSummary(o, image, r, backup);
      return;
    case Outcome::Planned:
      // Nothing went to the flash: no hash of what it holds.
      report.sha256.clear();
      report.settle(kind, "planned");
      report.details = QStringList{segmentLines(image).trimmed(), planText(r.plan).trimmed()};
      report.summary = "Dry run: nothing was erased or programmed.";
      return;
    case Outcome::UnstableReads:
      // The engine must have filled in r.unstable with this outcome, as it is read here without a
      // test.
      report.settle(kind, "unstable reads", unstableText(*r.unstable, o));
      return;
    case Outcome::VerifyMismatch:
      report.firstMismatch = r.verify.first;
      report.settle(kind, "differs", verifyFailureText(r.verify) + "; " + held);
      return;
    case Outcome::EraseDidNotTake:
      if (r.eraseCheck.first) {
        // Replaces the verify's first mismatch, if there was one: for this outcome the byte that
        // matters is the one the erase left behind.
        json.insert("first_mismatch", mismatchJson(*r.eraseCheck.first));
        report.firstMismatch = r.eraseCheck.first;
      }
      report.settle(kind, "not erased", eraseNotTakenText(r) + "; " + held);
      return;
    case Outcome::Stopped:
      report.settle(kind, "stopped",
                    "interrupted " + (held.isEmpty() ? QString("before anything was erased or programmed: the flash "
                                                               "is unchanged")
                                                     : "between two sectors: " + held + "; write the image again"));
      return;
    case Outcome::Failed:
      report.settle(kind, "file failed",
                    r.failure + "; " + (held.isEmpty() ? QString("the flash is unchanged") : held));
      return;
    case Outcome::NoAnswer:
      // The failure text is continued by " while writing", so it has to read as the start of a
      // sentence and not end with a full stop.
      report.settle(kind, "no answer",
                    r.failure + " while writing; " +
                        (held.isEmpty() ? QString("nothing was erased or programmed: the flash is unchanged") : held));
      return;
  }
}

// The range comes from the request and the erased sectors from the engine. For a chip erase the
// sector bounds in the request are ignored, and for a sector erase an unset bound counts as sector
// 0.
void reportErase(BoardJobResult& report, const EraseResult& r, const JobRequest& o) {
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
  // Without a check these keys are missing rather than zero, so that "not looked at" is not taken
  // for "all blank".
  if (r.checked) {
    json.insert("not_erased", static_cast<qint64>(r.check.mismatches));
    if (r.check.first) json.insert("first_not_erased", nonBlankJson(*r.check.first));
  }
  report.plan = o.chip ? QString("erase the chip") : "erase " + sectorsText(first, last);
  // Counts what was really erased: if 3 of 8 sectors were done before a stop, this is three
  // sectors' worth. The cast comes before the multiplication to keep it in 64 bits.
  report.bytes = static_cast<int64_t>(r.sectorsErased.size()) * board::SectorSize;
  putEraseFlashState(report, r, first, last);
  const BoardResult kind = boardResult(r);
  switch (r.outcome) {
    case EraseOutcome::Stopped:
      report.settle(kind, "stopped",
                    "interrupted " + (r.sectorsErased.empty() ? QString("before the erase; the flash is unchanged")
                                                              : sectorNames(r.sectorsErased) +
                                                                    " erased; the rest of the flash is unchanged"));
      return;
    case EraseOutcome::NotErased:
      report.firstMismatch = r.check.first;
      report.settle(kind, "not erased", eraseNotTakenText(r.check, what));
      return;
    case EraseOutcome::Done:
      report.settle(kind, "done");
      report.summary =
          "Erased " + what +
          (r.checked ? "; all " + count(r.check.checked) + " bytes read back 0xFF." : QString(" (not checked)."));
      return;
  }
}

// Comparing only reads, so the flash state is left as it was. The image must not be empty, since
// its lowest and highest address are read without a test.
void reportVerify(BoardJobResult& report, const board::VerifyResult& v, const Image& image, const JobRequest& o) {
  putImage(report.json, image, o);
  report.json.insert("mismatches", static_cast<qint64>(v.mismatches));
  if (v.first) report.json.insert("first_mismatch", mismatchJson(*v.first));
  report.plan = "compare " + span(*image.lowestAddress(), *image.highestAddress());
  report.bytes = image.byteCount();
  report.firstMismatch = v.first;
  const BoardResult kind = boardResult(v);
  report.settle(kind, v.mismatches == 0 ? "done" : "differs", v.mismatches == 0 ? QString() : verifyFailureText(v));
}

// Uses the verify's result type, with 0xFF as the expected byte: a mismatch here is a byte that is
// not blank, and the keys are named accordingly.
void reportBlankCheck(BoardJobResult& report, const board::VerifyResult& v, const FlashRange& range) {
  putRange(report.json, range);
  report.json.insert("blank", v.mismatches == 0);
  report.json.insert("non_blank", static_cast<qint64>(v.mismatches));
  if (v.first) report.json.insert("first_non_blank", nonBlankJson(*v.first));
  report.plan = "blank-check " + span(range.first, range.last);
  report.bytes = range.size();
  report.firstMismatch = v.first;
  report.settle(boardResult(v), v.mismatches == 0 ? "done" : "not blank",
                v.mismatches == 0 ? QString() : notBlankText(range.first, range.last, v));
  if (v.mismatches == 0)
    report.summary = span(range.first, range.last) + " is blank: all " + count(range.size()) + " bytes read 0xFF.";
}

// Does not settle the result, because the file is still to be written: the kind and error stay as
// they are, and a failure to write it can still be recorded afterwards.
void reportRead(BoardJobResult& report, const FlashRange& range, const QString& file, const QString& format,
                const JobRequest& o) {
  report.json.insert("format", format);
  putRange(report.json, range);
  report.json.insert("file", file);
  report.json.insert("double_read", o.doubleRead);
  report.plan = "read " + span(range.first, range.last) + (o.doubleRead ? " twice" : "");
  report.bytes = range.size();
  report.file = file;
}

// The counts by sector come from the plan and the byte counts from what the engine did, so the
// line is true only for a write that ended Done.
QString writeSummary(const JobRequest& o, const Image& image, const WriteResult& r, const QString& backup) {
  const PlanCounts c = planCounts(r.plan);
  QString text = "Wrote " + count(image.byteCount()) + " bytes of " + fileText(o.file) + " (" +
                 formatText(image.format) + ", " + count(static_cast<int64_t>(image.segments.size())) + " segment" +
                 (image.segments.size() == 1 ? "" : "s") + ") to " +
                 span(*image.lowestAddress(), *image.highestAddress()) + ": ";
  // After a chip erase the sector counts are dropped. Otherwise it reads, for example, "sectors: 2
  // unchanged, 1 programmed only, 3 erased; ", with a note in brackets when a requested chip erase
  // was replaced. The closing "; " belongs to the second form only.
  text += r.chipErased ? QString("chip erased, ")
                       : "sectors: " + count(c.unchanged) + " unchanged, " + count(c.programOnly) +
                             " programmed only, " + count(c.erased) + " erased" +
                             (r.plan.chipEraseReplaced ? " (" + chipEraseReplacedText() + ")" : QString()) + "; ";
  text += count(r.programmed) + " bytes programmed, " + count(r.restored) + " restored, " + count(r.skipped) +
          " skipped; verified";
  // A backup that was asked for is mentioned either way, so that a missing file is explained and
  // not searched for.
  if (!backup.isEmpty()) {
    text += r.backupWritten ? "; backup of " + sectorNames(r.backupSectors) + " in " + backup
                            : "; no backup written: nothing was erased";
  }
  return text + ".";
}

}  // namespace flash
