#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/AnsweringBoard.h"
#include "board/Board.h"
#include "board/FlashOperations.h"
#include "flash/BoardLock.h"
#include "flash/DeviceList.h"
#include "flash/Journal.h"
#include "flash/Recovery.h"
#include "flash/WriteEngine.h"
#include "platform/UserError.h"

// The one door to a board: every command, every board of a many-board run
// and every job of the windows opens a session before its first call that
// reads or changes the board's flash and closes it after the last. Opening
// it, in this order:
//   1. asks the board's name and device ID (the library's own calls, as the
//      device list makes them, that reach no register): a board whose name
//      or device ID call fails does not answer and gets nothing more;
//   2. takes the board's lock (see BoardLock), keyed by the index and that
//      device ID, before any register traffic, so no two processes work on
//      one board at once, whoever and wherever they run; reads too, as the
//      board's address register is one per board;
//   3. looks for journals an interrupted write left for the board: in this
//      process's journal folder, and through the markers in the shared
//      folder those of every other environment: a session that erases or
//      programs is refused while any is pending, or while either folder
//      cannot be looked at (recover is the way through), any other is
//      warned.
namespace flash {

// What the session is for; the pending-journal rule follows from it.
enum class BoardPurpose {
  Inspect,  // reads only (read, verify, blank-check, download, probing): warned of pending journals
  Change,   // erases or programs (write, erase, a test fill, upload): refused over pending journals
  Recover,  // puts back what pending journals hold: neither
};

// Why a session could not be opened.
enum class SessionRefusal {
  NoBoard,          // the library reports no board of that index
  NoAnswer,         // the board's name call failed
  InUse,            // another process holds the board
  JournalsPending,  // a journal of an interrupted write is pending and the session would change the flash
  Folder,           // the lock's or the journals' folder cannot be used
};

class SessionError : public platform::UserError {
 public:
  SessionError(SessionRefusal why, const QString& message, std::vector<QString> journals = {})
      : platform::UserError(message), why_(why), journals_(std::move(journals)) {}
  SessionRefusal why() const { return why_; }
  // The pending journals (JournalsPending), oldest first.
  const std::vector<QString>& journals() const { return journals_; }

 private:
  SessionRefusal why_;
  std::vector<QString> journals_;
};

struct SessionRequest {
  board::Board& board;
  // The library's file as loaded (board::Board::libraryFile()). Empty: a
  // board of this process only, which no other process can reach, so it is
  // not locked.
  std::string libraryFile;
  board::BoardIndex index = 0;
  BoardPurpose purpose = BoardPurpose::Inspect;
  // What another process is told holds the board: "vorlin-flash write".
  QString holder;
  // Wait for another process to let go of the board instead of refusing;
  // `stop` ends the wait (board::Stopped), and so does waitAtMost below.
  bool wait = false;
  const board::StopFlag* stop = nullptr;
  // Notes for the user while opening: the pending-journal warning of an
  // Inspect session, "waiting for board 0, in use by …". Null: not said.
  std::function<void(const QString&)> note;
  // With wait, refused as without waiting once this much time has passed.
  std::optional<std::chrono::milliseconds> waitAtMost = std::nullopt;
  // The device ID the caller learned before (a window's device list at its
  // start): the lock's key for a job whose own first calls do not ask it
  // (see openForJob). None: not known either; the lock is then the index's
  // alone ("board0-unlisted").
  std::optional<uint32_t> listedDeviceId = std::nullopt;
};

// What a job learns of its board with its own first calls, given to the
// session in place of the name and device ID calls it would make.
struct JobIdentity {
  std::optional<uint32_t> deviceId;  // none: the job does not ask it
  std::optional<QString> name;       // none: the job does not ask it
  uint32_t nameError = 0;            // the name call's result, when asked
};

class BoardSession {
 public:
  // Throws SessionError (the message is the user's), board::Stopped while
  // waiting for the lock.
  static std::unique_ptr<BoardSession> open(const SessionRequest& request);

  // The session of a job whose register traffic is fixed call for call (a
  // window's described operations): the same lock and pending-journal rule,
  // but no call of the session's own. `firstCalls` makes the job's own first
  // calls (its device ID read, say) and says what they told; they are
  // library calls that reach no register, made before the lock, which is
  // keyed by the device ID they told, or else by request.listedDeviceId.
  // With a name asked, a board whose name call failed is refused as by
  // open(). A Change or Recover session needs the device ID
  // (std::logic_error otherwise); an Inspect session without it is warned
  // of the journals of its slot, whatever device ID they name. Null
  // `firstCalls`: the job asks nothing.
  static std::unique_ptr<BoardSession> openForJob(const SessionRequest& request,
                                                  const std::function<JobIdentity()>& firstCalls);

  BoardSession(const BoardSession&) = delete;
  BoardSession& operator=(const BoardSession&) = delete;
  ~BoardSession() = default;

  // The board as the core's jobs use it: the status of every call looked at
  // (board::AnsweringBoard), the jobs below filled in with it.
  board::Board& board() const { return *answering_; }
  // The board as the library gives it, no status looked at: for the windows'
  // described operations, whose calls and outcome are fixed as they are
  // (a board that does not answer still completes their upload).
  board::Board& describedBoard() const { return board_; }
  board::BoardIndex index() const { return info_.index; }
  BoardPurpose purpose() const { return purpose_; }
  // The name and device ID as the board gave them on opening.
  const BoardInfo& info() const { return info_; }
  uint32_t deviceId() const { return info_.deviceId; }
  // Where journals go (ending in '/'); a Change or Recover session is not
  // opened without it.
  const QString& journalFolder() const { return journalFolder_; }
  // The journals pending for the board when the session was opened, oldest
  // first, with those the markers of other environments name (for a Recover
  // session: the ones to deal with, the torn ones first).
  const std::vector<QString>& pendingJournals() const { return pending_; }

  // The jobs of the core for this board, filled in from the session (board,
  // index, device ID, name, journal folder); a job of another purpose than
  // the session's is a programming error (std::logic_error).
  WriteJob writeJob(Segments image, int64_t delayTicks, WriteOptions options, WriteControl control) const;
  RecoverJob recoverJob(const QString& journalPath, int64_t delayTicks, WriteControl control, bool force,
                        std::function<void(const QString&)> warn = {}) const;

  // Before a job on the board reports success: the board's device ID, read
  // again through board(), must be the one it gave on opening. Throws
  // board::NoAnswer when the call fails or the ID differs; a board whose call
  // failed earlier in the session is not asked again (its first failure is
  // thrown). Every front end passes through this before it says a job was
  // done, so a board that went silent after its last check claims nothing.
  void confirmAnswering() const;
  // The first call of board() that failed, if any: the job that saw it has
  // turned it into its result or its exception.
  const std::optional<board::NoAnswer>& stoppedAnswering() const { return answering_->failure(); }

 private:
  BoardSession(board::Board& board, BoardPurpose purpose, std::optional<BoardLock> lock)
      : board_(board),
        answering_(std::make_unique<board::AnsweringBoard>(board)),
        purpose_(purpose),
        lock_(std::move(lock)) {}
  // The pending-journal rule for the board as info_ names it; `deviceId`
  // none: the journals of the whole slot.
  void lookForJournals(const SessionRequest& request, std::optional<uint32_t> deviceId);

  board::Board& board_;
  std::unique_ptr<board::AnsweringBoard> answering_;
  BoardPurpose purpose_;
  // None for a board without a library file (see board::Board::libraryFile).
  std::optional<BoardLock> lock_;
  BoardInfo info_;
  QString journalFolder_;
  std::vector<QString> pending_;
};

// "board 0 has 2 pending journals of an interrupted write (PATH, PATH): part
// of its flash is not as it was; recover them first (vorlin-flash recover)"
QString pendingJournalsText(board::BoardIndex index, const std::vector<QString>& journals);

// What a session finds pending for a board (step 3 above), for whoever must
// see what a change would be refused on: files only, no library call.
struct BoardJournals {
  // This process's journal folder, ending in '/'; empty when it cannot be
  // made (then cannotLook says why).
  QString folder;
  // The journals to recover, oldest first: the journal folder's, then those
  // the shared folder's markers name in other environments.
  std::vector<QString> pending;
  // Markers that cannot be read: they name no journal to recover, yet a
  // change is refused over them.
  std::vector<QString> unreadableMarkers;
  // Markers whose journal, or which themselves, cannot be looked at from
  // here (another user's private folder).
  std::vector<JournalMarker> unseen;
  // "cannot look for write journals: Cannot list folder PATH: reason" when
  // either folder cannot be used; then nobody can tell what is pending, and
  // a change is refused.
  QString cannotLook;

  // The journals a change is refused over: pending, then unreadable markers.
  std::vector<QString> named() const;
  // What cannot be looked at, in unseenJournalText's words.
  QStringList unseenTexts() const;
  // pendingJournalsText of named() followed by unseenTexts(); empty when
  // nothing is named.
  QString text(board::BoardIndex index) const;
  // What recover would refuse each pending journal that can be looked at
  // for, from its file alone (journalFaultText): reads them.
  QStringList faults() const;
};

// The one lookup behind every session's pending-journal rule, `list`'s
// warning and the windows' report at start: the journals of the board's
// index and device ID (none: of its whole slot) in the journal folder and
// through the shared folder's markers. Markers whose journal is gone are
// stale: left out, and removed when `removeStale` (only under the board's
// lock, where no write can be between its marker and its journal).
BoardJournals findBoardJournals(board::BoardIndex index, std::optional<uint32_t> deviceId, bool removeStale);

// The journals pending for a board as `list` shows them, those of other
// environments' markers too: the warning text, empty when none; a folder
// that cannot be looked at is said too.
QString pendingJournalsWarning(board::BoardIndex index, uint32_t deviceId);

}  // namespace flash
