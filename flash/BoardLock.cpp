#include "flash/BoardLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/FileNames.h"
#include "platform/TextForms.h"
#include "platform/UserError.h"

namespace flash {
namespace {

constexpr const char* PackageFolder = "/var/lib/vorlin-flash";
constexpr const char* CommonFolder = "/var/tmp/vorlin-flash";
constexpr const char* SharedFolderVariable = "VORLIN_FLASH_SHARED_DIR";
// Open to every user, and sticky: nobody removes or replaces another's file.
constexpr mode_t SharedMode = S_ISVTX | 0777;
// Other users lock the same file, so they must be able to open it.
constexpr mode_t LockFileMode = 0666;

QString reason(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

[[noreturn]] void cannotUseFolder(const QString& folder, const QString& why) {
  throw platform::UserError(QString("Cannot use folder %1: %2").arg(folder, why));
}

// Makes the folder, open to all and sticky (the umask has no say), unless
// it is there already.
void makeShared(const QString& folder) {
  const QByteArray native = platform::nativeName(folder);
  if (::mkdir(native.constData(), SharedMode) == 0) {
    if (::chmod(native.constData(), SharedMode) != 0) {
      throw platform::UserError(QString("Cannot create folder %1: %2").arg(folder, reason(errno)));
    }
  } else if (errno != EEXIST) {
    throw platform::UserError(QString("Cannot create folder %1: %2").arg(folder, reason(errno)));
  }
}

// The folder as given, or a reason it is none: a symbolic link there is
// refused where anyone may have put it (the common folder).
void checkFolder(const QString& folder, bool followLinks) {
  const QByteArray native = platform::nativeName(folder);
  struct stat info {};
  if ((followLinks ? ::stat(native.constData(), &info) : ::lstat(native.constData(), &info)) != 0) {
    cannotUseFolder(folder, reason(errno));
  }
  if (S_ISLNK(info.st_mode)) cannotUseFolder(folder, "it is a symbolic link, not a folder");
  if (!S_ISDIR(info.st_mode)) cannotUseFolder(folder, "a file of that name is in the way");
}

[[noreturn]] void cannotOpen(const QString& path, const QString& why) {
  throw platform::UserError(QString("Cannot open the board's lock file %1: %2").arg(path, why));
}

QString openReason(int error) {
  if (error == ELOOP) return QStringLiteral("it is a symbolic link");
  if (error == EISDIR) return QStringLiteral("it is not a regular file");
  return reason(error);
}

// The lock file, opened without following a symbolic link and checked to
// be a regular file; made (readable and writable by all) when missing.
// *writable tells whether the holder's text can go into it.
int openLockFile(const QString& path, bool* writable) {
  const QByteArray native = platform::nativeName(path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Opened without O_CREAT first: the system may refuse an O_CREAT open of
    // another user's file in a sticky folder (protected_regular), where a
    // plain open is allowed.
    *writable = true;
    int fd = ::open(native.constData(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) {
      // A file others cannot write to is still one to lock.
      *writable = false;
      fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd < 0 && errno == ENOENT) {
      *writable = true;
      fd = ::open(native.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, LockFileMode);
      if (fd < 0 && errno == EEXIST) continue;  // made by another process in between: open theirs
      if (fd >= 0 && ::fchmod(fd, LockFileMode) != 0) {
        const int error = errno;
        ::close(fd);
        cannotOpen(path, reason(error));
      }
    }
    if (fd < 0) cannotOpen(path, openReason(errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
      const int error = errno;
      ::close(fd);
      cannotOpen(path, reason(error));
    }
    if (!S_ISREG(info.st_mode)) {
      ::close(fd);
      cannotOpen(path, "it is not a regular file");
    }
    return fd;
  }
  cannotOpen(path, "it was made and removed again and again");
}

// Whether the name still leads to the file that fd has open: it may have
// been removed or replaced between the open and the lock.
bool stillNamed(int fd, const QString& path) {
  struct stat held {
  }, named{};
  if (::fstat(fd, &held) != 0) return false;
  if (::lstat(platform::nativeName(path).constData(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// The lock's second half: a socket bound to an abstract name made from the
// lock file's full path. Nobody can remove such a name, and it goes when
// its process ends, so a lock file removed while held does not let a second
// process in. -1 when another process has it bound.
int bindName(const QString& path) {
  const QFileInfo info(path);
  const QByteArray folder = platform::nativeName(info.absolutePath());
  char* resolved = ::realpath(folder.constData(), nullptr);
  if (resolved == nullptr) {
    throw platform::UserError(QString("Cannot lock the board's lock file %1: %2").arg(path, reason(errno)));
  }
  QByteArray full(resolved);
  std::free(resolved);
  full += '/' + platform::nativeName(info.fileName());
  const QByteArray name =
      "vorlin-flash-board-lock-" + QCryptographicHash::hash(full, QCryptographicHash::Sha256).toHex().left(40);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw platform::UserError(QString("Cannot lock the board's lock file %1: %2").arg(path, reason(errno)));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path[0] stays 0: the name is abstract, in no folder.
  std::memcpy(address.sun_path + 1, name.constData(), static_cast<size_t>(name.size()));
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(name.size()));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EADDRINUSE) return -1;
    throw platform::UserError(QString("Cannot lock the board's lock file %1: %2").arg(path, reason(error)));
  }
  return fd;
}

BoardLock::Holder readHolder(int fd) {
  char buffer[512];
  const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
  BoardLock::Holder holder;
  if (n <= 0) return holder;
  const QStringList lines = QString::fromUtf8(buffer, n).split('\n');
  if (lines.size() < 2) return holder;
  bool ok = false;
  const long long pid = lines[1].toLongLong(&ok);
  if (!ok || pid <= 0) return holder;
  holder.what = lines[0];
  holder.pid = pid;
  return holder;
}

}  // namespace

QString sharedFolder() {
  QString folder = qEnvironmentVariable(SharedFolderVariable);
  if (!folder.isEmpty()) {
    if (!folder.startsWith('/')) {
      throw platform::UserError(QString("%1=%2 is not an absolute path: processes started in other folders would "
                                        "not share it")
                                    .arg(SharedFolderVariable, folder));
    }
    while (folder.size() > 1 && folder.endsWith('/')) folder.chop(1);
    const QString parent = QFileInfo(folder).path();
    if (!QDir().mkpath(parent)) throw platform::UserError(QString("Cannot create folder %1").arg(parent));
    makeShared(folder);
    checkFolder(folder, true);
    return folder == "/" ? folder : folder + '/';
  }
  struct stat info {};
  if (::lstat(PackageFolder, &info) == 0 && S_ISDIR(info.st_mode)) return QString(PackageFolder) + '/';
  folder = CommonFolder;
  makeShared(folder);
  checkFolder(folder, false);
  return folder + '/';
}

QString boardKey(board::BoardIndex index, std::optional<uint32_t> deviceId) {
  return QString("board%1-%2").arg(index).arg(deviceId ? platform::hexText(*deviceId, 8) : QString("unlisted"));
}

QString boardLockPath(board::BoardIndex index, std::optional<uint32_t> deviceId) {
  return sharedFolder() + boardKey(index, deviceId) + ".lock";
}

std::optional<BoardLock> BoardLock::tryTake(const QString& path, const QString& what, Holder* holder) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    bool writable = true;
    const int fd = openLockFile(path, &writable);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      if (error == EWOULDBLOCK) {
        if (holder != nullptr) *holder = readHolder(fd);
        ::close(fd);
        return std::nullopt;
      }
      ::close(fd);
      throw platform::UserError(QString("Cannot lock the board's lock file %1: %2").arg(path, reason(error)));
    }
    if (!stillNamed(fd, path)) {
      // The file went between the open and the lock: lock the one there now.
      ::close(fd);
      continue;
    }
    const int name = bindName(path);
    if (name < 0) {
      // Held by a process whose lock file was removed: who it is was in
      // that file.
      if (holder != nullptr) *holder = Holder{};
      ::close(fd);
      return std::nullopt;
    }
    // Said after locking: the file's text belongs to whoever holds the lock.
    const QByteArray text = (what + '\n' + QString::number(::getpid()) + '\n').toUtf8();
    if (writable && (::ftruncate(fd, 0) != 0 ||
                     ::pwrite(fd, text.constData(), static_cast<size_t>(text.size()), 0) != text.size())) {
      // Only the other process's message loses its holder's name.
    }
    return BoardLock(path, fd, name);
  }
  throw platform::UserError(
      QString("Cannot lock the board's lock file %1: it was replaced again and again while being locked").arg(path));
}

BoardLock::BoardLock(BoardLock&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_), name_(other.name_) {
  other.fd_ = -1;
  other.name_ = -1;
}

BoardLock::~BoardLock() {
  // The name first: a process that gets the file's lock next finds it free.
  if (name_ >= 0) ::close(name_);
  if (fd_ >= 0) {
    // The file stays (removing it would let a waiting process lock a file
    // nobody else opens any more); its holder's text goes with the lock.
    if (::ftruncate(fd_, 0) != 0) {
      // Nothing to do: a file opened read-only, or the next holder writes
      // its own text.
    }
    ::close(fd_);
  }
}

QString inUseText(const BoardLock::Holder& holder) {
  if (holder.pid == 0) return "in use by another process";
  return QString("in use by %1 (process %2)")
      .arg(holder.what.isEmpty() ? QString("another program") : holder.what)
      .arg(holder.pid);
}

}  // namespace flash
