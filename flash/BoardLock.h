#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <string>

#include "board/Board.h"

// One process per board: an advisory lock (flock) on a file named for the
// board library and the board index, in the user's runtime folder. Whoever
// holds it writes what it is and its process ID into the file, so another
// process can say who has the board.
namespace flash {

// The lock's file for a board: $XDG_RUNTIME_DIR/vorlin-flash/ when
// XDG_RUNTIME_DIR is an absolute path, else the journal folder's locks/,
// named for the library's file (as loaded) and the index. The folder is made
// when missing; throws platform::UserError when it cannot be.
QString boardLockPath(const std::string& libraryFile, board::BoardIndex index);

class BoardLock {
 public:
  // Who holds a board: the text the holder wrote ("vorlin-flash write") and
  // its process ID; both empty/0 when it has not written them yet.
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
  BoardLock(QString path, int fd) : path_(std::move(path)), fd_(fd) {}
  QString path_;
  int fd_ = -1;
};

// "in use by vorlin-flash write (process 4711)", or "in use by another
// process" when the holder has not said who it is.
QString inUseText(const BoardLock::Holder& holder);

}  // namespace flash
