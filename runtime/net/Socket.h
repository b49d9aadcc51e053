// Socket calls of the runtime: connecting with a time-out, listening on TCP,
// UDP and Unix-domain sockets, time-outs on a connection, and naming the
// peer of an accepted connection. Each answers a descriptor, or -errno.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include "runtime/base/String.h"

namespace Socket {
// kind is SOCK_STREAM or SOCK_DGRAM. localAddress, when given, is the
// address the connection leaves from (a daemon bound to its own address).
int connectInet(const char *host, int port, int kind, int timeoutMs,
                const char *localAddress = nullptr);
int connectUnix(const char *path, int kind, int timeoutMs);
// The same on a Unix-domain socket of the caller's: 0, or -errno (the
// descriptor stays the caller's either way).
int connectUnixSocket(int fd, const char *path, int kind, int timeoutMs);

// address null or empty: every address. port 0: a port the system picks.
int listenInet(const char *address, int port, int kind, int backlog = 128);
// Replaces a stale socket file at path (never another kind of file); the
// file is made with mode (never wider, whatever the umask), and gets the
// owner when uid/gid are not -1.
int listenUnix(const char *path, int kind, mode_t mode, uid_t uid = static_cast<uid_t>(-1),
               gid_t gid = static_cast<gid_t>(-1), int backlog = 128);

// The port a bound socket listens on, -1 on error.
int localPort(int fd);

// Receive and send time-outs in milliseconds (0 leaves one unchanged).
int setTimeouts(int fd, int receiveMs, int sendMs);
// No delay for small writes on a TCP connection.
void setNoDelay(int fd);

// The name of the host at the other end of a TCP or UDP connection, its
// numeric address when it has no name; empty for a Unix-domain socket.
string peerHostName(int fd);
// The host name of a socket address (numeric when it has none); empty for
// an address that is not an Internet one. Answers are remembered a while.
string hostNameOf(const struct sockaddr *addr, socklen_t len);
// The name of this host.
string localHostName();
// The service's port from the services database, -1 when unknown.
int servicePort(const char *service, const char *protocol);
}  // namespace Socket
