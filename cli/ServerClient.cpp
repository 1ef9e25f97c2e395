/*
 * Runs a command's job through a running server over a Unix socket, one JSON message a line.
 * Connection keeps the socket and the bytes not yet read as lines; serverBoards and runOnServer
 * each open one for their own call. runOnServer sends start, waits for its answer, calls begin,
 * then hands events on until the job's result arrives. Error answers, a lost connection and an
 * unreadable result all leave as Failure, so callers need not know the protocol's own errors.
 */
#include "cli/ServerClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "cli/Failure.h"
#include "cli/Options.h"
#include "cli/ServeProtocol.h"
#include "cli/Wording.h"
#include "platform/UnixSocket.h"

namespace cli {
namespace {

// Once a job has started, losing the server doesn't mean the job ended, so the message sends the
// user to the server's records instead of calling the boards unchanged.
[[noreturn]] void lost(const QString& why) {
  throw Failure(flash::ErrorKind::Internal, "the server " + why +
                                                " before the job's result: what the boards hold is not known here; the "
                                                "server's jobs method or its run log says");
}

// One connection, a line at a time.
class Connection {
 public:
  // A throw here leaves no object behind, so the destructor doesn't run and fd_ is not closed
  // while it is still -1.
  explicit Connection(const QString& socket) {
    try {
      fd_ = platform::connectUnix(socket);
    } catch (const platform::UserError& e) {
      throw Failure(flash::ErrorKind::NoBoard, e.message());
    }
  }
  ~Connection() { ::close(fd_); }
  // The destructor closes fd_, so a copy would close the same descriptor twice.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void send(const QString& method, const QJsonObject& params, int id) {
    const QByteArray line =
        QJsonDocument(QJsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}})
            .toJson(QJsonDocument::Compact) +
        '\n';
    qsizetype sent = 0;
    // The socket may take part of the line: if 60 of 100 bytes go, the next round starts at byte
    // 60. Stopping early would leave the server with half a message.
    while (sent < line.size()) {
      // MSG_NOSIGNAL makes a closed connection an error here; otherwise SIGPIPE could end the
      // program before lost() says why.
      const ssize_t n = ::send(fd_, line.constData() + sent, static_cast<size_t>(line.size() - sent), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) lost("closed the connection");
      sent += n;
    }
  }

  // The next message, or nothing when none came within timeoutMs.
  std::optional<QJsonObject> next(int timeoutMs) {
    for (;;) {
      // Lines already held are served before the socket is asked again. One read can bring several
      // messages, and polling first could wait while a whole one lies in in_.
      const qsizetype end = in_.indexOf('\n');
      if (end >= 0) {
        const QByteArray line = in_.left(end);
        in_.remove(0, end + 1);
        const QJsonDocument document = QJsonDocument::fromJson(line);
        if (!document.isObject()) lost("sent a line that is no JSON object");
        return document.object();
      }
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, timeoutMs);
      // A signal ends the wait with nothing instead of starting it again, so that runOnServer gets
      // back to its stop flag at once.
      if (ready < 0 && errno == EINTR) return std::nullopt;
      if (ready == 0) return std::nullopt;
      char buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n < 0 && errno == EINTR) return std::nullopt;
      // Zero bytes after a ready poll mean that the server closed its end.
      if (n <= 0) lost("closed the connection");
      in_.append(buffer, n);
    }
  }

  // The answer to request id; notifications before it go to onNote.
  QJsonObject answer(int id, const std::function<void(const QJsonObject&)>& onNote = {}) {
    for (;;) {
      // -1 waits without a limit, so an empty return here comes from an interrupted call and the
      // wait goes on.
      const std::optional<QJsonObject> message = next(-1);
      if (!message) continue;
      // Notifications carry a method and answers don't; that tells them apart on the one
      // connection.
      if (message->contains("method")) {
        if (onNote) onNote(*message);
        continue;
      }
      // A null id is taken as well, since the server answers with it when it could not read the
      // request's id.
      if (message->value("id").toInt(-1) == id || message->value("id").isNull()) return *message;
    }
  }

 private:
  int fd_ = -1;
  QByteArray in_;
};

// An error answer as the command's failure.
[[noreturn]] void refused(const QJsonObject& error) {
  const QJsonObject data = error.value("data").toObject();
  // errorAnswer sends no data for kind None, so there is no name to look up.
  const flash::ErrorKind kind =
      data.isEmpty() ? flash::ErrorKind::Internal : rpc::errorKindFromName(data.value("kind").toString());
  throw Failure(kind, error.value("message").toString());
}

// The request as the server reads it: every file name whole (the server
// cannot see this folder), the run log the environment names.
QJsonObject requestForServer(const flash::JobRequest& request) {
  // Going through JSON and back lets jobRequestFromJson place relative names in this folder, the
  // same way the server would with a client's folder.
  flash::JobRequest whole = flash::jobRequestFromJson(flash::jobRequestJson(request), QDir::currentPath());
  // A log named in the request wins; an unset or empty variable leaves the request without one.
  if (!whole.log) {
    const char* log = std::getenv("VORLIN_FLASH_LOG");
    if (log != nullptr && *log != '\0')
      whole.log = QDir::current().absoluteFilePath(QString::fromLocal8Bit(log)).toStdString();
  }
  return flash::jobRequestJson(whole);
}

// Event kinds other than progress and log are passed over without an error.
void passEvent(const QJsonObject& event, flash::JobEvents& events) {
  const QString kind = event.value("event").toString();
  const board::BoardIndex board = event.value("board").toInteger();
  if (kind == "progress") {
    flash::ProgressEvent e;
    e.board = board;
    const QString phase = event.value("phase").toString();
    for (const flash::Phase p :
         {flash::Phase::LockWait, flash::Phase::Identify, flash::Phase::Plan, flash::Phase::BackupRead,
          flash::Phase::Erase, flash::Phase::Program, flash::Phase::Verify, flash::Phase::Restore, flash::Phase::Read,
          flash::Phase::Probe}) {
      // A name that matches no phase in the list leaves e.phase at its default.
      if (phase == flash::phaseName(p)) e.phase = p;
    }
    e.done = event.value("done").toInteger();
    e.total = event.value("total").toInteger();
    if (event.contains("sector")) e.sector = event.value("sector").toInt();
    events.progress(e);
  } else if (kind == "log") {
    const QString text = event.value("text").toString();
    // The core's warnings come as log lines that say so.
    if (text.startsWith("warning: ")) {
      // "warning: " is 9 characters long; the prefix is cut because the text goes to warning(),
      // not log().
      events.warning(board, text.mid(9));
    } else {
      events.log(board, text);
    }
  }
}

}  // namespace

QString serverSocket(const std::string& given) {
  if (!given.empty()) return qs(given);
  if (const std::optional<QString> standard = platform::defaultSocketPath()) return *standard;
  throw Failure(ExitUsage, "--server: XDG_RUNTIME_DIR is not set, so there is no default socket: give its path");
}

QJsonObject serverBoards(const QString& socket) {
  Connection server(socket);
  server.send("boards", {}, 1);
  const QJsonObject answer = server.answer(1);
  if (answer.contains("error")) refused(answer.value("error").toObject());
  return answer.value("result").toObject();
}

flash::JobResult runOnServer(const QString& socket, const flash::JobRequest& request, flash::JobEvents& events,
                             const std::function<void(const std::vector<int64_t>&)>& begin,
                             const board::StopFlag& stop) {
  // Paths are settled before connecting, while this process's folder and environment are at hand.
  const QJsonObject params = requestForServer(request);
  Connection server(socket);
  std::vector<int64_t> boards;
  // Without a choice of boards the job runs on the single request.board. Named boards are used as
  // given; for All the server is asked, since the list is its own.
  if (!request.boards) {
    boards = {request.board};
  } else if (request.boards->kind != flash::BoardChoice::Kind::All) {
    boards = request.boards->indices;
  } else {
    server.send("boards", {}, 1);
    const QJsonObject answer = server.answer(1);
    if (answer.contains("error")) refused(answer.value("error").toObject());
    for (const QJsonValue& b : answer.value("result").toObject().value("boards").toArray()) {
      boards.push_back(b.toObject().value("index").toInteger());
    }
  }
  server.send("start", params, 2);
  const QJsonObject started = server.answer(2);
  if (started.contains("error")) refused(started.value("error").toObject());
  const qint64 job = started.value("result").toObject().value("job").toInteger();
  // begin comes after the error check, so a job refused as a whole is not announced.
  begin(boards);
  bool cancelled = false;
  for (;;) {
    // The flag is looked at before each wait of up to 50 ms, so a stop is noticed soon even when
    // the server is silent. cancelled keeps the request from being sent again; the loop then goes
    // on, as the result is still to come.
    if (!cancelled && stop.load(std::memory_order_relaxed)) {
      server.send("cancel", {{"job", job}}, 3);
      cancelled = true;
    }
    const std::optional<QJsonObject> message = server.next(50);
    if (!message) continue;
    const QString method = message->value("method").toString();
    const QJsonObject p = message->value("params").toObject();
    // This drops other jobs' messages and also the answer to cancel, which has no params, so its
    // job reads as 0.
    if (p.value("job").toInteger() != job) continue;
    if (method == "event") {
      passEvent(p, events);
    } else if (method == "events_dropped") {
      events.log(-1, p.value("message").toString());
    } else if (method == "result") {
      try {
        return rpc::resultFromJson(p);
      } catch (const rpc::Error& e) {
        lost(e.message);
      }
    }
  }
}

}  // namespace cli
