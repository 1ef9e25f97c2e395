#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "platform/FileCalls.h"
#include "platform/FileNames.h"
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

namespace {

QString shown(const QString& path) { return shownText(path); }

// The windows show "Cannot open file x" and "Cannot create file x" as they
// always did; the command line adds the reason (UserError::message()).
[[noreturn]] void cannotOpen(const QString& path, const QString& why) {
  throw UserError(QString("Cannot open file %1").arg(shown(path)), why);
}

// Why a file that is there is no file to read.
QString notRegularReason(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return reason(EISDIR);
  if (S_ISFIFO(st.st_mode)) return QStringLiteral("it is a named pipe, not a regular file");
  return QStringLiteral("it is a device, not a regular file");
}

}  // namespace

LoadedFile readWholeFile(const QString& path) {
  const QByteArray native = nativeName(path);
  // Only a regular file (also behind links) is read. Opening a named pipe
  // would wait for a writer for good, and opening a device may already act on
  // it, so the type is checked before the open; the open cannot block, and
  // the type is checked again on what was opened, in case the name changed
  // hands in between.
  struct stat st {};
  if (fileCalls().stat(native.constData(), &st) != 0) cannotOpen(path, reason(errno));
  if (!S_ISREG(st.st_mode)) cannotOpen(path, notRegularReason(st));
  FileDescriptor fd(fileCalls().open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0));
  if (fd.get() < 0) cannotOpen(path, reason(errno));
  if (fileCalls().fstat(fd.get(), &st) != 0) cannotOpen(path, reason(errno));
  if (!S_ISREG(st.st_mode)) cannotOpen(path, notRegularReason(st));
  if (st.st_size > MaxFileSize) {
    throw UserError(QString("The file %1 is too large: %2 bytes; files of up to %3 bytes can be loaded")
                        .arg(shown(path), decimalText(st.st_size), decimalText(MaxFileSize)));
  }
  LoadedFile result;
  result.bytes.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < result.bytes.size()) {
    const ssize_t n = fileCalls().read(fd.get(), result.bytes.data() + done, result.bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw UserError(QString("Cannot read file %1: %2").arg(shown(path), reason(errno)));
    if (n == 0) {
      throw UserError(QString("Cannot read file %1: it ended after %2 of %3 bytes")
                          .arg(shown(path), decimalText(static_cast<int64_t>(done)),
                               decimalText(static_cast<int64_t>(result.bytes.size()))));
    }
    done += static_cast<size_t>(n);
  }
  result.lastWriteUtc = utcFromTimespec(st.st_mtim);
  return result;
}

namespace {

[[noreturn]] void cannotCreate(const QString& path, const QString& why) {
  throw UserError(QString("Cannot create file %1").arg(shown(path)), why);
}

[[noreturn]] void cannotWrite(const QString& path, int error) {
  throw UserError(QString("Cannot write file %1: %2").arg(shown(path), reason(error)));
}

QString nameTaken() { return QStringLiteral("a file of that name already exists"); }

// The file a save replaces: the end of any chain of links, so the links stay
// and keep pointing at the saved file.
QByteArray resolvedTarget(const QByteArray& native) {
  char* resolved = ::realpath(native.constData(), nullptr);
  if (resolved == nullptr) return native;
  const QByteArray target(resolved);
  std::free(resolved);
  return target;
}

QByteArray folderOf(const QByteArray& file) {
  const qsizetype slash = file.lastIndexOf('/');
  if (slash < 0) return QByteArrayLiteral(".");
  return slash == 0 ? QByteArrayLiteral("/") : file.left(slash);
}

// Creates a new hidden file beside target ("dir/.name.1a2b3c4d"), in the same
// folder so that the final rename cannot cross file systems. Returns its
// descriptor and name, or a negative descriptor (errno set) when the folder
// refuses it.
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
  errno = EEXIST;
  return {-1, QByteArray()};
}

// Durable saves: a file system without fsync (some FUSE ones) answers EINVAL;
// there is nothing more to be had from it then.
bool synced(int fd) { return fileCalls().fsync(fd) == 0 || errno == EINVAL; }

}  // namespace

OutputFile::OutputFile(const QString& path, Existing existing) : path_(path), existing_(existing) {
  const QByteArray native = nativeName(path);
  struct stat st {};
  const bool exists = fileCalls().stat(native.constData(), &st) == 0;
  if (exists && existing == Existing::Keep) cannotCreate(path, nameTaken());
  if (exists && S_ISDIR(st.st_mode)) cannotCreate(path, reason(EISDIR));
  if (exists && !S_ISREG(st.st_mode)) {
    // Not O_RDWR: a named pipe opened so never waits for a reader, and the
    // bytes would sit in it, lost, when none comes. Without O_NONBLOCK the
    // open would wait for a reader for good; with it, no reader is an error.
    fd_ = fileCalls().open(native.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd_ < 0) {
      cannotCreate(path, errno == ENXIO ? QStringLiteral("no program is reading the named pipe") : reason(errno));
    }
    // Writes may wait for the reader from here on.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    return;
  }
  target_ = exists ? resolvedTarget(native) : native;
  // A file the user may not write stays as it is, although the folder would
  // let a rename replace it.
  if (exists && ::faccessat(AT_FDCWD, target_.constData(), W_OK, AT_EACCESS) != 0) {
    cannotCreate(path, reason(errno));
  }
  const auto [descriptor, temporaryName] = createBeside(target_);
  if (descriptor < 0) cannotCreate(path, reason(errno));
  fd_ = descriptor;
  temporary_ = temporaryName;
  // The new file takes the old one's permissions. Some file systems (FAT)
  // cannot set them; the bytes matter more than the mode, so that is no error.
  if (exists) (void)::fchmod(fd_, st.st_mode & 07777);
}

void OutputFile::check(const QString& path, Existing existing) {
  struct stat st {};
  const QByteArray native = nativeName(path);
  if (existing == Existing::Replace && fileCalls().stat(native.constData(), &st) == 0 && !S_ISREG(st.st_mode) &&
      !S_ISDIR(st.st_mode)) {
    if (::faccessat(AT_FDCWD, native.constData(), W_OK, AT_EACCESS) != 0) cannotCreate(path, reason(errno));
    return;
  }
  OutputFile probe(path, existing);
}

OutputFile OutputFile::standardOutput() {
  OutputFile file;
  file.path_ = QStringLiteral("standard output");
  file.fd_ = STDOUT_FILENO;
  file.ownsFd_ = false;
  return file;
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      ownsFd_(other.ownsFd_),
      existing_(other.existing_),
      temporary_(std::exchange(other.temporary_, QByteArray())),
      target_(std::move(other.target_)) {}

OutputFile::~OutputFile() {
  if (fd_ >= 0 && ownsFd_) fileCalls().close(fd_);
  if (!temporary_.isEmpty()) fileCalls().unlink(temporary_.constData());
}

void OutputFile::commit(std::span<const uint8_t> bytes, bool durable) {
  if (fd_ < 0) throw UserError(QString("Cannot write file %1: it is closed").arg(shown(path_)));
  // A failed commit leaves nothing behind, at once.
  auto discard = qScopeGuard([this] {
    if (temporary_.isEmpty()) return;
    fileCalls().unlink(temporary_.constData());
    temporary_.clear();
  });
  writeAll(fd_, shown(path_), bytes);
  const int fd = std::exchange(fd_, -1);
  if (!ownsFd_) {
    if (durable && !synced(fd)) cannotWrite(path_, errno);
    return;
  }
  // On disk before it replaces anything: after a crash either the old or the
  // new file is there, whole.
  if (!temporary_.isEmpty() && !synced(fd)) {
    const int error = errno;
    fileCalls().close(fd);
    cannotWrite(path_, error);
  }
  if (fileCalls().close(fd) != 0) cannotWrite(path_, errno);
  if (temporary_.isEmpty()) return;
  if (existing_ == Existing::Keep) {
    if (fileCalls().renameNoReplace(temporary_.constData(), target_.constData()) != 0) {
      if (errno == EEXIST) cannotCreate(path_, nameTaken());
      cannotWrite(path_, errno);
    }
  } else if (fileCalls().rename(temporary_.constData(), target_.constData()) != 0) {
    cannotWrite(path_, errno);
  }
  temporary_.clear();
  discard.dismiss();
  if (durable) {
    const QByteArray folder = folderOf(target_);
    FileDescriptor dir(fileCalls().open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (dir.get() < 0 || !synced(dir.get())) {
      throw UserError(QString("Cannot sync folder %1: %2").arg(shown(nameFromNative(folder)), reason(errno)));
    }
  }
}

void saveFile(const QString& path, std::span<const uint8_t> bytes) { OutputFile(path).commit(bytes); }

namespace {

// Creates name exclusively and writes all bytes to it. False when the name is
// taken; throws UserError for any other failure. The file is ours alone
// (created just now), so a partial one is removed: it must never pass for a
// complete copy.
bool writeExclusively(const QString& name, std::span<const uint8_t> bytes) {
  const QByteArray native = nativeName(name);
  FileDescriptor fd(fileCalls().open(native.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) {
    if (errno == EEXIST) return false;
    cannotCreate(name, reason(errno));
  }
  try {
    writeAll(fd.get(), shown(name), bytes);
    if (!fd.close()) cannotWrite(name, errno);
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
    if (attempt >= 1000) cannotCreate(name, nameTaken());
  }
}

void writeFileNeverReplacing(const QString& path, std::span<const uint8_t> bytes) {
  if (!writeExclusively(path, bytes)) {
    cannotCreate(path, nameTaken());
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
