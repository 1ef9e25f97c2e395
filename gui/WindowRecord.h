#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "board/Board.h"
#include "board/FlashOperations.h"
#include "flash/RunLog.h"

class QObject;

namespace gui {

// One board job of the windows in their record (flash::windowLogPath()): the
// command line's run-log lines, the "started" line on disk before the job's
// first change of the flash and one line that ends the job. A record that
// cannot be opened refuses a job that would change the flash before anything
// is sent, as the command line's --log does; a read goes on, and the window's
// log says it is not recorded. The lines may be written from the board
// thread or the window's, one at a time.
class WindowRecord {
 public:
  // command: "upload", "download", "test fill", … ; arguments: the window's
  // settings the job read, "name=value". deviceId: as the device list read
  // it, until the job reads it itself (started()). warn: takes what could
  // not be recorded to the window's log, from either thread.
  WindowRecord(const QString& command, QStringList arguments, board::BoardIndex board, QString boardName,
               uint32_t deviceId, bool changes, std::function<void(const QString&)> warn);
  ~WindowRecord();
  WindowRecord(const WindowRecord&) = delete;
  WindowRecord& operator=(const WindowRecord&) = delete;

  // The board's name, when the job learns it itself.
  void setName(const QString& name) { record_.name = name; }
  // The file programmed, compared or read into.
  void setFile(const QString& file) { record_.file = file; }
  void setPlan(const QString& plan) { record_.plan = plan; }

  // Just before the job's first change, with the device ID it read. Throws
  // platform::UserError when the line cannot be written: the job then
  // changes nothing.
  void started(uint32_t deviceId, const QString& plan);

  // The line that ends the job, written once (later calls do nothing):
  // sha256 only of bytes the board was seen to hold (verified, or read).
  void done(const QString& sha256 = {}, const QString& note = {});
  // stopLine: the window's own words, "Stopped: sector 1 written up to …".
  void stopped(const QString& stopLine);
  void failed(const QString& why, const std::optional<board::Mismatch>& first = std::nullopt);
  bool ended() const { return ended_; }

  // Runs body; whatever it throws ends the record as failed with its message
  // (unless a line ended it already) and is thrown on.
  void endOnError(const std::function<void()>& body);

 private:
  void end(const QString& result, const QString& sha256, const std::optional<board::Mismatch>& first);
  void write(flash::RunRecord record);

  std::unique_ptr<flash::RunLog> log_;
  flash::RunRecord record_;
  std::function<void(const QString&)> warn_;
  std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
  bool ended_ = false;
};

// A warning for a window's log from any thread: run on the thread of
// context, which may be gone by then.
std::function<void(const QString&)> logOnWindow(QObject* context, std::function<void(const QString&)> log);

}  // namespace gui
