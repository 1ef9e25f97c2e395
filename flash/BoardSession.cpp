#include "flash/BoardSession.h"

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

bool stopAsked(const board::StopFlag* stop) { return stop != nullptr && stop->load(std::memory_order_relaxed); }

QString nothingSent(board::BoardIndex index) { return QString("; nothing was sent to board %1").arg(index); }

std::optional<BoardLock> takeLock(const SessionRequest& q) {
  if (q.libraryFile.empty()) return std::nullopt;
  QString path;
  try {
    path = boardLockPath(q.libraryFile, q.index);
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
    const bool waitedEnough = q.waitAtMost && std::chrono::steady_clock::now() - since >= *q.waitAtMost;
    if (!q.wait || waitedEnough) throw SessionError(SessionRefusal::InUse, inUse + "; nothing was sent to it");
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

}  // namespace

std::unique_ptr<BoardSession> BoardSession::open(const SessionRequest& q) {
  const int32_t highest = q.board.getHighestBoardIndex();
  if (q.index < 0 || q.index > highest) {
    throw SessionError(
        SessionRefusal::NoBoard,
        highest < 0 ? QString("board %1 does not exist: the library reports no board").arg(q.index)
                    : QString("board %1 does not exist: the library reports boards 0..%2").arg(q.index).arg(highest));
  }
  std::unique_ptr<BoardSession> session(new BoardSession(q.board, q.purpose, takeLock(q)));
  // The same test the device list makes: a board whose name call fails
  // does not answer, and what it would read or accept cannot be trusted.
  session->info_ = boardInfo(q.board, q.index);
  if (session->info_.nameError != 0) throw noAnswer(q.index, session->info_.nameError);
  if (session->info_.deviceIdError != 0) throw noAnswer(q.index, session->info_.deviceIdError, "BRD_GetDeviceID");
  session->lookForJournals(q, true);
  return session;
}

std::unique_ptr<BoardSession> BoardSession::openForJob(const SessionRequest& q,
                                                       const std::function<JobIdentity()>& firstCalls) {
  std::unique_ptr<BoardSession> session(new BoardSession(q.board, q.purpose, takeLock(q)));
  const JobIdentity told = firstCalls ? firstCalls() : JobIdentity{};
  if (q.purpose != BoardPurpose::Inspect && !told.deviceId) {
    throw std::logic_error("a change or recovery through a session without the board's device ID");
  }
  if (told.name && told.nameError != 0) throw noAnswer(q.index, told.nameError);
  session->info_ = BoardInfo{.index = q.index,
                             .name = told.name.value_or(QString()),
                             .nameError = told.nameError,
                             .deviceId = told.deviceId.value_or(0)};
  session->lookForJournals(q, told.deviceId.has_value());
  return session;
}

void BoardSession::lookForJournals(const SessionRequest& q, bool deviceIdKnown) {
  try {
    journalFolder_ = flash::journalFolder();
  } catch (const platform::UserError& e) {
    // Without the folder nobody can tell whether a journal is pending.
    if (q.purpose != BoardPurpose::Inspect) {
      throw SessionError(SessionRefusal::Folder, e.message() + "; nothing was erased or programmed");
    }
    if (q.note) q.note("warning: cannot look for write journals: " + e.message());
    return;
  }
  pending_ = deviceIdKnown ? flash::pendingJournals(journalFolder_, q.index, info_.deviceId)
                           : flash::pendingJournalsInSlot(journalFolder_, q.index);
  if (pending_.empty()) return;
  switch (q.purpose) {
    case BoardPurpose::Change:
      throw SessionError(SessionRefusal::JournalsPending,
                         pendingJournalsText(q.index, pending_) + "; nothing was erased or programmed", pending_);
    case BoardPurpose::Inspect:
      if (q.note) q.note("warning: " + pendingJournalsText(q.index, pending_));
      break;
    case BoardPurpose::Recover:
      break;
  }
}

WriteJob BoardSession::writeJob(Segments image, int64_t delayTicks, WriteOptions options, WriteControl control) const {
  if (purpose_ != BoardPurpose::Change) throw std::logic_error("a write through a session not opened to change");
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

void BoardSession::confirmAnswering() const {
  if (const std::optional<board::NoAnswer>& failure = answering_->failure()) throw *failure;
  uint32_t id = 0;
  answering_->getDeviceId(info_.index, &id);
  if (id != info_.deviceId) {
    throw board::NoAnswer(info_.index, "BRD_GetDeviceID now gives 0x" + platform::hexText(id, 1).toStdString() +
                                           ", at the start 0x" + platform::hexText(info_.deviceId, 1).toStdString());
  }
}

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

QString pendingJournalsWarning(board::BoardIndex index, uint32_t deviceId) {
  QString folder;
  try {
    folder = journalFolder();
  } catch (const platform::UserError& e) {
    return "warning: cannot look for write journals: " + e.message();
  }
  const std::vector<QString> pending = pendingJournals(folder, index, deviceId);
  return pending.empty() ? QString() : "warning: " + pendingJournalsText(index, pending);
}

}  // namespace flash
