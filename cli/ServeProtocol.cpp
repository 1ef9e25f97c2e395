/*
 * Turns lines of bytes into checked requests and job data, and writes replies back as lines of
 * compact JSON. parseLine judges a line in stages (size, UTF-8, depth, JSON, request shape), so
 * the later steps work on bounded input; startRequest, jobParam and noParams then judge a method's
 * params. A refusal is a thrown Error, which errorAnswer turns into the reply. On the client's
 * side resultFromJson reads back what boardWords wrote, joining boards and words by position. The
 * functions share no state.
 */
#include "cli/ServeProtocol.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonParseError>
#include <optional>
#include <string>

#include "flash/JobResults.h"
#include "platform/Version.h"

namespace cli::rpc {
namespace {

// Whether the bytes are UTF-8 as RFC 3629 has it: no overlong forms, no
// surrogates, nothing past U+10FFFF. Qt would replace what is not.
bool validUtf8(QByteArrayView text) {
  // The lead byte gives the number of bytes that follow (more), its own payload bits (cp) and the
  // smallest code point that needs this length (least). C3 A9 starts with cp 3, then 3 << 6 | 0x29
  // makes 0xE9, which is at least 0x80 and passes. C0 80 makes 0, below 0x80, and is refused as
  // overlong.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int more = 0;
    uint32_t cp = 0;
    uint32_t least = 0;
    if ((c & 0xE0) == 0xC0) {
      more = 1;
      cp = c & 0x1F;
      least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2;
      cp = c & 0x0F;
      least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3;
      cp = c & 0x07;
      least = 0x10000;
    } else {
      // A continuation byte (80 to BF) or a byte from F8 up cannot start a character.
      return false;
    }
    // The character takes more + 1 bytes. E2 with a single byte after it (end - p is 2, more is 2)
    // stops here, before the loop would read p[2] past the end.
    if (end - p <= more) return false;
    for (int i = 1; i <= more; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += more + 1;
  }
  return true;
}

// The deepest nesting of arrays and objects, outside strings; stops
// counting past the limit.
int depthOf(QByteArrayView text, int limit) {
  // The text is not parsed yet, so its brackets may not match; that is left to the JSON parser.
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      // A backslash covers just the next character: after \" the string goes on, and a bracket
      // behind it is still text.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      // One past the limit is all parseLine needs to refuse the line: with a limit of 32 the scan
      // ends at the 33rd level.
      if (deepest > limit) return deepest;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// Every name the core reads as a file, with the request's value.
std::vector<std::pair<const char*, std::optional<std::string>>> fileKeys(const flash::JobRequest& r) {
  // image and output are plain strings in the job request, where empty means not given; the others
  // are optional already. A new key that names a file must be added to this list, or startRequest
  // will not check its path.
  const auto given = [](const std::string& s) { return s.empty() ? std::nullopt : std::optional<std::string>(s); };
  return {
      {"image", given(r.file)},  {"output", given(r.output)}, {"backup", r.backup}, {"log", r.log}, {"fill", r.fill},
      {"save_fill", r.saveFill}, {"report", r.report},        {"csv", r.csv},       {"map", r.map}};
}

}  // namespace

Request parseLine(QByteArrayView line, const Limits& limits) {
  // The size comes first because the checks after it walk the whole line. Errors thrown before the
  // id is read are answered with a null id.
  if (line.size() > limits.maxLine) {
    throw Error(InvalidRequest, QString("the line is longer than %1 bytes").arg(limits.maxLine));
  }
  if (!validUtf8(line)) throw Error(ParseError, "the line is not valid UTF-8");
  if (depthOf(line, limits.maxDepth) > limits.maxDepth) {
    throw Error(ParseError, QString("the message nests deeper than %1 levels").arg(limits.maxDepth));
  }
  QJsonParseError parsed{};
  const QJsonDocument document = QJsonDocument::fromJson(line.toByteArray(), &parsed);
  if (parsed.error != QJsonParseError::NoError) {
    throw Error(
        ParseError,
        QString("the line is not JSON (%1 at byte %2)").arg(parsed.errorString(), QString::number(parsed.offset)));
  }
  // Valid JSON of the wrong shape is InvalidRequest, not ParseError. An array gets its own
  // message, so that a client sending batches learns what to do instead.
  if (document.isArray()) throw Error(InvalidRequest, "batches are not taken: send one request a line");
  if (!document.isObject()) throw Error(InvalidRequest, "a request is a JSON object");
  const QJsonObject object = document.object();

  Request r;
  const QJsonValue id = object.value("id");
  // Leaving id out makes a notification; "id": null is still a request and gets an answer.
  r.notification = id.isUndefined();
  if (!r.notification) {
    if (!id.isString() && !id.isDouble() && !id.isNull()) {
      throw Error(InvalidRequest, "id: text, a number or null is expected, not " + flash::jsonTypeText(id));
    }
    // The id is kept before the remaining checks so that their errors can carry it and the client
    // can match the refusal to its request.
    r.id = id;
  }
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() != "jsonrpc" && it.key() != "id" && it.key() != "method" && it.key() != "params") {
      throw Error(InvalidRequest, it.key() + ": a request has no such key (jsonrpc, id, method, params)",
                  flash::ErrorKind::Usage, r.id);
    }
  }
  // The comparison takes in the type too, so the number 2.0 is refused like a missing key.
  if (object.value("jsonrpc") != QJsonValue("2.0")) {
    throw Error(InvalidRequest, "jsonrpc: \"2.0\" is expected", flash::ErrorKind::Usage, r.id);
  }
  const QJsonValue method = object.value("method");
  if (!method.isString()) {
    throw Error(InvalidRequest, "method: text is expected, not " + flash::jsonTypeText(method), flash::ErrorKind::Usage,
                r.id);
  }
  r.method = method.toString();
  const QJsonValue params = object.value("params");
  // Left out, params stay {}; an explicit null is not an object and is refused.
  if (!params.isUndefined()) {
    if (!params.isObject()) {
      throw Error(InvalidParams, "params: an object is expected, not " + flash::jsonTypeText(params),
                  flash::ErrorKind::Usage, r.id);
    }
    r.params = params.toObject();
  }
  return r;
}

QByteArray answer(const QJsonValue& id, const QJsonValue& result) {
  // Compact JSON holds no raw line break (one inside a string is written as \n), so the '\n' added
  // here is the one that ends the message.
  return QJsonDocument(QJsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}).toJson(QJsonDocument::Compact) +
         '\n';
}

QByteArray errorAnswer(const Error& e) {
  QJsonObject error{{"code", e.code}, {"message", e.message}};
  // Kind None leaves data out, and the client's refused() then takes the failure as Internal.
  if (e.kind != flash::ErrorKind::None) {
    error.insert("data", QJsonObject{{"kind", flash::errorKindName(e.kind)},
                                     {"message", e.message},
                                     {"exit_code", flash::exitStatus(e.kind)}});
  }
  return QJsonDocument(QJsonObject{{"jsonrpc", "2.0"}, {"id", e.id}, {"error", error}}).toJson(QJsonDocument::Compact) +
         '\n';
}

QByteArray notification(const QString& method, const QJsonObject& params) {
  return QJsonDocument(QJsonObject{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}})
             .toJson(QJsonDocument::Compact) +
         '\n';
}

flash::JobRequest startRequest(const QJsonObject& params, const QString& clientFolder) {
  flash::JobRequest request;
  try {
    request = flash::jobRequestFromJson(params, clientFolder);
  } catch (const flash::JobError& e) {
    // The core's refusal keeps its own kind, so data and exit_code in the answer say what the core
    // meant.
    throw Error(InvalidParams, e.message(), e.kind());
  }
  if (request.library) {
    throw Error(InvalidParams, "library: the server runs its jobs on its own board library (serve --library)");
  }
  for (const auto& [key, name] : fileKeys(request)) {
    // "-" is no path, though it would count as a relative one; for output it is refused below.
    if (!name || *name == "-") continue;
    if (QDir::isRelativePath(QString::fromStdString(*name))) {
      throw Error(InvalidParams, QString(key) + ": '" + QString::fromStdString(*name) +
                                     "' is relative and the server cannot see the client's folder: give the "
                                     "whole path");
    }
  }
  // Standard output belongs to the server's process, so a job's output sent there would not reach
  // the client.
  if (request.output == "-") {
    throw Error(InvalidParams, "output: standard output is the server's, not the client's: name a file");
  }
  return request;
}

int64_t jobParam(const QJsonObject& params) {
  for (auto it = params.begin(); it != params.end(); ++it) {
    if (it.key() != "job") throw Error(InvalidParams, it.key() + ": cancel takes only job");
  }
  const QJsonValue job = params.value("job");
  if (job.isUndefined()) throw Error(InvalidParams, "job: missing: the job's number is needed");
  // Anything but a number reads as -1 and fails n < 1. The bounds are tested before the cast, so
  // it stays within int64_t, and up to 9.0e15 (below 2^53) a double holds whole numbers exactly.
  // 1.5 casts to 1, which differs, and is refused.
  const double n = job.toDouble(-1);
  if (!job.isDouble() || n < 1 || n > 9.0e15 || n != static_cast<double>(static_cast<int64_t>(n))) {
    throw Error(InvalidParams, "job: a job's number (1, 2, …) is expected, not " + flash::jsonTypeText(job));
  }
  return static_cast<int64_t>(n);
}

void noParams(const QJsonObject& params, const QString& method) {
  if (!params.isEmpty()) throw Error(InvalidParams, params.begin().key() + ": " + method + " takes no params");
}

QJsonArray boardWords(const flash::JobResult& result) {
  // The order must stay that of result.boards, since resultFromJson pairs the words with the
  // boards by position and not by the "board" number.
  QJsonArray words;
  for (const flash::BoardJobResult& b : result.boards) {
    words.append(QJsonObject{{"board", static_cast<qint64>(b.info.index)},
                             {"ran", b.ran},
                             {"word", b.word},
                             {"plan", b.plan},
                             {"bytes", static_cast<qint64>(b.bytes)},
                             {"summary", b.summary},
                             {"details", QJsonArray::fromStringList(b.details)}});
  }
  return words;
}

flash::ErrorKind errorKindFromName(const QString& name) {
  using flash::ErrorKind;
  // The inverse of errorKindName, found by trying the kinds listed here. A kind added to the enum
  // but not to this list would reach the client as Internal.
  for (const ErrorKind kind : {ErrorKind::None, ErrorKind::Usage, ErrorKind::File, ErrorKind::NoBoard, ErrorKind::Busy,
                               ErrorKind::Journal, ErrorKind::Flash, ErrorKind::Stopped, ErrorKind::Internal}) {
    if (name == flash::errorKindName(kind)) return kind;
  }
  return ErrorKind::Internal;
}

flash::JobResult resultFromJson(const QJsonObject& params) {
  const QJsonValue boards = params.value("boards");
  const QJsonValue words = params.value("words");
  // The loop below uses one index for both arrays, so unequal lengths are refused first. Fields
  // missing inside an entry are no error: they take their defaults.
  if (!boards.isArray() || !words.isArray() || boards.toArray().size() != words.toArray().size()) {
    throw Error(InternalError, "the server's result has no boards and words that match");
  }
  flash::JobResult result;
  const QJsonObject error = params.value("error").toObject();
  if (!error.isEmpty()) {
    result.error = errorKindFromName(error.value("kind").toString());
    result.message = error.value("message").toString();
  }
  const QJsonArray boardList = boards.toArray();
  const QJsonArray wordList = words.toArray();
  for (qsizetype i = 0; i < boardList.size(); ++i) {
    const QJsonObject b = boardList[i].toObject();
    const QJsonObject w = wordList[i].toObject();
    flash::BoardJobResult r;
    r.json = b;
    r.info.index = b.value("board").toInteger();
    r.info.name = b.value("name").toString();
    QString id = b.value("device_id").toString();
    // "0x1A2B" becomes "1A2B" and reads as 6699; text that is not hexadecimal gives 0.
    if (id.startsWith("0x")) id.remove(0, 2);
    r.info.deviceId = id.toUInt(nullptr, 16);
    // An entry that doesn't say counts as a board that ran.
    r.ran = w.value("ran").toBool(true);
    r.word = w.value("word").toString();
    r.plan = w.value("plan").toString();
    r.bytes = w.value("bytes").toInteger();
    r.summary = w.value("summary").toString();
    for (const QJsonValue& line : w.value("details").toArray()) r.details << line.toString();
    r.message = b.value("error").toString();
    // The key's presence decides: without error_kind the board has no error, while a name not
    // known here still gives Internal.
    r.error = b.contains("error_kind") ? errorKindFromName(b.value("error_kind").toString()) : flash::ErrorKind::None;
    r.seconds = b.value("seconds").toDouble();
    result.boards.push_back(std::move(r));
  }
  return result;
}

QJsonObject versionJson() {
  return {{"program", "vorlin-flash"},
          {"version", platform::VersionText},
          {"protocol", ProtocolVersion},
          {"schema_version", flash::SchemaVersion}};
}

}  // namespace cli::rpc
