#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QRandomGenerator>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "platform/FileCalls.h"
#include "platform/TextForms.h"
#include "platform/UserError.h"

namespace platform {
namespace {

QString reason(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// Closes the descriptor when the scope ends, whatever happens in between.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) fileCalls().close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and reports whether the close succeeded: some file systems
  // only report a failed write here.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return fileCalls().close(fd) == 0;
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
    const ssize_t n = fileCalls().write(fd, bytes.data() + done, bytes.size() - done);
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
  // Only a regular file (also behind links) is read. Opening a named pipe
  // would wait for a writer for good, and opening a device may already act on
  // it, so the type is checked before the open; the open cannot block, and
  // the type is checked again on what was opened, in case the name changed
  // hands in between.
  struct stat st {};
  if (fileCalls().stat(native.constData(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw UserError(QString("Cannot open file %1").arg(path));
  }
  FileDescriptor fd(fileCalls().open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0));
  if (fd.get() < 0 || fileCalls().fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw UserError(QString("Cannot open file %1").arg(path));
  }
  if (st.st_size > MaxFileSize) {
    throw UserError(QString("The file %1 is too large: %2 bytes; files of up to %3 bytes can be loaded")
                        .arg(path, decimalText(st.st_size), decimalText(MaxFileSize)));
  }
  LoadedFile result;
  result.bytes.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < result.bytes.size()) {
    const ssize_t n = fileCalls().read(fd.get(), result.bytes.data() + done, result.bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw UserError(QString("Cannot read file %1: %2").arg(path, reason(errno)));
    if (n == 0) {
      throw UserError(QString("Cannot read file %1: it ended after %2 of %3 bytes")
                          .arg(path, decimalText(static_cast<int64_t>(done)),
                               decimalText(static_cast<int64_t>(result.bytes.size()))));
    }
    done += static_cast<size_t>(n);
  }
  result.lastWriteUtc = utcFromTimespec(st.st_mtim);
  return result;
}

namespace {

// Straight into the named file: for targets that are not regular files (a
// device, a pipe), which a rename could not replace and which keep no older
// contents to lose.
void writeInPlace(const QString& path, const QByteArray& native, std::span<const uint8_t> bytes) {
  FileDescriptor fd(fileCalls().open(native.constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) throw UserError(QString("Cannot create file %1").arg(path));
  writeAll(fd.get(), path, bytes);
  if (!fd.close()) throw UserError(QString("Cannot write file %1: %2").arg(path, reason(errno)));
}

// The file a save replaces: the end of any chain of links, so the links stay
// and keep pointing at the saved file.
QByteArray resolvedTarget(const QByteArray& native) {
  char* resolved = ::realpath(native.constData(), nullptr);
  if (resolved == nullptr) return native;
  const QByteArray target(resolved);
  std::free(resolved);
  return target;
}

// Removes the temporary file of a save unless it was renamed into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(QByteArray name) : name_(std::move(name)) {}
  ~TemporaryFile() {
    if (!name_.isEmpty()) fileCalls().unlink(name_.constData());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const QByteArray& name() const { return name_; }
  void keep() { name_.clear(); }

 private:
  QByteArray name_;
};

// Creates a new hidden file beside target ("dir/.name.1a2b3c4d"), in the same
// folder so that the final rename cannot cross file systems. Returns its
// descriptor and name, or a negative descriptor when the folder refuses it.
std::pair<int, QByteArray> createBeside(const QByteArray& target) {
  const qsizetype slash = target.lastIndexOf('/');
  const QByteArray folder = target.left(slash + 1);
  // Room for the dot and the suffix within the file system's 255 bytes.
  const QByteArray base = target.mid(slash + 1).left(200);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const QByteArray name = folder + '.' + base + '.' + QByteArray::number(QRandomGenerator::global()->generate(), 16);
    const int fd = fileCalls().open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return {fd, name};
  }
  return {-1, QByteArray()};
}

}  // namespace

void saveFile(const QString& path, std::span<const uint8_t> bytes) {
  const QByteArray native = QFile::encodeName(path);
  struct stat existing {};
  const bool exists = fileCalls().stat(native.constData(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode)) {
    writeInPlace(path, native, bytes);
    return;
  }
  const QByteArray target = exists ? resolvedTarget(native) : native;
  // A file the user may not write stays as it is, although the folder would
  // let a rename replace it.
  if (exists && ::faccessat(AT_FDCWD, target.constData(), W_OK, AT_EACCESS) != 0) {
    throw UserError(QString("Cannot create file %1").arg(path));
  }

  const auto [descriptor, temporaryName] = createBeside(target);
  if (descriptor < 0) throw UserError(QString("Cannot create file %1").arg(path));
  FileDescriptor fd(descriptor);
  TemporaryFile temporary(temporaryName);
  // The new file takes the old one's permissions. Some file systems (FAT)
  // cannot set them; the bytes matter more than the mode, so that is no error.
  if (exists) (void)::fchmod(fd.get(), existing.st_mode & 07777);

  writeAll(fd.get(), path, bytes);
  // On disk before it replaces anything: after a crash either the old or the
  // new file is there, whole. A file system without fsync says EINVAL.
  if (fileCalls().fsync(fd.get()) != 0 && errno != EINVAL) {
    throw UserError(QString("Cannot write file %1: %2").arg(path, reason(errno)));
  }
  if (!fd.close()) throw UserError(QString("Cannot write file %1: %2").arg(path, reason(errno)));
  if (fileCalls().rename(temporary.name().constData(), target.constData()) != 0) {
    throw UserError(QString("Cannot write file %1: %2").arg(path, reason(errno)));
  }
  temporary.keep();
}

namespace {

// Creates name exclusively and writes all bytes to it. False when the name is
// taken; throws UserError for any other failure. The file is ours alone
// (created just now), so a partial one is removed: it must never pass for a
// complete copy.
bool writeExclusively(const QString& name, std::span<const uint8_t> bytes) {
  const QByteArray native = QFile::encodeName(name);
  FileDescriptor fd(fileCalls().open(native.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) {
    if (errno == EEXIST) return false;
    throw UserError(QString("Cannot create file %1").arg(name));
  }
  try {
    writeAll(fd.get(), name, bytes);
    if (!fd.close()) throw UserError(QString("Cannot write file %1: %2").arg(name, reason(errno)));
  } catch (...) {
    fileCalls().unlink(native.constData());
    throw;
  }
  return true;
}

}  // namespace

QString writeNewFile(const QString& stem, const QString& suffix, std::span<const uint8_t> bytes) {
  for (int attempt = 1;; ++attempt) {
    const QString name = attempt == 1 ? stem + suffix : stem + u'-' + decimalText(attempt) + suffix;
    if (writeExclusively(name, bytes)) return name;
    if (attempt >= 1000) throw UserError(QString("Cannot create file %1").arg(name));
  }
}

void writeFileNeverReplacing(const QString& path, std::span<const uint8_t> bytes) {
  if (!writeExclusively(path, bytes)) {
    throw UserError(QString("Cannot create file %1: a file of that name already exists").arg(path));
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

}  // namespace platform
