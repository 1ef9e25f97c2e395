#pragma once

// vorlin-flash run as a user runs it: a process with arguments, against the
// simulated board library with its flash kept in a state folder, judged by
// exit status, stdout, stderr and the files it leaves.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <chrono>
#include <random>

#include "board/FlashOperations.h"

namespace clitest {

constexpr int FlashSize = board::FlashSize;

struct Result {
  int exitCode = -1;
  QByteArray out;
  QByteArray err;

  QJsonObject json() const {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(out, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << out.toStdString();
    EXPECT_TRUE(doc.isObject()) << out.toStdString();
    return doc.object();
  }
};

inline QByteArray randomBytes(int size, unsigned seed) {
  std::mt19937 random(seed);
  QByteArray bytes(size, '\0');
  for (char& b : bytes) b = static_cast<char>(random());
  return bytes;
}

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QDir(dir.path()).mkpath("state"));
    ASSERT_TRUE(QDir(dir.path()).mkpath("xdg-runtime"));
    // A runtime folder open to others makes Qt warn on stderr.
    ASSERT_TRUE(QFile::setPermissions(runtimeDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
  }

  QString path(const QString& name) const { return dir.filePath(name); }
  QString statePath(int board = 0) const { return dir.filePath(QString("state/board-%1.flash").arg(board)); }
  QString tracePath() const { return dir.filePath("trace.txt"); }

  // The simulator untimed; a fixture that needs its timing sets it here.
  virtual QProcessEnvironment environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Nothing of the user's board, trace or run log settings.
    for (const QString& name : env.keys()) {
      if (name.startsWith("ZENDRA_") || name.startsWith("VORLIN_")) env.remove(name);
    }
    env.insert("ZENDRA_LIBRARY", VORLIN_SIM_LIBRARY);
    env.insert("ZENDRA_SIM_STATE_DIR", dir.filePath("state"));
    for (const char* name : {"ZENDRA_SIM_ACCESS_US", "ZENDRA_SIM_RECOVERY_US", "ZENDRA_SIM_JITTER_US",
                             "ZENDRA_SIM_PROGRAM_US", "ZENDRA_SIM_SECTOR_ERASE_MS", "ZENDRA_SIM_CHIP_ERASE_MS"}) {
      env.insert(name, "0");
    }
    env.insert("LC_ALL", "C.UTF-8");
    // Write journals go to the test's own folder, never the user's; the
    // boards' locks and journal markers to a shared folder of the test's own
    // (another test on the same simulated board would otherwise hold them).
    env.insert("XDG_STATE_HOME", stateHome());
    env.insert("XDG_RUNTIME_DIR", runtimeDir());
    env.insert("VORLIN_FLASH_SHARED_DIR", sharedDir());
    return env;
  }

  // The same, with every board call written to trace.txt on the way.
  QProcessEnvironment tracedEnvironment() const {
    QProcessEnvironment env = environment();
    addTracing(env);
    return env;
  }
  void addTracing(QProcessEnvironment& env) const {
    env.insert("ZENDRA_LIBRARY", VORLIN_TRACING_LIBRARY);
    env.insert("VORLIN_TRACE_TARGET", VORLIN_SIM_LIBRARY);
    env.insert("VORLIN_TRACE_FILE", tracePath());
  }

  Result run(const QStringList& args, const QProcessEnvironment& env) const {
    QProcess program;
    program.setProcessEnvironment(env);
    program.setWorkingDirectory(dir.path());
    program.start(VORLIN_CLI_PROGRAM, args);
    EXPECT_TRUE(program.waitForFinished(120000)) << args.join(' ').toStdString();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << "crashed: " << args.join(' ').toStdString();
    return {program.exitCode(), program.readAllStandardOutput(), program.readAllStandardError()};
  }
  Result run(const QStringList& args) const { return run(args, environment()); }

  void writeFile(const QString& name, const QByteArray& bytes) const {
    QFile file(name.startsWith('/') ? name : path(name));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(file).path()));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
  }

  QByteArray readFile(const QString& name) const {
    QFile file(name.startsWith('/') ? name : path(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
    return file.readAll();
  }

  // The board's flash as the simulator keeps it between runs.
  QByteArray flash() const { return readFile(statePath()); }
  void setFlash(const QByteArray& bytes) const { writeFile(statePath(), bytes); }

  QStringList trace() const {
    QFile file(tracePath());
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromLatin1(file.readAll()).split('\n', Qt::SkipEmptyParts);
  }
  // Register writes and reads: the traffic that reaches the flash.
  QStringList registerTraffic() const {
    QStringList traffic;
    for (const QString& line : trace()) {
      if (line.startsWith("out ") || line.startsWith("in ")) traffic << line;
    }
    return traffic;
  }

  // The journals a write left in the state folder (and their notes and
  // temporary files).
  QStringList journals() const { return QDir(stateHome() + "/vorlin-flash").entryList(QDir::Files); }

  // The state folder of journals and profiles.
  QString stateHome() const { return dir.filePath("xdg-state"); }
  // The runtime folder (made by SetUp).
  QString runtimeDir() const { return dir.filePath("xdg-runtime"); }
  // The shared folder of the boards' locks and journal markers.
  QString sharedDir() const { return dir.filePath("shared"); }

  QTemporaryDir dir;
};

inline void expectOneErrorLine(const Result& r) {
  const QString err = QString::fromUtf8(r.err);
  EXPECT_TRUE(err.startsWith("vorlin-flash: ")) << err.toStdString();
  EXPECT_EQ(err.count('\n'), 1) << err.toStdString();
}

// Starts the command, waits until the board sees traffic matching `running`,
// then sends SIGINT as a terminal's Ctrl+C would.
inline Result interruptWhile(const QStringList& args, const QProcessEnvironment& env, const QString& tracePath,
                             const QRegularExpression& running) {
  QProcess program;
  program.setProcessEnvironment(env);
  program.setWorkingDirectory(QFileInfo(tracePath).path());
  program.start(VORLIN_CLI_PROGRAM, args);
  EXPECT_TRUE(program.waitForStarted());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < deadline && program.state() == QProcess::Running) {
    QFile file(tracePath);
    if (file.open(QIODevice::ReadOnly)) seen = QString::fromLatin1(file.readAll()).contains(running);
    if (!seen) QThread::msleep(50);
  }
  EXPECT_TRUE(seen) << "the command never got going";
  ::kill(static_cast<pid_t>(program.processId()), SIGINT);
  EXPECT_TRUE(program.waitForFinished(30000)) << "did not stop";
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
  return {program.exitCode(), program.readAllStandardOutput(), program.readAllStandardError()};
}

}  // namespace clitest
