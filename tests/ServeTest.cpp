// vorlin-flash serve as a production line drives it: a real server process
// on the simulated boards (their flash in files), real clients on its
// socket (raw JSON-RPC lines, the command line with --server, another user
// through setpriv), judged by the lines they get and what the boards hold.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QJsonArray>
#include <QStandardPaths>
#include <functional>
#include <optional>

#include "CommandLineFixture.h"

namespace {

using clitest::randomBytes;
using clitest::Result;

// ServeTest::write() sends the same address as the text "0x10000", so the two have to change
// together.
constexpr int64_t Base = 0x10000;

// One connection to the server, a JSON line at a time.
class Rpc {
 public:
  // A failed connect is recorded, not asserted, because waitForSocket() probes before the server
  // listens. The zeroed address supplies the terminator after the copied path.
  explicit Rpc(const QString& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(socket);
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~Rpc() { close(); }
  // Each object owns its descriptor. A copy would close the same number twice, perhaps after it
  // had been given to something else.
  Rpc(const Rpc&) = delete;
  Rpc& operator=(const Rpc&) = delete;

  bool connected() const { return connected_; }
  // Resetting the descriptor makes a second call, such as the one from the destructor, do nothing.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // send() may take just part of the bytes, so the loop goes on from where it stopped.
  // MSG_NOSIGNAL turns a closed connection into a failed send; otherwise SIGPIPE would end the
  // whole test program.
  void sendRaw(const QByteArray& bytes) {
    qsizetype sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.constData() + sent, static_cast<size_t>(bytes.size() - sent), MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << "the server stopped taking bytes";
      sent += n;
    }
  }
  // This sends without waiting for the answer. Compact JSON contains no raw newline, so the one
  // added here is what ends the message.
  void call(int id, const QString& method, const QJsonObject& params = {}) {
    QJsonObject request{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.isEmpty()) request.insert("params", params);
    sendRaw(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
  }

  // The next line, or nothing at the end of the connection or after timeout.
  std::optional<QJsonObject> next(int timeoutMs = 30000) {
    // The deadline is set once, so a line that arrives in many pieces does not extend the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      // The buffer is searched before the socket is touched. One recv() may bring several lines;
      // they are handed out one per call, and an unfinished tail stays for the next read.
      const qsizetype end = in_.indexOf('\n');
      if (end >= 0) {
        const QByteArray line = in_.left(end);
        in_.remove(0, end + 1);
        return QJsonDocument::fromJson(line).object();
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // The check also keeps a negative time from reaching poll(), which would take it as a wait
      // without end.
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
      // Zero means the server closed the connection. Bytes left without a newline are then not
      // returned as a line.
      if (n <= 0) return std::nullopt;
      in_.append(buffer, n);
    }
  }
  // Lines until one that matches; every line passed is kept in seen.
  QJsonObject until(const std::function<bool(const QJsonObject&)>& match, int timeoutMs = 60000) {
    // The timeout applies to each line and not to the whole search, so a steady run of other lines
    // can keep this going longer than timeoutMs.
    for (;;) {
      const std::optional<QJsonObject> line = next(timeoutMs);
      if (!line) {
        // The failure is recorded and the test goes on with an empty object, so the values read
        // from it come out as zero, false or empty.
        ADD_FAILURE() << "no matching line came";
        return {};
      }
      // Passed lines are consumed and not searched again. Calls must therefore follow the order in
      // which lines arrive: waiting for a late line first makes an earlier one impossible to find.
      seen.push_back(*line);
      if (match(*line)) return *line;
    }
  }
  QJsonObject answer(int id) {
    // Notifications are skipped by their "method" key. The default of -1 matters because some
    // callers use id 0: a missing or null id would otherwise read as 0 and match.
    return until([id](const QJsonObject& m) { return !m.contains("method") && m.value("id").toInt(-1) == id; });
  }
  // The result is a notification with the method "result", not the answer to start, so it is
  // matched by job number and not by request id.
  QJsonObject result(int64_t job) {
    return until([job](const QJsonObject& m) {
      return m.value("method") == "result" && m.value("params").toObject().value("job").toInteger() == job;
    });
  }
  // Returns at the first event of the program phase. Tests use it to act while a board is being
  // written, neither before the work begins nor after it ends.
  QJsonObject programming(int64_t job) {
    return until([job](const QJsonObject& m) {
      const QJsonObject p = m.value("params").toObject();
      return m.value("method") == "event" && p.value("job").toInteger() == job && p.value("phase") == "program";
    });
  }
  // Waits for the answer and gives the job number, or 0 with a recorded failure if the server
  // refused. Tests that expect a refusal use call() and answer() instead.
  int64_t start(int id, const QJsonObject& request) {
    call(id, "start", request);
    const QJsonObject a = answer(id);
    EXPECT_TRUE(a.contains("result")) << QJsonDocument(a).toJson().toStdString();
    return a.value("result").toObject().value("job").toInteger();
  }

  std::vector<QJsonObject> seen;

 private:
  int fd_ = -1;
  bool connected_ = false;
  QByteArray in_;
};

class ServeTest : public clitest::CommandLineTest {
 protected:
  // Clears away a server the test left running, including after a failed ASSERT. A test that has
  // already seen its server exit skips the kill.
  void TearDown() override {
    if (server_.state() != QProcess::NotRunning) {
      server_.kill();
      server_.waitForFinished(10000);
    }
  }

  // Three boards let tests run jobs side by side and still keep one apart. The socket activation
  // test also counts on exactly three.
  QProcessEnvironment environment() const override {
    QProcessEnvironment env = CommandLineTest::environment();
    env.insert("ZENDRA_SIM_BOARDS", "3");
    return env;
  }

  QString socket() const { return dir.filePath("serve.sock"); }

  // Starts the server and waits for its socket.
  void serve(const QStringList& extra = {}, const QString& at = {}) {
    const QString where = at.isEmpty() ? socket() : at;
    server_.setProcessEnvironment(environment());
    server_.setWorkingDirectory(dir.path());
    server_.start(VORLIN_CLI_PROGRAM, QStringList{"serve", "--socket", where} + extra);
    ASSERT_TRUE(server_.waitForStarted());
    // A started process is not yet listening, so clients made straight away could fail to connect.
    waitForSocket(where);
  }
  // 200 tries 50 ms apart give the server about ten seconds. Each probe closes its connection at
  // the end of its pass, so the server sees short-lived clients that send nothing.
  static void waitForSocket(const QString& where) {
    for (int i = 0; i < 200; ++i) {
      Rpc probe(where);
      if (probe.connected()) return;
      QThread::msleep(50);
    }
    FAIL() << "the server never listened on " << where.toStdString();
  }

  // A write of an image at Base on one board, paced so that it is still
  // programming when the test acts.
  QJsonObject write(int board, const QString& image) const {
    // The image path is given whole, so it does not depend on the server's working folder. The
    // delay slows the programming enough for a test to cancel, kill or compete with it.
    return {{"op", "write"},
            {"boards", QJsonArray{board}},
            {"image", path(image)},
            {"flash_start", "0x10000"},
            {"delay", "4"}};
  }

  // The state file is the flash byte for byte, so an offset in it is a flash address. An
  // unreadable file gives an empty array, which makes the comparison fail.
  QByteArray board(int n) const {
    QFile file(statePath(n));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }

  QProcess server_;
};

// Missing keys and empty arrays turn into an empty object along this chain, so a malformed result
// shows up as a failed expectation.
QJsonObject firstBoard(const QJsonObject& resultNotification) {
  return resultNotification.value("params").toObject().value("boards").toArray().first().toObject();
}

TEST_F(ServeTest, TwoClientsWriteTwoBoardsAtOnceAndAThirdOnABusyBoardIsRefused) {
  // The two images come from different seeds, so a write that landed on the wrong board would not
  // compare equal.
  const QByteArray a = randomBytes(40000, 1);
  const QByteArray b = randomBytes(40000, 2);
  writeFile("a.bin", a);
  writeFile("b.bin", b);
  serve();
  Rpc first(socket()), second(socket()), third(socket());
  const int64_t jobA = first.start(1, write(0, "a.bin"));
  const int64_t jobB = second.start(1, write(1, "b.bin"));
  // Both jobs must be seen programming before the third client asks, or board 0 might not be held
  // yet.
  first.programming(jobA);
  second.programming(jobB);

  // Board 0 is job A's: refused before any traffic of its own.
  third.call(7, "start", write(0, "b.bin"));
  const QJsonObject refused = third.answer(7);
  const QJsonObject error = refused.value("error").toObject();
  // JSON-RPC leaves the codes from -32000 down to -32099 to the server, so the kind in "data" is
  // what tells a client that the board is busy.
  EXPECT_EQ(error.value("code").toInt(), -32000);
  EXPECT_EQ(error.value("data").toObject().value("kind"), "busy");
  EXPECT_EQ(error.value("message"), QString("board 0 is in use by job %1").arg(jobA));

  const QJsonObject resultA = first.result(jobA);
  const QJsonObject resultB = second.result(jobB);
  // Both ran at once: B was programming before A ended.
  EXPECT_TRUE(firstBoard(resultA).value("ok").toBool());
  EXPECT_TRUE(firstBoard(resultB).value("ok").toBool());
  EXPECT_EQ(firstBoard(resultA).value("flash_state"), "verified");
  EXPECT_EQ(board(0).mid(Base, a.size()), a);
  EXPECT_EQ(board(1).mid(Base, b.size()), b);

  third.call(8, "jobs");
  const QJsonArray jobs = third.answer(8).value("result").toObject().value("jobs").toArray();
  // Ended jobs stay listed, and the refused start left no entry, so the count is two and not
  // three.
  ASSERT_EQ(jobs.size(), 2);
  for (const QJsonValue& j : jobs) {
    EXPECT_EQ(j.toObject().value("state"), "ended");
    // The clients run as the test's own user, so the uid listed for each job has to be the one of
    // this process.
    EXPECT_EQ(j.toObject().value("client").toObject().value("uid").toInteger(), static_cast<qint64>(::getuid()));
  }
}

TEST_F(ServeTest, CancelWhileProgrammingStopsWithWhatEachSectorTrulyHolds) {
  // Two sectors' worth, so the stop falls inside the image.
  const QByteArray image = randomBytes(0x18000, 3);
  writeFile("image.bin", image);
  serve();
  Rpc client(socket());
  const int64_t job = client.start(1, write(0, "image.bin"));
  client.programming(job);
  client.call(2, "cancel", {{"job", static_cast<qint64>(job)}});
  // The answer to the cancel request may come before the result; result() passes over it.
  const QJsonObject r = firstBoard(client.result(job));
  EXPECT_EQ(r.value("result"), "stopped");
  EXPECT_EQ(r.value("error_kind"), "stopped");
  // Asserted, because the sector checks below mean something only for a board that was stopped
  // partway.
  ASSERT_EQ(r.value("flash_state"), "partial");
  const QByteArray flash = board(0);
  const QJsonArray sectors = r.value("sectors").toArray();
  ASSERT_FALSE(sectors.isEmpty());
  for (const QJsonValue& v : sectors) {
    const QJsonObject s = v.toObject();
    // Inside the fixture "board" is also a method, but a name before :: is looked up only among
    // namespaces and types, so this finds the constant.
    const int64_t first = s.value("sector").toInteger() * board::SectorSize;
    // A sector may reach beyond the image at either end, so the comparison is cut to the part they
    // share; bytes outside it are not judged.
    const int64_t fromImage = std::max<int64_t>(first, Base);
    const int64_t end = std::min<int64_t>(first + board::SectorSize, Base + image.size());
    const QString state = s.value("state").toString();
    if (state == "written") {
      EXPECT_EQ(flash.mid(fromImage, end - fromImage), image.mid(fromImage - Base, end - fromImage));
    } else if (state == "written_up_to") {
      // The address is the first byte not written: everything before it must match the image, and
      // the byte at it must still be erased.
      const int64_t upTo = s.value("address").toString().toLongLong(nullptr, 16);
      EXPECT_EQ(flash.mid(fromImage, upTo - fromImage), image.mid(fromImage - Base, upTo - fromImage));
      EXPECT_EQ(flash.mid(upTo, end - upTo), QByteArray(end - upTo, '\xFF'));
    } else {
      // "as_before" can be checked against 0xFF because this test puts nothing on the board
      // beforehand; it starts out erased.
      EXPECT_TRUE(state == "erased" || state == "as_before") << state.toStdString();
      EXPECT_EQ(flash.mid(fromImage, end - fromImage), QByteArray(end - fromImage, '\xFF'));
    }
  }
}

TEST_F(ServeTest, AClientKilledMidJobStopsItsJobAndTheOthersFinish) {
  const QByteArray a = randomBytes(0x18000, 4);
  const QByteArray b = randomBytes(40000, 5);
  writeFile("a.bin", a);
  writeFile("b.bin", b);
  serve();
  Rpc other(socket());
  // Job B starts first so that its number is known. The command line does not hand its job number
  // to the test, so any other job in the list must be the one it started.
  const int64_t jobB = other.start(1, write(1, "b.bin"));

  // The command line as a client, with the production record.
  QProcess cli;
  cli.setProcessEnvironment(environment());
  cli.setWorkingDirectory(dir.path());
  cli.start(VORLIN_CLI_PROGRAM, {"--server", socket(), "--log", "run.log", "--delay", "4", "--board", "0", "write",
                                 "a.bin", "--flash-start", "0x10000"});
  ASSERT_TRUE(cli.waitForStarted());
  Rpc watcher(socket());
  // Zero stands for not found yet. The loop below asks up to 400 times, 25 ms apart, so a command
  // line that never gets its job started fails the test instead of hanging it.
  int64_t jobA = 0;
  for (int i = 0; i < 400 && jobA == 0; ++i) {
    watcher.call(i, "jobs");
    for (const QJsonValue& j : watcher.answer(i).value("result").toObject().value("jobs").toArray()) {
      if (j.toObject().value("job").toInteger() != jobB) jobA = j.toObject().value("job").toInteger();
    }
    QThread::msleep(25);
  }
  ASSERT_NE(jobA, 0);
  // Job B has to be under way when the kill comes, or its success would not show that it survived
  // the loss of another client.
  other.programming(jobB);
  ::kill(static_cast<pid_t>(cli.processId()), SIGKILL);
  // waitForFinished() is also true for a process ended by a signal, so this confirms the kill.
  ASSERT_TRUE(cli.waitForFinished(10000));

  EXPECT_TRUE(firstBoard(other.result(jobB)).value("ok").toBool());
  EXPECT_EQ(board(1).mid(Base, b.size()), b);
  QJsonObject killed;
  // Ids start at 1000 to stay clear of the 0 to 399 used by the first polling loop on the same
  // connection.
  for (int i = 1000; i < 1400 && killed.isEmpty(); ++i) {
    watcher.call(i, "jobs");
    for (const QJsonValue& j : watcher.answer(i).value("result").toObject().value("jobs").toArray()) {
      if (j.toObject().value("job").toInteger() == jobA && j.toObject().value("state") == "ended") {
        killed = j.toObject();
      }
    }
    QThread::msleep(25);
  }
  // The client is gone, so its result can no longer be delivered; the test reads it from the job
  // list, where the server keeps it.
  EXPECT_FALSE(killed.value("connected").toBool());
  const QJsonObject r = killed.value("result").toObject().value("boards").toArray().first().toObject();
  EXPECT_EQ(r.value("error_kind"), "stopped");
  // Stopped in its plan or its programming, as the kill fell.
  EXPECT_TRUE(r.value("flash_state") == "partial" || r.value("flash_state") == "untouched");
  // The record says it stopped, with what the flash holds.
  const QList<QByteArray> records = readFile("run.log").trimmed().split('\n');
  EXPECT_TRUE(QJsonDocument::fromJson(records.last()).object().value("result").toString().startsWith("stopped: "))
      << records.last().toStdString();
}

TEST_F(ServeTest, OtherUsersAreRefusedBeforeAnyRequestAndAnAllowedGroupsMemberIsServed) {
  // Only root can take on another user's identity, so elsewhere the test is skipped rather than
  // failed.
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody (setpriv)";
  const QString setpriv = QStandardPaths::findExecutable("setpriv");
  if (setpriv.isEmpty()) GTEST_SKIP() << "setpriv is not installed";
  // A folder nobody can reach, the socket opened to all: the credentials
  // are the fence under test, not the file's mode.
  QTemporaryDir open("/tmp/vorlin-serve-XXXXXX");
  // A temporary folder starts out open to its owner alone. Others need the execute bit to reach
  // the socket inside it.
  ASSERT_TRUE(QFile::setPermissions(open.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                     QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup |
                                                     QFile::ExeGroup));
  const QString at = open.filePath("sock");
  serve({"--allow-group", "daemon"}, at);
  // Connecting to a Unix socket needs write permission on its file. That file exists only once the
  // server listens, so this has to follow serve().
  ASSERT_TRUE(QFile::setPermissions(at, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::WriteGroup |
                                            QFile::ReadOther | QFile::WriteOther));
  // Both clients are the user nobody and differ in group, with root's extra groups cleared, so
  // membership decides. The stranger reads a line before asking, to show the refusal comes
  // unprompted. The member asks at once, since a served client would wait in vain for a first
  // line. Standard error is joined in so that a Python failure shows in the message.
  const auto asNobody = [&](const QString& group) {
    QProcess client;
    client.start(setpriv, {"--reuid=nobody", "--regid=" + group, "--clear-groups", "/usr/bin/python3", "-c",
                           "import socket,sys\n"
                           "s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])\n"
                           "f=s.makefile('rwb')\n"
                           "print(f.readline().decode(), end='') if sys.argv[2]=='listen' else None\n"
                           "f.write(b'{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"version\"}\\n'); f.flush()\n"
                           "print(f.readline().decode(), end='')\n",
                           at, group == "nogroup" ? "listen" : "ask"});
    EXPECT_TRUE(client.waitForFinished(30000));
    return QString::fromUtf8(client.readAllStandardOutput() + client.readAllStandardError());
  };
  const QString stranger = asNobody("nogroup");
  EXPECT_TRUE(stranger.contains("user nobody (65534) may not use this server")) << stranger.toStdString();
  // The stranger sends its version request even after the refusal, so the missing result shows
  // that the server did not answer it.
  EXPECT_FALSE(stranger.contains("\"result\"")) << stranger.toStdString();
  const QString member = asNobody("daemon");
  EXPECT_TRUE(member.contains("\"result\":{\"program\":\"vorlin-flash\"")) << member.toStdString();
}

TEST_F(ServeTest, BadInputGetsItsErrorAndHarmsNeitherTheServerNorTheBoards) {
  const QByteArray image = randomBytes(20000, 6);
  writeFile("image.bin", image);
  // Boards 0 and 1 start with random bytes because an erase of a blank board would leave no trace.
  // The comparison with before0 and before1 at the end relies on this.
  writeFile(statePath(0), randomBytes(clitest::FlashSize, 7));
  writeFile(statePath(1), randomBytes(clitest::FlashSize, 8));
  const QByteArray before0 = board(0), before1 = board(1);
  // Each limit is set low for one part below: the 5000-byte line, the client that does not read
  // its events, and the silent client.
  serve({"--max-line", "4096", "--max-queued-events", "8", "--idle-seconds", "2"});

  // The text stops where the params object belongs; each case adds that object and the last
  // closing brace.
  const QByteArray startWith = R"({"jsonrpc":"2.0","id":1,"method":"start","params":)";
  // The message is matched as a prefix, so wording after it may change. In the invalid UTF-8 case,
  // 0xC3 opens a two-byte character that 0x28 cannot complete. The last case sends 5000 bytes
  // against a limit of 4096.
  const struct {
    const char* what;
    QByteArray line;
    int code;
    const char* message;  // the start of it
  } cases[] = {
      {"not JSON", "hello\n", -32700, "the line is not JSON"},
      {"invalid UTF-8", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"v\xC3\x28\"}\n", -32700, "the line is not valid"},
      {"deep nesting", QByteArray(100, '[') + QByteArray(100, ']') + "\n", -32700, "the message nests deeper"},
      {"a batch", "[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"version\"}]\n", -32600, "batches are not taken"},
      {"no jsonrpc", "{\"id\":1,\"method\":\"version\"}\n", -32600, "jsonrpc: "},
      {"unknown key", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"version\",\"x\":1}\n", -32600, "x: a request has"},
      {"method of a wrong type", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":7}\n", -32600, "method: text is"},
      {"unknown method", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"erase_all\"}\n", -32601, "no method"},
      {"params a list", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"start\",\"params\":[1]}\n", -32602, "params:"},
      {"an unknown request key", startWith + R"({"op":"erase","colour":"red"}})" + "\n", -32602, "colour: "},
      {"a wrong type", startWith + R"({"op":"erase","boards":[0],"chip":"yes"}})" + "\n", -32602, "chip: "},
      {"a file that cannot be read", startWith + R"({"op":"write","boards":[0],"image":"/nonexistent/x.bin"}})" + "\n",
       -32000, ""},
      {"a library", startWith + R"({"op":"erase","sectors":"2","library":"/tmp/x.so"}})" + "\n", -32602, "library: "},
      {"an address past the flash", startWith + R"({"op":"read","output":"/tmp/o","end":"0x80000"}})" + "\n", -32602,
       "end: "},
      {"a cancel of no job", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"cancel\",\"params\":{\"job\":99}}\n", -32602,
       "job: there is no job 99"},
      {"a line past the limit", QByteArray(5000, 'x') + "\n", -32600, "the line is longer than 4096"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new connection for each case means the first line read must be the reply to that case.
    Rpc client(socket());
    client.sendRaw(c.line);
    // This reads the next line and does not use answer(), because an error for a line that could
    // not be parsed has no request id to match.
    const std::optional<QJsonObject> answer = client.next();
    ASSERT_TRUE(answer.has_value());
    const QJsonObject error = answer->value("error").toObject();
    EXPECT_EQ(error.value("code").toInt(), c.code) << QJsonDocument(*answer).toJson().toStdString();
    EXPECT_TRUE(error.value("message").toString().startsWith(c.message))
        << error.value("message").toString().toStdString();
    // The same connection goes on.
    client.call(2, "version");
    EXPECT_EQ(client.answer(2).value("result").toObject().value("program"), "vorlin-flash");
  }

  // A flood from one client, read only once it is all sent.
  {
    Rpc flood(socket());
    QByteArray lines;
    for (int i = 0; i < 2000; ++i)
      lines += "{\"jsonrpc\":\"2.0\",\"id\":" + QByteArray::number(i) + ",\"method\":\"version\"}\n";
    // Nothing is read until all 2000 requests are sent, so the server has to hold or delay answers
    // without dropping any. The limit of 8 queued events must not cost answers.
    flood.sendRaw(lines);
    for (int i = 0; i < 2000; ++i) {
      const std::optional<QJsonObject> a = flood.next();
      ASSERT_TRUE(a && a->contains("result")) << i;
    }
  }

  // A client that never reads its events: dropped past the limit, it is
  // told, the job ends and its result is kept.
  Rpc deaf(socket());
  writeFile("events.bin", randomBytes(0x20000, 13));
  // start() would read from this connection, so the request goes out with call() and its answer
  // stays unread. It uses board 2 because boards 0 and 1 must keep their contents.
  deaf.call(1, "start",
            {{"op", "write"},
             {"boards", QJsonArray{2}},
             {"image", path("events.bin")},
             {"flash_start", "0x10000"},
             {"delay", "2"}});
  Rpc watcher(socket());
  QJsonObject ended;
  // A second connection follows the job so that the first stays unread. Asking every 20 ms also
  // keeps the watcher well inside the two idle seconds. The starts above were all refused, so the
  // first job listed is this one.
  for (int i = 0; i < 2000 && ended.isEmpty(); ++i) {
    watcher.call(i, "jobs");
    const QJsonArray jobs = watcher.answer(i).value("result").toObject().value("jobs").toArray();
    if (!jobs.isEmpty() && jobs.first().toObject().value("state") == "ended") ended = jobs.first().toObject();
    QThread::msleep(20);
  }
  EXPECT_TRUE(ended.value("result").toObject().value("boards").toArray().first().toObject().value("ok").toBool());
  EXPECT_GT(ended.value("events_dropped").toInteger(), 0);
  int events = 0;
  bool told = false;
  bool result = false;
  // Now the backlog is read until two seconds pass without a line or the connection ends. Some
  // events, the notice of the dropped ones and the result must all be there: the limit applies to
  // events alone.
  while (const std::optional<QJsonObject> line = deaf.next(2000)) {
    events += line->value("method") == "event";
    told = told || line->value("method") == "events_dropped";
    result = result || line->value("method") == "result";
  }
  EXPECT_GT(events, 0);
  EXPECT_TRUE(told);
  EXPECT_TRUE(result);
  EXPECT_EQ(board(2).mid(Base, 0x20000), readFile("events.bin"));

  // A client that says nothing is told so and let go.
  Rpc silent(socket());
  const std::optional<QJsonObject> bye = silent.next(10000);
  ASSERT_TRUE(bye.has_value());
  EXPECT_TRUE(bye->value("error").toObject().value("message").toString().startsWith("nothing asked for 2 s"));
  // After the notice no further line may come on this connection.
  EXPECT_FALSE(silent.next(5000).has_value());

  Rpc after(socket());
  after.call(1, "version");
  EXPECT_TRUE(after.answer(1).contains("result"));
  // None of the refused requests, the flood or the other clients may have changed a byte on these
  // two boards.
  EXPECT_EQ(board(0), before0);
  EXPECT_EQ(board(1), before1);
}

TEST_F(ServeTest, SigtermStopsEveryJobAtItsSafePointAnswersItsClientAndExitsZero) {
  const QByteArray a = randomBytes(0x18000, 9);
  writeFile("a.bin", a);
  serve();
  Rpc first(socket()), second(socket());
  const int64_t jobA = first.start(1, write(0, "a.bin"));
  const int64_t jobB = second.start(1, write(1, "a.bin"));
  // Both jobs must be programming when the signal arrives; that is why each must end as "partial"
  // and not "untouched".
  first.programming(jobA);
  second.programming(jobB);
  ::kill(static_cast<pid_t>(server_.processId()), SIGTERM);
  // A second signal skips no safe point.
  ::kill(static_cast<pid_t>(server_.processId()), SIGINT);
  // Pointers are used because a connection cannot be copied. The results are read after the
  // signals, so the server has to deliver them before it closes.
  for (const auto& [client, job] : {std::pair<Rpc*, int64_t>{&first, jobA}, std::pair<Rpc*, int64_t>{&second, jobB}}) {
    const QJsonObject r = firstBoard(client->result(job));
    EXPECT_EQ(r.value("error_kind"), "stopped");
    EXPECT_EQ(r.value("flash_state"), "partial");
  }
  ASSERT_TRUE(server_.waitForFinished(30000));
  EXPECT_EQ(server_.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(server_.exitCode(), 0) << server_.readAllStandardError().toStdString();
  // An orderly exit removes the socket file, unlike the SIGKILL in the next test, which leaves it
  // behind.
  EXPECT_FALSE(QFileInfo::exists(socket()));
}

TEST_F(ServeTest, ASecondServerOnTheSocketRefusesAndAStaleSocketIsReplaced) {
  serve();
  // The first server is still listening, so the second has to give up with status 4 and name the
  // reason.
  const Result second = run({"serve", "--socket", socket()});
  EXPECT_EQ(second.exitCode, 4);
  EXPECT_TRUE(second.err.contains("a server is listening on")) << second.err.toStdString();
  // SIGKILL gives the server no chance to tidy up, which is how the stale socket comes about.
  server_.kill();
  ASSERT_TRUE(server_.waitForFinished(10000));
  ASSERT_TRUE(QFileInfo::exists(socket()));  // left behind by the killed server
  // Nobody listens on the old file, so a probe connects only after the new server has replaced it.
  // The process object can be started again because the first run was waited for.
  serve();
  Rpc client(socket());
  client.call(1, "version");
  EXPECT_TRUE(client.answer(1).contains("result"));
}

TEST_F(ServeTest, WithoutARuntimeFolderTheDefaultSocketIsRefused) {
  // No --socket is given either, so the server has no place to listen and must stop with status 2
  // rather than choose a folder by itself.
  QProcessEnvironment env = environment();
  env.remove("XDG_RUNTIME_DIR");
  const Result r = run({"serve"}, env);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(r.err.contains("XDG_RUNTIME_DIR is not set")) << r.err.toStdString();
}

TEST_F(ServeTest, SocketActivationServesTheSocketItIsHanded) {
  const QString activate = QStandardPaths::findExecutable("systemd-socket-activate");
  if (activate.isEmpty()) GTEST_SKIP() << "systemd-socket-activate is not installed";
  server_.setProcessEnvironment(environment());
  // It hands the server none of its own environment but what -E names.
  QStringList args{"-l", socket()};
  // Without these the server would not see ZENDRA_SIM_BOARDS and the count of three below would
  // not hold. Each variable is passed as -E NAME=VALUE.
  for (const QString& name : environment().keys()) {
    if (name.startsWith("ZENDRA_") || name.startsWith("VORLIN_") || name.startsWith("XDG_")) {
      args << "-E" << name + "=" + environment().value(name);
    }
  }
  // serve gets no --socket here: the listening socket is already open and is inherited as a
  // descriptor.
  server_.start(activate, args + QStringList{VORLIN_CLI_PROGRAM, "serve"});
  ASSERT_TRUE(server_.waitForStarted());
  // systemd-socket-activate starts the program at the first connection, so the probe is also what
  // launches the server.
  waitForSocket(socket());
  Rpc client(socket());
  client.call(1, "boards");
  const QJsonArray boards = client.answer(1).value("result").toObject().value("boards").toArray();
  EXPECT_EQ(boards.size(), 3);
}

TEST_F(ServeTest, TheCommandLineThroughTheServerSaysWhatItSaysAlone) {
  const QByteArray image = randomBytes(20000, 10);
  writeFile("image.bin", image);
  writeFile("other.bin", randomBytes(20000, 11));
  serve();
  const QStringList server = {"--server", socket()};
  // Board 1 alone, board 2 through the server: the same object but for the
  // board's own keys, the file named whole and the times.
  const Result alone = run({"--json", "--board", "1", "write", "image.bin", "--flash-start", "0x10000"});
  const Result served =
      run(server + QStringList{"--json", "--board", "2", "write", "image.bin", "--flash-start", "0x10000"});
  EXPECT_EQ(alone.exitCode, 0);
  EXPECT_EQ(served.exitCode, 0) << served.err.toStdString();
  QJsonObject a = alone.json(), s = served.json();
  // These keys are taken out of both objects before the comparison. A new key that differs by
  // board or by run has to join the list, or the equality below breaks.
  for (const char* key : {"board", "device_id", "name", "seconds", "phase_seconds", "file", "sha256"}) {
    a.remove(key);
    s.remove(key);
  }
  EXPECT_EQ(a, s) << served.out.toStdString();
  EXPECT_EQ(board(2).mid(Base, image.size()), image);

  // A failure has the same status and words.
  const QStringList verify = {"--board", "2", "verify", "other.bin", "--flash-start", "0x10000"};
  const Result differs = run(verify);
  const Result differsServed = run(server + verify);
  EXPECT_EQ(differs.exitCode, 1);
  EXPECT_EQ(differsServed.exitCode, 1);
  EXPECT_EQ(differsServed.out, differs.out);
  // The served command names the file by its full path, so that path is shortened before the two
  // error texts are compared.
  EXPECT_EQ(QString(differsServed.err).replace(path("other.bin"), "other.bin"), QString(differs.err));

  // Several boards: the same table.
  const QStringList many = {"--board", "1-2", "verify", "image.bin", "--flash-start", "0x10000"};
  const Result table = run(many);
  const Result tableServed = run(server + many);
  EXPECT_EQ(tableServed.exitCode, table.exitCode);
  // A number with one decimal at the end of a line is a run time and differs between runs, so both
  // tables get the same placeholder before they are compared.
  const auto withoutSeconds = [](QByteArray out) {
    return QString(out).replace(QRegularExpression(R"(\d+\.\d\n)"), "S\n");
  };
  EXPECT_EQ(withoutSeconds(tableServed.out), withoutSeconds(table.out));

  // A board another client's job holds: 75, as for another process.
  writeFile("big.bin", randomBytes(0x18000, 12));
  Rpc holder(socket());
  const int64_t job = holder.start(1, write(0, "big.bin"));
  // The board has to be held while the command runs; the paced write leaves time for that.
  holder.programming(job);
  const Result busy = run(server + QStringList{"--board", "0", "write", "image.bin"});
  // 75 is EX_TEMPFAIL in sysexits.h, so a script can tell a busy board, worth trying again, from a
  // failed write.
  EXPECT_EQ(busy.exitCode, 75);
  EXPECT_TRUE(QString(busy.err).contains(QString("board 0 is in use by job %1").arg(job))) << busy.err.toStdString();
  // Waiting for the job to end means the two lists compared below are taken with no job running.
  holder.result(job);

  const Result list = run(server + QStringList{"list"});
  EXPECT_EQ(list.out, run({"list"}).out);
}

}  // namespace
