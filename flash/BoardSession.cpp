/*
 * Opens a board for one purpose (inspect, change or recover) and hands out jobs only for that
 * purpose. Opening goes in a fixed order: identify the board, take its lock, then look for
 * journals of unfinished writes, since the lock's name needs the device ID and stale markers may
 * be removed only under the lock. Pending journals refuse a change, give a warning on inspection
 * and are collected for a recovery. The same journal search also serves callers that have no
 * session.
 */
#include "flash/BoardSession.h"

#include <QFileInfo>
#include <QStringList>
#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "flash/Journal.h"
#include "platform/TextForms.h"

namespace flash {
namespace {

// How often a waiting session asks for the lock again: a person waits, so a
// tenth of a second is soon enough and costs nothing.
constexpr auto LockPoll = std::chrono::milliseconds(100);

// A null flag means nobody can ask for a stop. Relaxed order is enough because no other data is
// read on the strength of the flag.
bool stopAsked(const board::StopFlag* stop) { return stop != nullptr && stop->load(std::memory_order_relaxed); }

QString nothingSent(board::BoardIndex index) { return QString("; nothing was sent to board %1").arg(index); }

// Returns nothing when the request names no library file: such a session runs without a lock and
// so leaves stale markers alone. Otherwise it tries until it has the lock, or throws: Folder when
// the lock file cannot be used, InUse when it may not wait any longer, Stopped when a stop is
// asked for.
std::optional<BoardLock> takeLock(const SessionRequest& q, std::optional<uint32_t> deviceId) {
  if (q.libraryFile.empty()) return std::nullopt;
  QString path;
  try {
    path = boardLockPath(q.index, deviceId);
  } catch (const platform::UserError& e) {
    throw SessionError(SessionRefusal::Folder, e.message() + nothingSent(q.index));
  }
  bool told = false;
  const auto since = std::chrono::steady_clock::now();
  for (;;) {
    BoardLock::Holder holder;
    try {
      if (std::optional<BoardLock> lock = BoardLock::tryTake(path, q.holder, &holder)) return lock;
    } catch (const platform::UserError& e) {
      throw SessionError(SessionRefusal::Folder, e.message() + nothingSent(q.index));
    }
    const QString inUse = QString("board %1 is %2").arg(q.index).arg(inUseText(holder));
    // Checked after a try, so a limit of zero still makes one. With 250 ms the tries come at about
    // 0, 100, 200 and 300 ms, and the last one gives up. Without waitAtMost a waiting session has
    // no time limit.
    const bool waitedEnough = q.waitAtMost && std::chrono::steady_clock::now() - since >= *q.waitAtMost;
    if (!q.wait || waitedEnough) throw SessionError(SessionRefusal::InUse, inUse + "; nothing was sent to it");
    // Said once, with the holder seen first; a later change of holder is not announced.
    if (!told && q.note) q.note(QString("waiting for board %1, %2").arg(q.index).arg(inUseText(holder)));
    told = true;
    if (stopAsked(q.stop)) throw board::Stopped(0);
    std::this_thread::sleep_for(LockPoll);
  }
}

SessionError noAnswer(board::BoardIndex index, uint32_t nameError, const char* call = "BRD_GetNameA") {
  return SessionError(
      SessionRefusal::NoAnswer,
      QString("board %1 does not answer: %2 returned %3; nothing was sent to it").arg(index).arg(call).arg(nameError));
}

// Two spellings or a symbolic link can lead to one file, so the resolved paths are compared. The
// resolved path is empty for a file that does not exist, hence the test: without it two different
// missing files would count as the same.
bool sameFile(const QString& a, const QString& b) {
  if (a == b) return true;
  const QString canonical = QFileInfo(a).canonicalFilePath();
  return !canonical.isEmpty() && canonical == QFileInfo(b).canonicalFilePath();
}

QString cannotLookText(const QString& why) { return "cannot look for write journals: " + why; }

}  // namespace

std::unique_ptr<BoardSession> BoardSession::open(const SessionRequest& q) {
  const int32_t highest = q.board.getHighestBoardIndex();
  // When the library reports no board, highest is negative and each index fails one of the two
  // tests.
  if (q.index < 0 || q.index > highest) {
    throw SessionError(
        SessionRefusal::NoBoard,
        highest < 0 ? QString("board %1 does not exist: the library reports no board").arg(q.index)
                    : QString("board %1 does not exist: the library reports boards 0..%2").arg(q.index).arg(highest));
  }
  // The same test the device list makes: a board whose name call fails
  // does not answer, and what it would read or accept cannot be trusted.
  // Its device ID is the lock's key, so these calls come first; they reach
  // no register, as the device list's do.
  const BoardInfo info = boardInfo(q.board, q.index);
  if (info.nameError != 0) throw noAnswer(q.index, info.nameError);
  if (info.deviceIdError != 0) throw noAnswer(q.index, info.deviceIdError, "BRD_GetDeviceID");
  std::unique_ptr<BoardSession> session(new BoardSession(q.board, q.purpose, takeLock(q, info.deviceId)));
  session->info_ = info;
  // Runs with the lock held, so no other process that takes this lock can start a write between
  // the search and the job. If it throws, the session is destroyed on the way out.
  session->lookForJournals(q, info.deviceId);
  return session;
}

// Like open, but the caller makes the first calls to the board and says what they returned. Parts
// may be missing, so only a name that was really asked for can fail the check, and the index is
// not compared with the library's highest.
std::unique_ptr<BoardSession> BoardSession::openForJob(const SessionRequest& q,
                                                       const std::function<JobIdentity()>& firstCalls) {
  const JobIdentity told = firstCalls ? firstCalls() : JobIdentity{};
  // Without the ID a journal cannot be matched to this board, and lookForJournals dereferences it
  // for a recovery. An inspection may go on without it.
  if (q.purpose != BoardPurpose::Inspect && !told.deviceId) {
    throw std::logic_error("a change or recovery through a session without the board's device ID");
  }
  if (told.name && told.nameError != 0) throw noAnswer(q.index, told.nameError);
  // The listed ID stands in only for the lock's key, so that this session competes for the same
  // lock file as others on that board. The journal search below gets just the ID the board itself
  // gave.
  std::unique_ptr<BoardSession> session(
      new BoardSession(q.board, q.purpose, takeLock(q, told.deviceId ? told.deviceId : q.listedDeviceId)));
  // A missing ID is stored as 0, which can happen only for an inspection, as the check above
  // refuses the other purposes.
  session->info_ = BoardInfo{.index = q.index,
                             .name = told.name.value_or(QString()),
                             .nameError = told.nameError,
                             .deviceId = told.deviceId.value_or(0)};
  session->lookForJournals(q, told.deviceId);
  return session;
}

// Applies the purpose to what the search finds. For a change or a recovery it throws when the
// folders cannot be searched; an inspection only warns and leaves the pending list empty.
void BoardSession::lookForJournals(const SessionRequest& q, std::optional<uint32_t> deviceId) {
  BoardJournals found = findBoardJournals(q.index, deviceId, lock_.has_value());
  std::vector<QString> torn;
  // Torn journals are looked up for a recovery only, so they neither block a change nor show up in
  // an inspection's warning. A failure here is treated like a failure of the main search.
  if (found.cannotLook.isEmpty() && q.purpose == BoardPurpose::Recover) {
    try {
      torn = tornJournals(found.folder, q.index, *deviceId);
    } catch (const platform::UserError& e) {
      found.cannotLook = cannotLookText(e.message());
    }
  }
  journalFolder_ = found.folder;
  if (!found.cannotLook.isEmpty()) {
    // Without the folders nobody can tell whether a journal is pending.
    if (q.purpose != BoardPurpose::Inspect) {
      throw SessionError(SessionRefusal::Folder, found.cannotLook + "; nothing was erased or programmed");
    }
    if (q.note) q.note("warning: " + found.cannotLook);
    return;
  }
  pending_ = found.pending;
  switch (q.purpose) {
    case BoardPurpose::Change:
      // Tests named() and not only pending: a marker that cannot be read blocks a change too,
      // since it may stand for a journal.
      if (found.named().empty()) return;
      throw SessionError(SessionRefusal::JournalsPending, found.text(q.index) + "; nothing was erased or programmed",
                         found.named());
    case BoardPurpose::Inspect:
      if (found.named().empty()) return;
      if (q.note) q.note("warning: " + found.text(q.index));
      break;
    case BoardPurpose::Recover:
      if (!found.unseen.empty() && q.note) q.note("warning: " + found.unseenTexts().join("; "));
      // Torn journals go to the front, ahead of those the search found.
      pending_.insert(pending_.begin(), torn.begin(), torn.end());
      break;
  }
}

// The job refers to the session's board object instead of owning it, so that object must outlive
// the job. Calling this on a session opened for another purpose is a programming error and throws
// logic_error.
WriteJob BoardSession::writeJob(Segments image, int64_t delayTicks, WriteOptions options, WriteControl control) const {
  if (purpose_ != BoardPurpose::Change) throw std::logic_error("a write through a session not opened to change");
  // Replaces whatever folder the caller set, so the write keeps its journal where this session
  // looked for pending ones.
  options.journalFolder = journalFolder_;
  return WriteJob{.board = *answering_,
                  .index = info_.index,
                  .deviceId = info_.deviceId,
                  .image = std::move(image),
                  .delayTicks = delayTicks,
                  .options = std::move(options),
                  .control = std::move(control),
                  .boardName = info_.name};
}

RecoverJob BoardSession::recoverJob(const QString& journalPath, int64_t delayTicks, WriteControl control, bool force,
                                    std::function<void(const QString&)> warn) const {
  if (purpose_ != BoardPurpose::Recover) throw std::logic_error("a recovery through a session not opened to recover");
  return RecoverJob{.board = *answering_,
                    .index = info_.index,
                    .deviceId = info_.deviceId,
                    .journalPath = journalPath,
                    .delayTicks = delayTicks,
                    .control = std::move(control),
                    .force = force,
                    .warn = std::move(warn),
                    .boardName = info_.name};
}

// Asks again whether the board is still the one the session opened. A failure already recorded is
// thrown first, without another call to the board. After that the device ID is read anew, and a
// different one counts as no answer.
void BoardSession::confirmAnswering() const {
  if (const std::optional<board::NoAnswer>& failure = answering_->failure()) throw *failure;
  uint32_t id = 0;
  answering_->getDeviceId(info_.index, &id);
  if (id != info_.deviceId) {
    throw board::NoAnswer(info_.index, "BRD_GetDeviceID now gives 0x" + platform::hexText(id, 1).toStdString() +
                                           ", at the start 0x" + platform::hexText(info_.deviceId, 1).toStdString());
  }
}

// Expects at least one journal; BoardJournals::text returns early for none. The wording depends on
// how many are noted as erases that did not take: 0 of 3 speaks of an interrupted write, 3 of 3 of
// the sectors that could not be erased, and 1 of 3 uses the mixed text, which claims less about
// the flash.
QString pendingJournalsText(board::BoardIndex index, const std::vector<QString>& journals) {
  // A journal whose write stopped because its erase did not take was never
  // interrupted: its sector still holds the old bytes the journal keeps.
  const auto noted =
      std::count_if(journals.begin(), journals.end(), [](const QString& p) { return eraseDidNotTake(p); });
  QStringList paths;
  for (const QString& path : journals) paths << path;
  const bool one = journals.size() == 1;
  QString who, what;
  if (noted == 0) {
    who = "an interrupted write";
    what = "part of its flash is not as it was";
  } else if (static_cast<size_t>(noted) == journals.size()) {
    who = "a write whose erase did not take";
    what = one ? "the old bytes of the sector it could not erase are in it"
               : "the old bytes of the sectors it could not erase are in them";
  } else {
    who = "interrupted writes and erases that did not take";
    what = "part of its flash may not be as it was; the old bytes are in them";
  }
  return QString("board %1 has %2 pending journal%3 of %4 (%5): %6; recover %7 first (vorlin-flash recover)")
      .arg(index)
      .arg(journals.size())
      .arg(one ? "" : "s")
      .arg(who, paths.join(", "), what)
      .arg(one ? "it" : "them");
}

// Markers that cannot be read are listed by their own path, as they give no journal path to show.
std::vector<QString> BoardJournals::named() const {
  std::vector<QString> all = pending;
  all.insert(all.end(), unreadableMarkers.begin(), unreadableMarkers.end());
  return all;
}

QStringList BoardJournals::unseenTexts() const {
  QStringList texts;
  for (const JournalMarker& marker : unseen) texts << unseenJournalText(marker);
  return texts;
}

QString BoardJournals::text(board::BoardIndex index) const {
  const std::vector<QString> all = named();
  if (all.empty()) return {};
  QStringList parts{pendingJournalsText(index, all)};
  parts += unseenTexts();
  return parts.join("; ");
}

// Gives one text for each pending journal that has a fault, and skips those without one.
QStringList BoardJournals::faults() const {
  QStringList texts;
  for (const QString& journal : pending) {
    // Its marker has said why it cannot be looked at.
    if (std::any_of(unseen.begin(), unseen.end(), [&](const JournalMarker& m) { return m.journal == journal; })) {
      continue;
    }
    const QString fault = journalFaultText(journal);
    if (!fault.isEmpty()) texts << fault;
  }
  return texts;
}

// Joins two sources: the journals in this user's folder and the markers, which can point to
// journals elsewhere. Without a device ID all pending journals in the board's slot count. Pass
// removeStale only while holding the board's lock. A folder that cannot be searched comes back in
// cannotLook instead of as an exception.
BoardJournals findBoardJournals(board::BoardIndex index, std::optional<uint32_t> deviceId, bool removeStale) {
  BoardJournals found;
  try {
    found.folder = journalFolder();
    found.pending =
        deviceId ? pendingJournals(found.folder, index, *deviceId) : pendingJournalsInSlot(found.folder, index);
    // A copy, because the loop adds to found.pending; markers are compared as files only with the
    // journals found in the folder itself.
    const std::vector<QString> own = found.pending;
    for (const JournalMarker& marker : journalMarkers(index, deviceId)) {
      if (marker.seen == JournalMarker::Seen::Gone) {
        if (removeStale) removeStaleMarker(marker);
        continue;
      }
      if (marker.journal.isEmpty()) {
        // A marker that cannot be read names no journal to recover.
        found.unreadableMarkers.push_back(marker.path);
        found.unseen.push_back(marker);
        continue;
      }
      // A journal in the folder usually has a marker as well and must be counted once. The next
      // test drops a second marker with the same path.
      if (std::any_of(own.begin(), own.end(), [&](const QString& j) { return sameFile(j, marker.journal); })) continue;
      if (std::find(found.pending.begin(), found.pending.end(), marker.journal) != found.pending.end()) continue;
      found.pending.push_back(marker.journal);
      // A journal that cannot be looked at stays in pending as well, so it still blocks a change.
      if (marker.seen == JournalMarker::Seen::Unseen) found.unseen.push_back(marker);
    }
  } catch (const platform::UserError& e) {
    // Nothing found counts when a folder could not be looked at.
    BoardJournals failed;
    failed.folder = found.folder;
    failed.cannotLook = cannotLookText(e.message());
    return failed;
  }
  return found;
}

// Returns an empty text when nothing is pending, so the caller can test for that.
QString pendingJournalsWarning(board::BoardIndex index, uint32_t deviceId) {
  // No lock is held here: a marker whose journal is not there yet may be a
  // write's between its two steps, so none is removed.
  const BoardJournals found = findBoardJournals(index, deviceId, false);
  if (!found.cannotLook.isEmpty()) return "warning: " + found.cannotLook;
  const QString text = found.text(index);
  return text.isEmpty() ? QString() : "warning: " + text;
}

}  // namespace flash
