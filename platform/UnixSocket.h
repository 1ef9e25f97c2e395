#pragma once

#include <sys/types.h>

#include <QString>
#include <optional>

#include "platform/UserError.h"

// Local sockets for the server and its clients: a Unix stream socket at a
// path (never a network port), who is at the other end (the kernel's word,
// not the client's), and a socket handed over by a service manager
// (LISTEN_FDS) without linking its library.
namespace platform {

// $XDG_RUNTIME_DIR/vorlin-flash/socket; nothing when XDG_RUNTIME_DIR is unset
// or empty.
std::optional<QString> defaultSocketPath();

// Listens at path. makeFolder: the folder is made 0700 when missing (and
// must be this user's). The socket is made 0600. A socket file that nobody
// answers on (a server that died) is replaced; one a live server answers on
// refuses, as does a path that is not a socket. Throws UserError.
struct ListeningSocket {
  int fd = -1;
  // The socket file as made, to remove only our own.
  dev_t device = 0;
  ino_t inode = 0;
};
// group: the socket is that group's too (0660), for the users a server
// admits by group.
ListeningSocket listenUnix(const QString& path, bool makeFolder, std::optional<gid_t> group = std::nullopt);

// Removes the socket file at path when it is still the one listenUnix made
// (a later server may have replaced it).
void removeListeningSocket(const QString& path, const ListeningSocket& socket);

// The listening socket a service manager passed (LISTEN_PID is this
// process, LISTEN_FDS at least 1: descriptor 3), checked to be a listening
// Unix stream socket; the variables are cleared so no child takes it.
// Nothing when none was passed; UserError when the one passed is no such
// socket.
std::optional<int> activatedSocket();

// Connects to a server's socket; UserError naming the path when nobody
// listens there.
int connectUnix(const QString& path);

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
// The credentials the kernel recorded for the peer when it connected.
PeerCredentials peerCredentials(int fd);

// The group's ID; nothing when no such group exists.
std::optional<gid_t> groupId(const QString& name);
// Whether the peer is in the group: the connection's group, the groups its
// process runs with, or the groups its user has (primary or supplementary).
bool peerInGroup(const PeerCredentials& peer, gid_t group);
// The user's login name, or the number when it has none.
QString userName(uid_t uid);

}  // namespace platform
