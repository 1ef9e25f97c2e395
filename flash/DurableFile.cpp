/*
 * Creates, publishes and removes files so that both the contents and the directory entry are
 * synced before the call returns. writeNew makes a whole, synced file under a fresh name;
 * createDurably adds the folder sync, and publishDurably first renames from a temporary name. A
 * taken name is reported as false, and other failures throw after the new file is unlinked.
 */
#include "flash/DurableFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <cstring>

#include "platform/FileCalls.h"
#include "platform/FileNames.h"
#include "platform/TextForms.h"
#include "platform/UserError.h"

namespace flash {
namespace {

QString reason(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// The folder to sync for a path: "a.bin" gives ".", "/a.bin" gives "/" and "/x/a.bin" gives "/x".
QString folderOf(const QString& path) {
  const qsizetype slash = path.lastIndexOf('/');
  if (slash < 0) return QStringLiteral(".");
  return slash == 0 ? QStringLiteral("/") : path.left(slash);
}

// Owns one file descriptor and closes it on every way out, unless close() has already done so.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) platform::fileCalls().close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // False with errno set when the close reports an error (a lost write).
  bool close() {
    const int fd = fd_;
    // Cleared before the close, so the destructor does not close the number again, even when this
    // close fails; by then it may belong to another file.
    fd_ = -1;
    return platform::fileCalls().close(fd) == 0;
  }

 private:
  int fd_;
};

// A file system without fsync (some FUSE ones) answers EINVAL; there is
// nothing more to be had from it then.
bool synced(int fd) { return platform::fileCalls().fsync(fd) == 0 || errno == EINVAL; }

}  // namespace

void syncFolder(const QString& folder) {
  const QByteArray native = platform::nativeName(folder);
  Descriptor fd(platform::fileCalls().open(native.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (fd.get() < 0 || !synced(fd.get())) {
    throw platform::UserError(QString("Cannot sync folder %1: %2").arg(folder, reason(errno)));
  }
}

namespace {

// Creates path exclusively with every byte written and synced, closed; false
// when the name is taken. What it made is removed again on any failure.
bool writeNew(const QString& path, std::span<const uint8_t> bytes, mode_t mode) {
  const QByteArray native = platform::nativeName(path);
  Descriptor fd(
      platform::fileCalls().open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) {
    // Outside the try block, so a file that was already there is never unlinked.
    if (errno == EEXIST) return false;
    throw platform::UserError(QString("Cannot create file %1: %2").arg(path, reason(errno)));
  }
  try {
    // The umask may have taken away what others need.
    if (mode != 0600 && ::fchmod(fd.get(), mode) != 0) {
      throw platform::UserError(QString("Cannot write file %1: %2").arg(path, reason(errno)));
    }
    size_t written = 0;
    // A write may take only part: if 60 of 100 bytes are taken, the next call starts at byte 60
    // and asks for 40.
    while (written < bytes.size()) {
      const ssize_t n = platform::fileCalls().write(fd.get(), bytes.data() + written, bytes.size() - written);
      if (n < 0 && errno == EINTR) continue;
      // A write of zero bytes counts as a failure, since retrying it could loop forever; errno
      // says nothing about it.
      if (n <= 0) {
        throw platform::UserError(
            QString("Cannot write file %1: %2").arg(path, n < 0 ? reason(errno) : QStringLiteral("nothing written")));
      }
      written += static_cast<size_t>(n);
    }
    // The close is checked too, as it can be the first to report a lost write.
    if (!synced(fd.get()) || !fd.close()) {
      throw platform::UserError(QString("Cannot write file %1: %2").arg(path, reason(errno)));
    }
  } catch (...) {
    platform::fileCalls().unlink(native.constData());
    throw;
  }
  return true;
}

}  // namespace

bool createDurably(const QString& path, std::span<const uint8_t> bytes, mode_t mode) {
  if (!writeNew(path, bytes, mode)) return false;
  try {
    syncFolder(folderOf(path));
  } catch (...) {
    // The contents are synced but the name may not be, so the file is taken away rather than left
    // in doubt.
    platform::fileCalls().unlink(platform::nativeName(path).constData());
    throw;
  }
  return true;
}

bool publishDurably(const QString& path, std::span<const uint8_t> bytes, mode_t mode,
                    const std::function<void()>& beforeRename) {
  const QString temporary = path + TemporarySuffix;
  const QByteArray nativeTemporary = platform::nativeName(temporary);
  const QByteArray native = platform::nativeName(path);
  // Also false when a temporary file of that name exists; it is not touched.
  if (!writeNew(temporary, bytes, mode)) return false;
  if (beforeRename) {
    try {
      beforeRename();
    } catch (...) {
      platform::fileCalls().unlink(nativeTemporary.constData());
      throw;
    }
  }
  // The final name appears only through this rename, after the contents are synced, so a crash
  // cannot leave a partial file under it.
  if (platform::fileCalls().renameNoReplace(nativeTemporary.constData(), native.constData()) != 0) {
    // Saved first, because the unlink may overwrite errno.
    const int error = errno;
    platform::fileCalls().unlink(nativeTemporary.constData());
    if (error == EEXIST) return false;
    throw platform::UserError(QString("Cannot create file %1: %2").arg(path, reason(error)));
  }
  try {
    // Both names lie in the same folder, so one sync covers the new name and the loss of the
    // temporary one.
    syncFolder(folderOf(path));
  } catch (...) {
    // Not known to be on disk: not there at all rather than perhaps.
    platform::fileCalls().unlink(native.constData());
    throw;
  }
  return true;
}

void removeDurably(const QString& path) {
  const QByteArray native = platform::nativeName(path);
  if (platform::fileCalls().unlink(native.constData()) != 0) {
    throw platform::UserError(QString("Cannot remove file %1: %2").arg(path, reason(errno)));
  }
  // If this throws, the name is already gone, but its removal may not survive a crash.
  syncFolder(folderOf(path));
}

}  // namespace flash

namespace flash {

QString createNewDurably(const QString& stem, const QString& suffix, std::span<const uint8_t> bytes) {
  // Only a taken name leads to another attempt: "log" and ".txt" give log.txt, log-2.txt and so on
  // up to log-1000.txt, then an error. Any other failure leaves at once through createDurably's
  // exception.
  for (int attempt = 1;; ++attempt) {
    const QString name = attempt == 1 ? stem + suffix : stem + u'-' + platform::decimalText(attempt) + suffix;
    if (createDurably(name, bytes)) return name;
    if (attempt >= 1000) throw platform::UserError(QString("Cannot create file %1").arg(name));
  }
}

}  // namespace flash
