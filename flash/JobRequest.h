#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/FlashProtocol.h"

// A job as a value: what to do, on which boards, with every option the
// command line has. The command line fills one from its arguments, the
// windows from their controls, the C interface and the server from a JSON
// request; flash::runJob runs it.
namespace flash {

enum class JobOp {
  List,
  Write,
  Read,
  Verify,
  Erase,
  BlankCheck,
  Recover,
  Analyze,
  Calibrate,
  // The windows' upload as described (flash::describedUpload): its own
  // register traffic, not the write engine's.
  DescribedUpload,
};

// The command's name: "list", "write", "read", "verify", "erase",
// "blank-check", "recover", "analyze", "calibrate", "described-upload".
const char* jobOpName(JobOp op);
std::optional<JobOp> jobOpFromName(std::string_view name);

// Which boards: one index (a single-board command, as the command line has
// always run it), a list ("0,2,3", "0-3", "1,4-6") or every board the
// library lists ("all").
struct BoardChoice {
  enum class Kind { One, List, All };
  Kind kind = Kind::One;
  // One: the index; List: ascending, each once; All: empty until resolved.
  std::vector<int64_t> indices;
};

// The analysis window's staircase length, an analyze request's default.
inline constexpr int32_t DefaultProbes = 102'400;

struct JobRequest {
  JobOp op = JobOp::List;

  std::optional<std::string> library;  // null: ZENDRA_LIBRARY, then libzendra.so
  int64_t board = 0;
  // A list or "all"; unset for a single index (then `board`).
  std::optional<BoardChoice> boards;
  std::optional<std::string> log;  // the production record (run log)
  std::string delay = "16";        // µs, a plain decimal, or "auto"
  bool wait = false;               // for a board another job or process holds

  // read, blank-check: inclusive flash range.
  int64_t start = 0;
  int64_t end = board::FlashSize - 1;
  std::string output;  // read: the file; {board} and {id} name each board's
  bool doubleRead = false;

  // write, verify: the file and its range, where it goes.
  std::string file;
  std::optional<int64_t> fileStart, fileEnd, flashStart;
  bool chipErase = false;  // write --erase chip
  std::optional<std::string> backup;
  bool verify = true;
  bool discardRest = false;            // write: leave the rest of an erased sector erased
  bool full = false;                   // write: erase and program every touched sector, whatever it holds
  bool dryRun = false;                 // write: read and plan only
  std::optional<std::string> format;   // write, verify, read: raw|ihex|srec|bit
  std::optional<int64_t> flashOffset;  // write, verify: moves a HEX or S-record image

  // erase
  std::optional<int64_t> firstSector, lastSector;
  bool chip = false;
  bool eraseCheck = true;  // read the erased sectors back

  // recover
  bool force = false;  // put back even what an interrupted write cannot have left

  // analyze
  std::string mainDelay = "128";
  std::string offDelay = "16";
  int32_t probes = DefaultProbes;
  std::optional<uint32_t> seed;
  std::optional<std::string> fill;
  bool fillFromFlash = false;
  std::optional<std::string> saveFill;
  std::optional<std::string> report;
  std::optional<std::string> csv;
  std::optional<std::string> map;

  // calibrate (with seed above)
  double target = 1e-4;
  double guardUs = 0.5;
  std::vector<double> certifyOffUs;

  // For the run log: who asked, in their words ("vorlin-flash write", the
  // arguments as given; a JSON request's own text).
  QString command;
  QStringList commandArguments;
};

// A JSON request: {"op": the command's name, "boards": a list or "all",
// and every other key the command's long option with '-' written '_'}:
// {"op":"write","boards":[0],"image":"top.hex","flash_start":"0x20000"}.
// Numbers are JSON numbers or text as the command line takes them ("0x20000");
// flags are true or false. Relative paths are taken against relativeTo when
// it is not empty. Throws JobError (ErrorKind::Usage) naming the key for an
// unknown key, a key the operation does not take, or a bad value; nothing
// has been sent to any board then.
JobRequest jobRequestFromJson(const QByteArray& json, const QString& relativeTo = {});
JobRequest jobRequestFromJson(const QJsonObject& json, const QString& relativeTo = {});

// What a JSON value is, as a refusal names it: "null", "a flag", "a
// number", "text", "a list", "an object".
QString jsonTypeText(const QJsonValue& v);

// The request as JSON, every key the operation takes that differs from its
// default (jobRequestFromJson reads it back to an equal request).
QJsonObject jobRequestJson(const JobRequest& request);

}  // namespace flash
