/*
 * Opens and removes the server's Unix stream socket, connects clients to it, and works out who a
 * connected peer is. Listening follows a fixed order: check the folder, probe any socket file
 * already at the path, remove a stale one, then bind, listen and open the file to a group. The
 * device and inode recorded last let the later removal recognise its own file. Peer credentials
 * feed the group check, which widens them from /proc and the user database. Descriptors returned
 * here are the caller's to close.
 */
#include "platform/UnixSocket.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace platform {
namespace {

QString reason(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

sockaddr_un addressOf(const QString& path) {
  const QByteArray bytes = QFile::encodeName(path);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The encoded bytes are counted, not the characters, and >= keeps room for the terminator: with
  // the 108-byte sun_path of Linux, 107 bytes fit and 108 throw.
  if (bytes.isEmpty() || static_cast<size_t>(bytes.size()) >= sizeof(address.sun_path)) {
    throw UserError(
        QString("socket path %1 is empty or longer than %2 bytes").arg(path).arg(sizeof(address.sun_path) - 1));
  }
  // The struct was zeroed, so the path ends in a NUL and sun_path also serves as a C string for
  // lstat, unlink and chmod.
  std::memcpy(address.sun_path, bytes.constData(), static_cast<size_t>(bytes.size()));
  return address;
}

int newSocket() {
  // Close-on-exec is set in the same call, so a program started by another thread cannot inherit
  // the descriptor in between.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw UserError("cannot make a socket", reason(errno));
  return fd;
}

// Whether a server answers at the address (the socket file is in use).
bool answers(const sockaddr_un& address) {
  const int fd = newSocket();
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

void makePrivateFolder(const QString& folder) {
  const QByteArray name = QFile::encodeName(folder);
  // mkdir makes the last component only, so a missing parent fails here. EEXIST passes because the
  // checks below judge what is there.
  if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST) {
    throw UserError("cannot make the folder " + folder, reason(errno));
  }
  struct stat s {};
  // lstat does not follow a symbolic link, so a link at this name is refused even when it points
  // to a folder.
  if (::lstat(name.constData(), &s) != 0) throw UserError("cannot use the folder " + folder, reason(errno));
  if (!S_ISDIR(s.st_mode) || s.st_uid != ::getuid()) {
    throw UserError("the folder " + folder + " is not a folder of this user's");
  }
  // Only this user may reach the socket, whatever the folder was made with.
  if ((s.st_mode & 0777) != 0700 && ::chmod(name.constData(), 0700) != 0) {
    throw UserError("cannot make the folder " + folder + " private", reason(errno));
  }
}

}  // namespace

std::optional<QString> defaultSocketPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return std::nullopt;
  return QFile::decodeName(runtime) + "/vorlin-flash/socket";
}

ListeningSocket listenUnix(const QString& path, bool makeFolder, std::optional<gid_t> group) {
  if (makeFolder) makePrivateFolder(QFileInfo(path).path());
  const sockaddr_un address = addressOf(path);
  struct stat s {};
  if (::lstat(address.sun_path, &s) == 0) {
    if (!S_ISSOCK(s.st_mode)) throw UserError(path + " exists and is not a socket: not replacing it");
    if (answers(address)) throw UserError("a server is listening on " + path + " already");
    // Left by a server that is gone.
    if (::unlink(address.sun_path) != 0 && errno != ENOENT) {
      throw UserError("cannot remove the stale socket " + path, reason(errno));
    }
  }
  const int fd = newSocket();
  // The socket file is born 0600: no moment in which others may connect.
  const mode_t old = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  // Kept now, since the close below may overwrite errno.
  const int bindError = errno;
  ::umask(old);
  if (bound != 0) {
    ::close(fd);
    // bind does not replace an existing file, so this one appeared after the check above.
    if (bindError == EADDRINUSE) throw UserError("a server is listening on " + path + " already");
    throw UserError("cannot listen on " + path, reason(bindError));
  }
  if (::listen(fd, 64) != 0) {
    const int error = errno;
    ::close(fd);
    throw UserError("cannot listen on " + path, reason(error));
  }
  // chown comes first: the other way round, the file's initial group would have access for a
  // moment. An owner of -1 leaves the owner unchanged.
  if (group &&
      (::chown(address.sun_path, static_cast<uid_t>(-1), *group) != 0 || ::chmod(address.sun_path, 0660) != 0)) {
    const int error = errno;
    ::close(fd);
    ::unlink(address.sun_path);
    throw UserError("cannot open " + path + " to its group", reason(error));
  }
  ListeningSocket made{.fd = fd};
  // Looked up by path, because fstat on the descriptor would describe the socket and not its file.
  if (::lstat(address.sun_path, &s) == 0) {
    made.device = s.st_dev;
    made.inode = s.st_ino;
  }
  return made;
}

void removeListeningSocket(const QString& path, const ListeningSocket& socket) {
  const QByteArray name = QFile::encodeName(path);
  struct stat onDisk {};
  if (::lstat(name.constData(), &onDisk) != 0) return;
  // Inode numbers are unique only within one file system, so the device must match too.
  if (onDisk.st_dev != socket.device || onDisk.st_ino != socket.inode) return;
  ::unlink(name.constData());
}

std::optional<int> activatedSocket() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  if (pid == nullptr || fds == nullptr) return std::nullopt;
  // Both values are parsed before the variables are unset, because unsetenv may invalidate the
  // pointers getenv returned.
  const bool forUs = std::strtoll(pid, nullptr, 10) == static_cast<long long>(::getpid());
  const long long count = std::strtoll(fds, nullptr, 10);
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  if (!forUs || count < 1) return std::nullopt;
  // Passed descriptors start after the three standard ones. With LISTEN_FDS at 2, descriptor 4 is
  // not looked at here.
  constexpr int First = 3;
  int type = 0;
  int listening = 0;
  sockaddr_un address{};
  socklen_t typeLength = sizeof(type);
  socklen_t listeningLength = sizeof(listening);
  socklen_t addressLength = sizeof(address);
  if (::getsockopt(First, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 ||
      ::getsockopt(First, SOL_SOCKET, SO_ACCEPTCONN, &listening, &listeningLength) != 0 ||
      ::getsockname(First, reinterpret_cast<sockaddr*>(&address), &addressLength) != 0 ||
      address.sun_family != AF_UNIX || type != SOCK_STREAM || listening == 0) {
    throw UserError("the socket passed in LISTEN_FDS is not a listening Unix stream socket");
  }
  ::fcntl(First, F_SETFD, FD_CLOEXEC);
  return First;
}

int connectUnix(const QString& path) {
  const sockaddr_un address = addressOf(path);
  const int fd = newSocket();
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    const int error = errno;
    ::close(fd);
    throw UserError("no server answers on " + path + " (start one with vorlin-flash serve)", reason(error));
  }
  return fd;
}

PeerCredentials peerCredentials(int fd) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    throw UserError("cannot learn who connected", reason(errno));
  }
  return {credentials.pid, credentials.uid, credentials.gid};
}

std::optional<gid_t> groupId(const QString& name) {
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  const QByteArray text = name.toLocal8Bit();
  // The strings in entry live in buffer, but gr_gid is a plain number and can be returned. A
  // failed lookup gives nothing, like an unknown name.
  if (::getgrnam_r(text.constData(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return found->gr_gid;
}

namespace {

// The supplementary groups the process runs with, from /proc.
std::vector<gid_t> processGroups(pid_t pid) {
  QFile status(QString("/proc/%1/status").arg(pid));
  std::vector<gid_t> groups;
  // A peer that has exited has no status file; the list stays empty and peerInGroup goes on to the
  // user database.
  if (!status.open(QIODevice::ReadOnly)) return groups;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (!line.startsWith("Groups:")) continue;
    // "Groups:\t4 24 27 " becomes "4 24 27" and gives three IDs. With no groups, split yields one
    // empty word, which fails toUInt and is skipped.
    for (const QByteArray& word : line.mid(7).simplified().split(' ')) {
      bool ok = false;
      const uint g = word.toUInt(&ok);
      if (ok) groups.push_back(static_cast<gid_t>(g));
    }
  }
  return groups;
}

}  // namespace

bool peerInGroup(const PeerCredentials& peer, gid_t group) {
  if (peer.gid == group) return true;
  // The credentials carry a single group, so the wider lists are needed. They can differ: a group
  // granted after login is in the database but not in a process already running.
  for (const gid_t g : processGroups(peer.pid)) {
    if (g == group) return true;
  }
  const uid_t uid = peer.uid;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
  if (found->pw_gid == group) return true;
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // When the array is too small, the call fails and sets count to the size needed: a user in 100
  // groups gets 100 slots for the second try.
  if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) return false;
  }
  // Cuts off the unused slots, which still hold zero and would otherwise make each user a match
  // for group 0.
  groups.resize(static_cast<size_t>(count));
  for (const gid_t g : groups) {
    if (g == group) return true;
  }
  return false;
}

QString userName(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return QString::number(uid);
  }
  return QString::fromLocal8Bit(found->pw_name);
}

}  // namespace platform
