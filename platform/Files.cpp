#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/UserError.h"

namespace platform {
namespace {

QString reason(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// Closes the descriptor when the scope ends, whatever happens in between.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and reports whether the close succeeded: some file systems
  // only report a failed write here.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

std::optional<DateTime> utcFromTimespec(const timespec& ts) {
  std::tm t{};
  if (::gmtime_r(&ts.tv_sec, &t) == nullptr) return std::nullopt;
  return DateTime{t.tm_year + 1900,
                  t.tm_mon + 1,
                  t.tm_mday,
                  t.tm_hour,
                  t.tm_min,
                  t.tm_sec,
                  static_cast<int>(ts.tv_nsec / 1'000'000)};
}

void writeAll(int fd, const QString& path, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw UserError(QString("Cannot write file %1: %2").arg(path, reason(errno)));
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

LoadedFile readWholeFile(const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  FileDescriptor fd(::open(native.constData(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) {
    throw UserError(QString("Cannot open file %1").arg(path));
  }
  if (st.st_size > MaxFileSize) {
    throw UserError(QString("The file %1 is too large: %2 bytes; files of up to %3 bytes can be loaded")
                        .arg(path)
                        .arg(static_cast<qint64>(st.st_size))
                        .arg(MaxFileSize));
  }
  LoadedFile result;
  result.bytes.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < result.bytes.size()) {
    const ssize_t n = ::read(fd.get(), result.bytes.data() + done, result.bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw UserError(QString("Cannot read file %1: %2").arg(path, reason(errno)));
    if (n == 0) {
      throw UserError(QString("Cannot read file %1: it ended after %2 of %3 bytes")
                          .arg(path)
                          .arg(static_cast<qint64>(done))
                          .arg(static_cast<qint64>(result.bytes.size())));
    }
    done += static_cast<size_t>(n);
  }
  result.lastWriteUtc = utcFromTimespec(st.st_mtim);
  return result;
}

void writeWholeFile(const QString& path, std::span<const uint8_t> bytes, CreateMode mode) {
  const QByteArray native = QFile::encodeName(path);
  const int flags = O_RDWR | O_CREAT | O_CLOEXEC | (mode == CreateMode::Exclusive ? O_EXCL : O_TRUNC);
  FileDescriptor fd(::open(native.constData(), flags, 0666));
  if (fd.get() < 0) throw UserError(QString("Cannot create file %1").arg(path));
  writeAll(fd.get(), path, bytes);
  if (!fd.close()) throw UserError(QString("Cannot write file %1: %2").arg(path, reason(errno)));
}

QString writeNewFile(const QString& stem, const QString& suffix, std::span<const uint8_t> bytes) {
  for (int attempt = 1;; ++attempt) {
    const QString name = attempt == 1 ? stem + suffix : QString("%1-%2%3").arg(stem).arg(attempt).arg(suffix);
    const QByteArray native = QFile::encodeName(name);
    FileDescriptor fd(::open(native.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
      if (errno == EEXIST && attempt < 1000) continue;
      throw UserError(QString("Cannot create file %1").arg(name));
    }
    try {
      writeAll(fd.get(), name, bytes);
      if (!fd.close()) throw UserError(QString("Cannot write file %1: %2").arg(name, reason(errno)));
    } catch (...) {
      // The file is ours alone (created exclusively just now): a partial one
      // must not pass for a complete backup.
      ::unlink(native.constData());
      throw;
    }
    return name;
  }
}

QString folderPart(const QString& path) {
  const qsizetype slash = path.lastIndexOf('/');
  return slash < 0 ? QString() : path.left(slash + 1);
}

QString currentDirectoryWithDelimiter() {
  QString dir = QDir::currentPath();
  if (!dir.endsWith('/')) dir += '/';
  return dir;
}

// --- Files that must not replace anything -----------------------------------

void writeFileNeverReplacing(const QString& path, std::span<const uint8_t> bytes) {
  const QByteArray native = QFile::encodeName(path);
  FileDescriptor fd(::open(native.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) {
    if (errno == EEXIST) {
      throw UserError(QString("Cannot create file %1: a file of that name already exists").arg(path));
    }
    throw UserError(QString("Cannot create file %1").arg(path));
  }
  try {
    writeAll(fd.get(), path, bytes);
    if (!fd.close()) throw UserError(QString("Cannot write file %1: %2").arg(path, reason(errno)));
  } catch (...) {
    // As in writeNewFile: the file is ours alone (created exclusively just
    // now), and a partial one must not pass for a complete one.
    ::unlink(native.constData());
    throw;
  }
}

}  // namespace platform
