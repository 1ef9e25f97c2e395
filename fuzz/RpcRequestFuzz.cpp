// The server's reading of a client's line, and of a start's params as the
// core's job request: any bytes give a request or an error with a JSON-RPC
// code and a message, never a crash; a start that is taken is a request the
// core writes back and reads again the same, with every file name whole.
#include <QByteArray>
#include <QDir>
#include <QJsonDocument>
#include <cstddef>
#include <cstdint>

#include "cli/ServeProtocol.h"
#include "fuzz/FuzzCheck.h"

namespace {

bool knownCode(int code) {
  return code == cli::rpc::ParseError || code == cli::rpc::InvalidRequest || code == cli::rpc::MethodNotFound ||
         code == cli::rpc::InvalidParams || code == cli::rpc::InternalError || code == cli::rpc::Refused;
}

void checkStart(const QJsonObject& params) {
  try {
    const flash::JobRequest request = cli::rpc::startRequest(params, "/client");
    FUZZ_CHECK(!request.library);
    FUZZ_CHECK(request.file.empty() || !QDir::isRelativePath(QString::fromStdString(request.file)));
    FUZZ_CHECK(request.output != "-");
    const QJsonObject again = flash::jobRequestJson(request);
    const flash::JobRequest back = flash::jobRequestFromJson(again, "/elsewhere");
    FUZZ_CHECK(flash::jobRequestJson(back) == again);
  } catch (const cli::rpc::Error& e) {
    FUZZ_CHECK(e.code == cli::rpc::InvalidParams);
    FUZZ_CHECK(!e.message.isEmpty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArrayView line(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  cli::rpc::Limits limits;
  limits.maxLine = 4096;
  try {
    const cli::rpc::Request request = cli::rpc::parseLine(line, limits);
    FUZZ_CHECK(line.size() <= limits.maxLine);
    if (request.method == "start") checkStart(request.params);
    if (request.method == "cancel") {
      try {
        FUZZ_CHECK(cli::rpc::jobParam(request.params) >= 1);
      } catch (const cli::rpc::Error& e) {
        FUZZ_CHECK(e.code == cli::rpc::InvalidParams);
      }
    }
  } catch (const cli::rpc::Error& e) {
    FUZZ_CHECK(knownCode(e.code));
    FUZZ_CHECK(!e.message.isEmpty());
    // The answer is one line of JSON.
    const QByteArray answer = cli::rpc::errorAnswer(e);
    FUZZ_CHECK(answer.endsWith('\n') && answer.count('\n') == 1);
    FUZZ_CHECK(QJsonDocument::fromJson(answer).isObject());
  }
  // Straight at the job request too, without the envelope.
  const QJsonDocument document = QJsonDocument::fromJson(line.toByteArray());
  if (document.isObject()) checkStart(document.object());
  return 0;
}
