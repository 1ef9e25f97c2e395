#include "flash/BoardLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <cerrno>
#include <cstring>

#include "flash/Journal.h"
#include "platform/UserError.h"

namespace flash {
namespace {

QString reason() { return QString::fromLocal8Bit(std::strerror(errno)); }

QString lockFolder() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  // The runtime folder is the user's own and is emptied at log-out, so a
  // stale file never outlives the session; without one the state folder
  // serves.
  const QString folder = runtime.startsWith('/') ? runtime + "/vorlin-flash" : journalFolder() + "locks";
  const QByteArray native = QFile::encodeName(folder);
  if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
    throw platform::UserError(QString("Cannot create folder %1: %2").arg(folder, reason()));
  }
  if (!QFileInfo(folder).isDir()) {
    throw platform::UserError(QString("Cannot create folder %1: a file of that name is in the way").arg(folder));
  }
  return folder + '/';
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

QString boardLockPath(const std::string& libraryFile, board::BoardIndex index) {
  const QByteArray file = QByteArray::fromStdString(libraryFile);
  const QString hash = QString::fromLatin1(QCryptographicHash::hash(file, QCryptographicHash::Sha256).toHex().left(16));
  QString name = QFileInfo(QFile::decodeName(file)).fileName();
  name.replace(QRegularExpression("[^A-Za-z0-9._-]"), "_");
  return lockFolder() + QString("%1-%2-board%3.lock").arg(name, hash).arg(index);
}

std::optional<BoardLock> BoardLock::tryTake(const QString& path, const QString& what, Holder* holder) {
  const QByteArray native = QFile::encodeName(path);
  const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw platform::UserError(QString("Cannot open the board's lock file %1: %2").arg(path, reason()));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) {
      if (holder != nullptr) *holder = readHolder(fd);
      ::close(fd);
      return std::nullopt;
    }
    ::close(fd);
    errno = error;
    throw platform::UserError(QString("Cannot lock the board's lock file %1: %2").arg(path, reason()));
  }
  // Said after locking: the file's text belongs to whoever holds the lock.
  const QByteArray text = (what + '\n' + QString::number(::getpid()) + '\n').toUtf8();
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.constData(), static_cast<size_t>(text.size()), 0) != text.size()) {
    // Only the other process's message loses its holder's name.
  }
  return BoardLock(path, fd);
}

BoardLock::BoardLock(BoardLock&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) { other.fd_ = -1; }

BoardLock::~BoardLock() {
  if (fd_ < 0) return;
  // The file stays (removing it would let a waiting process lock a file
  // nobody else opens any more); its holder's text goes with the lock.
  if (::ftruncate(fd_, 0) != 0) {
    // Nothing to do: the next holder writes its own text.
  }
  ::close(fd_);
}

QString inUseText(const BoardLock::Holder& holder) {
  if (holder.pid == 0) return "in use by another process";
  return QString("in use by %1 (process %2)")
      .arg(holder.what.isEmpty() ? QString("another program") : holder.what)
      .arg(holder.pid);
}

}  // namespace flash
