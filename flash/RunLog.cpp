#include "flash/RunLog.h"

#include <fcntl.h>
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
      {"exit_status", exitStatus},
      {"seconds", seconds},
  };
  if (firstMismatch) {
    o.insert("first_mismatch", QJsonObject{{"address", static_cast<qint64>(firstMismatch->address)},
                                           {"expected", firstMismatch->expected},
                                           {"read", firstMismatch->read}});
  } else {
    o.insert("first_mismatch", QJsonValue());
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

RunLog::RunLog(const QString& path) : path_(path) {
  const QByteArray name = path.toLocal8Bit();
  fd_ = platform::fileCalls().open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) throw platform::UserError("Cannot open log " + path + ": " + reason(errno));
}

RunLog::~RunLog() {
  if (fd_ >= 0) platform::fileCalls().close(fd_);
}

void RunLog::append(const RunRecord& record) {
  QByteArray line = QJsonDocument(record.toJson()).toJson(QJsonDocument::Compact);
  line.append('\n');
  // One write: with O_APPEND the line lands whole at the end, never between
  // the bytes of another process's line. A short write is reported, not
  // continued, as a second write could land after someone else's line.
  const ssize_t written = platform::fileCalls().write(fd_, line.constData(), static_cast<size_t>(line.size()));
  if (written < 0) throw platform::UserError("Cannot write log " + path_ + ": " + reason(errno));
  if (written != line.size()) {
    throw platform::UserError("Cannot write log " + path_ + ": only " + QString::number(written) + " of " +
                              QString::number(line.size()) + " bytes of the record were written");
  }
  if (platform::fileCalls().fsync(fd_) != 0) {
    throw platform::UserError("Cannot write log " + path_ + ": " + reason(errno));
  }
}

}  // namespace flash
