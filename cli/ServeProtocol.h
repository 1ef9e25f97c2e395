#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <cstdint>
#include <exception>

#include "flash/JobRequest.h"
#include "flash/JobResults.h"
#include "flash/JobVocabulary.h"

// The server's wire: JSON-RPC 2.0, one message a line. Reading a line and
// checking a request's params never touches a board or the server's state,
// so anything a client sends is judged here first (and fuzzed here).
namespace cli::rpc {

// JSON-RPC's own codes.
enum Code : int {
  ParseError = -32700,
  InvalidRequest = -32600,
  MethodNotFound = -32601,
  InvalidParams = -32602,
  InternalError = -32603,
  // The server's: a job or client refused for what it asked (busy, stopped,
  // not allowed); data says the core's error kind.
  Refused = -32000,
};

struct Limits {
  qsizetype maxLine = 1 << 20;  // bytes, without the '\n'
  int maxDepth = 32;            // arrays and objects inside each other
};

// An error to answer with: code, message and the core's error kind (its
// data), and the request's id when it could be read (else null).
class Error : public std::exception {
 public:
  Error(int code, QString message, flash::ErrorKind kind = flash::ErrorKind::Usage, QJsonValue id = QJsonValue())
      : code(code), message(std::move(message)), kind(kind), id(std::move(id)) {}
  const char* what() const noexcept override { return "request refused"; }
  int code;
  QString message;
  flash::ErrorKind kind;
  QJsonValue id;
};

struct Request {
  QJsonValue id;  // null for a notification (no answer)
  bool notification = false;
  QString method;
  QJsonObject params;  // {} when absent
};

// One line, without its '\n'. Throws Error: ParseError for bytes that are
// not JSON (invalid UTF-8, too deep), InvalidRequest for JSON that is no
// request (a batch, a missing or wrong "jsonrpc", unknown keys, a method or
// id of the wrong type, params not an object).
Request parseLine(QByteArrayView line, const Limits& limits);

// The lines the server writes, each ending in '\n'.
QByteArray answer(const QJsonValue& id, const QJsonValue& result);
QByteArray errorAnswer(const Error& error);
QByteArray notification(const QString& method, const QJsonObject& params);

// start's params as the core's job request; file names relative to
// clientFolder (empty: a relative name is refused, the server cannot see
// the client's folder). Error (InvalidParams, usage) for what the core
// refuses, a board library named (the server has its own) and a relative
// name it cannot place.
flash::JobRequest startRequest(const QJsonObject& params, const QString& clientFolder);

// cancel's {"job": N}.
int64_t jobParam(const QJsonObject& params);

// Params of a method that takes none: Error for any key.
void noParams(const QJsonObject& params, const QString& method);

// What the command line says of each board beside its result object (the
// table's word and plan, the summary and the lines before it), so that a
// client words a job run by the server as it words its own:
// [{"board":0,"ran":true,"word":"done","plan":"…","bytes":256,"summary":"…","details":[]}].
QJsonArray boardWords(const flash::JobResult& result);
// A result notification's params (the job's result object and its words)
// back as the result the command line words. Error (InternalError) when
// they are not such an object.
flash::JobResult resultFromJson(const QJsonObject& params);
// The kind a name gives (errorKindName's), Internal for none known.
flash::ErrorKind errorKindFromName(const QString& name);

// The protocol's version, and the version answer.
inline constexpr int ProtocolVersion = 1;
QJsonObject versionJson();

}  // namespace cli::rpc
