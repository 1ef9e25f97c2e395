#pragma once

#include <QString>
#include <cstdint>
#include <optional>

#include "board/Board.h"

// One process per board, whoever runs it and in whatever environment: the
// lock is keyed by what the board's library reports (the index and the
// device ID), never by the library's path or a per-user folder, and it
// lives in one folder every user of the machine shares. Whoever holds it
// writes what it is and its process ID into the lock file, so another
// process can say who has the board.
namespace flash {

// The shared folder, ending in '/': $VORLIN_FLASH_SHARED_DIR when set (an
// absolute path; made when missing), else /var/lib/vorlin-flash when the
// package made it, else /var/tmp/vorlin-flash, made when missing, open to
// every user and sticky like /var/tmp (1777). Simulated boards in separate
// state folders share their index and device ID, so each test or script
// that simulates its own boards sets VORLIN_FLASH_SHARED_DIR to a folder of
// its own. Throws platform::UserError when the folder cannot be used.
QString sharedFolder();

// A board's name in the shared folder: "board0-005A7100", or
// "board0-unlisted" when its device ID is not known.
QString boardKey(board::BoardIndex index, std::optional<uint32_t> deviceId);

// The board's lock file in the shared folder ("board0-005A7100.lock"). Throws
// platform::UserError as sharedFolder().
QString boardLockPath(board::BoardIndex index, std::optional<uint32_t> deviceId);

class BoardLock {
 public:
  // Who holds a board: the text the holder wrote ("vorlin-flash write") and
  // its process ID; both empty/0 when it is not known.
  struct Holder {
    QString what;
    long long pid = 0;
  };

  // Takes the lock without waiting; nothing when another process holds it
  // (then *holder says who, as far as it is known). Throws
  // platform::UserError when the file cannot be made or locked at all.
  static std::optional<BoardLock> tryTake(const QString& path, const QString& what, Holder* holder);

  BoardLock(BoardLock&& other) noexcept;
  BoardLock& operator=(BoardLock&&) = delete;
  BoardLock(const BoardLock&) = delete;
  ~BoardLock();

  const QString& path() const { return path_; }

 private:
  BoardLock(QString path, int fd, int name) : path_(std::move(path)), fd_(fd), name_(name) {}
  QString path_;
  int fd_ = -1;    // the lock file, flock'ed
  int name_ = -1;  // the socket bound to the lock's abstract name
};

// "in use by vorlin-flash write (process 4711)", or "in use by another
// process" when the holder has not said who it is.
QString inUseText(const BoardLock::Holder& holder);

}  // namespace flash
