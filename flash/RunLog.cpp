#include "flash/RunLog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSysInfo>
#include <cerrno>
#include <cstring>

#include "platform/FileCalls.h"
#include "platform/TextForms.h"
#include "platform/UserError.h"

namespace flash {
namespace {

QString reason(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// Every run that appends takes this lock first, so checking the last line
// and appending are one step against other runs.
class Locked {
 public:
  explicit Locked(int fd) : fd_(fd) {
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        error_ = errno;
        return;
      }
    }
    held_ = true;
  }
  ~Locked() {
    if (held_) ::flock(fd_, LOCK_UN);
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  int error() const { return error_; }

 private:
  int fd_;
  bool held_ = false;
  int error_ = 0;
};

// Where the last whole line of the file ends: the size when it ends with a
// newline (or is empty), else just after its last newline. -1 with errno
// set when it cannot be read.
off_t wholeLinesEnd(int fd, off_t size) {
  platform::FileCalls& calls = platform::fileCalls();
  char chunk[4096];
  off_t end = size;
  while (end > 0) {
    const off_t begin = end > static_cast<off_t>(sizeof chunk) ? end - static_cast<off_t>(sizeof chunk) : 0;
    const auto length = static_cast<size_t>(end - begin);
    const ssize_t n = calls.pread(fd, chunk, length, begin);
    if (n < 0) return -1;
    if (static_cast<size_t>(n) != length) {
      errno = EIO;
      return -1;
    }
    for (off_t i = static_cast<off_t>(length); i > 0; --i) {
      if (chunk[i - 1] == '\n') return begin + i;
    }
    end = begin;
  }
  return 0;
}

}  // namespace

QJsonObject RunRecord::toJson() const {
  QJsonObject o{
      {"utc", utc},
      {"host", host},
      {"version", version},
      {"command", command},
      {"arguments", QJsonArray::fromStringList(arguments)},
      {"board", static_cast<qint64>(board)},
      {"name", name},
      {"device_id", "0x" + platform::hexText(deviceId, 1)},
      {"file", file.isEmpty() ? QJsonValue() : QJsonValue(file)},
      {"sha256", sha256.isEmpty() ? QJsonValue() : QJsonValue(sha256)},
      {"plan", plan},
      {"result", result},
      {"exit_status", exitStatus ? QJsonValue(*exitStatus) : QJsonValue()},
      {"seconds", seconds},
  };
  if (firstMismatch) {
    o.insert("first_mismatch", QJsonObject{{"address", static_cast<qint64>(firstMismatch->address)},
                                           {"expected", firstMismatch->expected},
                                           {"read", firstMismatch->read}});
  } else {
    o.insert("first_mismatch", QJsonValue());
  }
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    if (!o.contains(it.key())) o.insert(it.key(), it.value());
  }
  return o;
}

QString sha256Hex(std::span<const uint8_t> bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(QByteArrayView(reinterpret_cast<const char*>(bytes.data()),
                                                                     static_cast<qsizetype>(bytes.size())),
                                                      QCryptographicHash::Sha256)
                                 .toHex());
}

QString hostName() { return QSysInfo::machineHostName(); }

QString utcText(const platform::DateTime& t) {
  return QString("%1-%2-%3T%4:%5:%6.%7Z")
      .arg(t.year, 4, 10, QChar('0'))
      .arg(t.month, 2, 10, QChar('0'))
      .arg(t.day, 2, 10, QChar('0'))
      .arg(t.hour, 2, 10, QChar('0'))
      .arg(t.minute, 2, 10, QChar('0'))
      .arg(t.second, 2, 10, QChar('0'))
      .arg(t.millisecond, 3, 10, QChar('0'));
}

// Read and write: the last line is read back to find a torn one.
RunLog::RunLog(const QString& path) : path_(path) {
  const QByteArray name = path.toLocal8Bit();
  fd_ = platform::fileCalls().open(name.constData(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) throw platform::UserError("Cannot open log " + path + ": " + reason(errno));
}

RunLog::~RunLog() {
  if (fd_ >= 0) platform::fileCalls().close(fd_);
}

void RunLog::checkWritable() {
  // Longer than any record the tools write, so a disk that takes the test
  // takes the record.
  constexpr size_t TestBytes = 4096;
  platform::FileCalls& calls = platform::fileCalls();
  const auto failed = [this](const QString& why) {
    return platform::UserError("Cannot write log " + path_ + ": " + why);
  };
  const Locked lock(fd_);
  if (lock.error() != 0) throw failed(reason(lock.error()));
  struct stat info {};
  if (calls.fstat(fd_, &info) != 0) throw failed(reason(errno));
  if (!S_ISREG(info.st_mode)) throw failed("not a regular file (the log is read back and cut back where torn)");
  const QByteArray test(static_cast<qsizetype>(TestBytes), ' ');
  const char* p = test.constData();
  size_t left = TestBytes;
  int error = 0;
  while (left > 0) {
    const ssize_t n = calls.write(fd_, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      error = n < 0 ? errno : EIO;
      break;
    }
  }
  if (error == 0 && calls.fsync(fd_) != 0) error = errno;
  // Taken back whatever came of it: no other run appends under the lock.
  const bool cutBack = calls.ftruncate(fd_, info.st_size) == 0;
  if (error != 0) throw failed(reason(error) + " (a test append before any board traffic)");
  if (!cutBack) throw failed(reason(errno) + " (cutting back a test append)");
}

int64_t RunLog::append(const RunRecord& record) { return appendJson(record.toJson()); }

int64_t RunLog::appendJson(const QJsonObject& object) {
  platform::FileCalls& calls = platform::fileCalls();
  QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact);
  line.append('\n');
  const auto failed = [this](const QString& why) {
    return platform::UserError("Cannot write log " + path_ + ": " + why);
  };
  const Locked lock(fd_);
  if (lock.error() != 0) throw failed(reason(lock.error()));
  struct stat info {};
  if (calls.fstat(fd_, &info) != 0) throw failed(reason(errno));
  const off_t whole = wholeLinesEnd(fd_, info.st_size);
  if (whole < 0) throw failed(reason(errno));
  // A run that died mid-line left a torn record: the next one must not be
  // glued to it, and the torn one cannot be read anyway.
  if (whole != info.st_size && calls.ftruncate(fd_, whole) != 0) throw failed(reason(errno));
  const char* p = line.constData();
  auto left = static_cast<size_t>(line.size());
  while (left > 0) {
    const ssize_t n = calls.write(fd_, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const int error = n < 0 ? errno : EIO;
    // Under the lock no other run has appended since: cutting back to
    // where this line began leaves the log as it was.
    calls.ftruncate(fd_, whole);
    throw failed(reason(error) + " (" + QString::number(line.size() - static_cast<qsizetype>(left)) + " of " +
                 QString::number(line.size()) + " bytes of the record were written, then cut back)");
  }
  if (calls.fsync(fd_) != 0) throw failed(reason(errno));
  return info.st_size - whole;
}

}  // namespace flash
