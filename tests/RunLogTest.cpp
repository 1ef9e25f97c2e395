// The production log always ends with a whole line, whatever the last run
// or the disk did to it.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <cerrno>

#include "fakes/FaultyFileCalls.h"
#include "flash/RunLog.h"
#include "platform/UserError.h"

namespace {

flash::RunRecord record(const QString& result) {
  flash::RunRecord r;
  r.command = "write";
  r.board = 1;
  r.result = result;
  r.exitStatus = 0;
  return r;
}

QByteArray contents(const QString& path) {
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly));
  return file.readAll();
}

void writeRaw(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  ASSERT_EQ(file.write(bytes), bytes.size());
}

// Every line a whole JSON object, and the results in order.
QStringList results(const QByteArray& log) {
  EXPECT_TRUE(log.isEmpty() || log.endsWith('\n')) << log.toStdString();
  QStringList out;
  for (const QByteArray& line : log.split('\n')) {
    if (line.isEmpty()) continue;
    const QJsonDocument doc = QJsonDocument::fromJson(line);
    EXPECT_TRUE(doc.isObject()) << line.toStdString();
    out << doc.object().value("result").toString();
  }
  return out;
}

// write() comes up short once, as a signal or a full pipe can make it, and
// then carries on.
class ShortOnce : public platform::FileCalls {
 public:
  ssize_t write(int fd, const void* buffer, size_t count) override {
    if (!cut_ && count > 10) {
      cut_ = true;
      return FileCalls::write(fd, buffer, 10);
    }
    return FileCalls::write(fd, buffer, count);
  }

 private:
  bool cut_ = false;
  platform::ScopedFileCalls scope_{*this};
};

TEST(RunLog, ATornLastLineIsCutBackBeforeTheNextRecord) {
  QTemporaryDir dir;
  const QString path = dir.filePath("run.log");
  // A whole record, then the start of one a killed run never finished.
  const QByteArray whole = QJsonDocument(record("done").toJson()).toJson(QJsonDocument::Compact) + '\n';
  const QByteArray torn = R"({"utc":"2026-12-16T10:15:30.250Z","host":"bench","resu)";
  for (const QByteArray& before : {torn, whole + torn, whole + QByteArray(5000, 'x')}) {
    writeRaw(path, before);
    flash::RunLog log(path);
    EXPECT_EQ(log.append(record("started")), before.size() - (before.startsWith(whole) ? whole.size() : 0));
    EXPECT_EQ(results(contents(path)),
              before.startsWith(whole) ? QStringList({"done", "started"}) : QStringList({"started"}));
  }
}

TEST(RunLog, AShortWriteIsCompletedAndAFailedOneCutBack) {
  QTemporaryDir dir;
  const QString path = dir.filePath("run.log");
  {
    flash::RunLog log(path);
    log.append(record("started"));
    ShortOnce shortOnce;
    EXPECT_EQ(log.append(record("done")), 0);
  }
  EXPECT_EQ(results(contents(path)), QStringList({"started", "done"}));

  const QByteArray before = contents(path);
  {
    flash::RunLog log(path);
    fakes::FaultyFileCalls full(fakes::FaultyFileCalls::Call::Write, ENOSPC, 20);
    try {
      log.append(record("done"));
      ADD_FAILURE() << "a full disk was not reported";
    } catch (const platform::UserError& e) {
      EXPECT_TRUE(e.message().contains("No space left on device")) << e.message().toStdString();
      EXPECT_TRUE(e.message().contains("cut back")) << e.message().toStdString();
    }
  }
  EXPECT_EQ(contents(path), before);
}

// A log that opens but cannot take a record is found before any board is
// touched: the test append fails (a full disk, part-way or at once) and the
// log is left as it was; one with room takes it and is left as it was too.
TEST(RunLog, ATestAppendFindsALogThatCannotBeWrittenAndLeavesNoTrace) {
  QTemporaryDir dir;
  const QString path = dir.filePath("run.log");
  const QByteArray whole = QJsonDocument(record("done").toJson()).toJson(QJsonDocument::Compact) + '\n';
  writeRaw(path, whole);
  flash::RunLog log(path);
  for (const std::size_t passing : {std::size_t{0}, std::size_t{100}}) {
    SCOPED_TRACE(passing);
    fakes::FaultyFileCalls full(fakes::FaultyFileCalls::Call::Write, ENOSPC, passing);
    try {
      log.checkWritable();
      ADD_FAILURE() << "a full disk was not found";
    } catch (const platform::UserError& e) {
      EXPECT_TRUE(e.message().contains("Cannot write log " + path + ": No space left on device"))
          << e.message().toStdString();
    }
    EXPECT_EQ(contents(path), whole);
  }
  log.checkWritable();
  EXPECT_EQ(contents(path), whole);
}

}  // namespace
