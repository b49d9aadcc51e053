/*
 * Opens, connects and binds internet and Unix-domain sockets, and answers small questions about
 * addresses, ports and names. The functions that make or connect a socket report failure as a
 * negative errno value, so a caller tests for a result below 0 and needs no errno of its own. A
 * descriptor made here is closed on the failure paths and belongs to the caller once returned. New
 * sockets are close-on-exec, so programs started by the process do not inherit them.
 */
#include "runtime/net/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/net/HostNameCache.h"

namespace {
// Reads errno before close can change it, and uses EIO when errno is 0, because -0 would look like
// success to the caller.
int fail(int fd) {
    int err = errno ? errno : EIO;
    if (fd >= 0) close(fd);
    return -err;
}

bool fillUnixAddress(const char *path, sockaddr_un &addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The >= keeps a byte for the terminating zero: where sun_path has 108 bytes, as on Linux, the
    // longest path accepted is 107 characters.
    if (!path || std::strlen(path) >= sizeof addr.sun_path) return false;
    std::strcpy(addr.sun_path, path);
    return true;
}

// Connects fd to addr, waiting at most timeoutMs; the socket is blocking
// again afterwards.
int connectWithin(int fd, const sockaddr *addr, socklen_t len, int timeoutMs) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -errno;
    int rc = connect(fd, addr, len);
    if (rc < 0 && errno != EINPROGRESS) return -errno;
    if (rc < 0) {
        pollfd p{fd, POLLOUT, 0};
        for (;;) {
            // A timeoutMs of 0 or less becomes -1, which makes poll wait without a limit.
            rc = poll(&p, 1, timeoutMs > 0 ? timeoutMs : -1);
            if (rc < 0 && errno == EINTR) continue;
            break;
        }
        if (rc == 0) return -ETIMEDOUT;
        if (rc < 0) return -errno;
        // The socket also turns writable when the connect failed, so poll alone proves nothing;
        // SO_ERROR holds the actual result.
        int err = 0;
        socklen_t errLen = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) < 0) return -errno;
        if (err) return -err;
    }
    if (fcntl(fd, F_SETFL, flags) < 0) return -errno;
    return 0;
}

// A Unix listener whose backlog is full refuses a non-blocking connect at
// once (EAGAIN), where a TCP one lets it wait: the blocking connect waits
// for room instead, bounded by the send timeout, which is put back after.
int connectUnixStreamWithin(int fd, const sockaddr_un &addr, int timeoutMs) {
    // The old timeout is read first because the limit set here would otherwise go on bounding
    // every later send on the connection.
    timeval saved{};
    socklen_t savedLength = sizeof saved;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &saved, &savedLength) < 0) return -errno;
    // Split into whole seconds and the rest in microseconds: 2500 ms gives 2 s and 500000 us.
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    if (timeoutMs > 0 && setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) < 0)
        return -errno;
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    } while (rc < 0 && errno == EINTR);
    // An expired send timeout shows as EAGAIN; it is reported as ETIMEDOUT so that both connect
    // helpers name a time-out alike. The value is kept because the next setsockopt may overwrite
    // errno.
    const int error = rc == 0 ? 0 : errno == EAGAIN ? ETIMEDOUT : errno;
    // A failure to restore the timeout is reported only when the connect worked; otherwise the
    // connect error is the more useful one.
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &saved, sizeof saved) < 0 && error == 0)
        return -errno;
    return -error;
}
}  // namespace

namespace Socket {

int connectInet(const char *host, int port, int kind, int timeoutMs, const char *localAddress) {
    // Port 0 is refused here, unlike in listenInet, because it names no destination.
    if (!host || !*host || port <= 0 || port > 65535) return -EINVAL;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = kind;
    addrinfo *list = nullptr;
    string portText(port);
    if (getaddrinfo(host, portText.c_str(), &hints, &list) != 0 || !list) return -EHOSTUNREACH;
    int result = -EHOSTUNREACH;
    // Tries each resolved address in turn and returns the first that connects. The time-out
    // applies to each address, so a host with three silent addresses and a limit of 1000 ms can
    // take about 3000 ms. When all fail, the error of the last one tried is returned.
    for (addrinfo *ai = list; ai; ai = ai->ai_next) {
        int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            result = -errno;
            continue;
        }
        if (localAddress && *localAddress) {
            addrinfo lhints{};
            // The local address must be of the same family as the candidate, since a socket cannot
            // bind to another family's address.
            lhints.ai_family = ai->ai_family;
            lhints.ai_socktype = kind;
            lhints.ai_flags = AI_NUMERICHOST;
            addrinfo *local = nullptr;
            if (getaddrinfo(localAddress, nullptr, &lhints, &local) == 0 && local) {
                int brc = bind(fd, local->ai_addr, local->ai_addrlen);
                freeaddrinfo(local);
                if (brc < 0) {
                    result = fail(fd);
                    continue;
                }
            }
        }
        int rc = connectWithin(fd, ai->ai_addr, ai->ai_addrlen, timeoutMs);
        if (rc == 0) {
            freeaddrinfo(list);
            if (kind == SOCK_STREAM) setNoDelay(fd);
            return fd;
        }
        close(fd);
        result = rc;
    }
    freeaddrinfo(list);
    return result;
}

// Works on a descriptor the caller made and still owns: it is not closed here on failure, which is
// why connectUnix closes it itself.
int connectUnixSocket(int fd, const char *path, int kind, int timeoutMs) {
    sockaddr_un addr;
    if (!fillUnixAddress(path, addr)) return -ENAMETOOLONG;
    return kind == SOCK_STREAM
               ? connectUnixStreamWithin(fd, addr, timeoutMs)
               : connectWithin(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr, timeoutMs);
}

int connectUnix(const char *path, int kind, int timeoutMs) {
    sockaddr_un addr;
    if (!fillUnixAddress(path, addr)) return -ENAMETOOLONG;
    int fd = socket(AF_UNIX, kind | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    int rc = connectUnixSocket(fd, path, kind, timeoutMs);
    if (rc < 0) {
        close(fd);
        return rc;
    }
    return fd;
}

// Port 0 lets the kernel choose a free port, which localPort can then tell. Without an address,
// the null node together with AI_PASSIVE gives the wildcard address, so the socket listens on
// every IPv4 interface.
int listenInet(const char *address, int port, int kind, int backlog) {
    if (port < 0 || port > 65535) return -EINVAL;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = kind;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *list = nullptr;
    string portText(port);
    const char *node = address && *address ? address : nullptr;
    if (getaddrinfo(node, portText.c_str(), &hints, &list) != 0 || !list) return -EADDRNOTAVAIL;
    int fd = socket(list->ai_family, list->ai_socktype | SOCK_CLOEXEC, list->ai_protocol);
    if (fd < 0) {
        freeaddrinfo(list);
        return -errno;
    }
    int on = 1;
    // Lets a restarted server bind its port while old connections still linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int rc = bind(fd, list->ai_addr, list->ai_addrlen);
    freeaddrinfo(list);
    if (rc < 0) return fail(fd);
    // A datagram socket receives as soon as it is bound and does not support listen.
    if (kind == SOCK_STREAM && ::listen(fd, backlog) < 0) return fail(fd);
    return fd;
}

int listenUnix(const char *path, int kind, mode_t mode, uid_t uid, gid_t gid, int backlog) {
    sockaddr_un addr;
    if (!fillUnixAddress(path, addr)) return -ENAMETOOLONG;
    struct stat st;
    // A socket file left by an earlier run would make bind fail with EADDRINUSE, so it is removed.
    // Anything else is kept and refused; lstat does not follow links, so a symbolic link counts as
    // something else even when it points to a socket.
    if (lstat(path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return -EEXIST;
        unlink(path);
    }
    int fd = socket(AF_UNIX, kind | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    // bind makes the file with the mode of the socket less the umask, so
    // the file is never open wider than asked; a umask that took bits asked
    // for is made good afterwards, widening only, by a call that follows no
    // link.
    mode &= 0777;
    if (fchmod(fd, mode) < 0) return fail(fd);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) return fail(fd);
    // For failures after bind, when the file exists and must go too. fail runs first, so that
    // unlink cannot disturb the errno it reads.
    auto failBound = [&] {
        int rc = fail(fd);
        unlink(path);
        return rc;
    };
    struct stat made;
    if (fstatat(AT_FDCWD, path, &made, AT_SYMLINK_NOFOLLOW) < 0) return failBound();
    if (!S_ISSOCK(made.st_mode)) {
        errno = EEXIST;  // not the file bind made: left alone
        return fail(fd);
    }
    // An id of -1 leaves that owner or group as it is; with both at -1 the call is skipped.
    if ((uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) &&
        fchownat(AT_FDCWD, path, uid, gid, AT_SYMLINK_NOFOLLOW) < 0)
        return failBound();
    // For example, mode 0666 under umask 022 leaves the file at 0644, and this call brings it to
    // 0666.
    if ((made.st_mode & 0777) != mode && fchmodat(AT_FDCWD, path, mode, AT_SYMLINK_NOFOLLOW) < 0)
        return failBound();
    // Listening comes last: stream clients are refused until then, so none connects before the
    // owner and mode are set.
    if (kind == SOCK_STREAM && ::listen(fd, backlog) < 0) return failBound();
    return fd;
}

int localPort(int fd) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) < 0) return -1;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    return -1;
}

// A value of 0 or less leaves that direction's timeout unchanged; it does not clear it.
int setTimeouts(int fd, int receiveMs, int sendMs) {
    auto set = [fd](int option, int ms) {
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
    };
    if (receiveMs > 0 && set(SO_RCVTIMEO, receiveMs) < 0) return -errno;
    if (sendMs > 0 && set(SO_SNDTIMEO, sendMs) < 0) return -errno;
    return 0;
}

void setNoDelay(int fd) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

string peerHostName(int fd) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len) < 0) return string();
    return hostNameOf(reinterpret_cast<sockaddr *>(&ss), len);
}

string hostNameOf(const sockaddr *addr, socklen_t len) {
    return HostNameCache::nameOf(addr, len);
}

string localHostName() {
    char name[256];
    if (gethostname(name, sizeof name) < 0) return string("localhost");
    // gethostname need not terminate a name it had to cut, so the last byte is set here.
    name[sizeof name - 1] = '\0';
    return string(name);
}

int servicePort(const char *service, const char *protocol) {
    if (!service || !*service) return -1;
    servent result;
    servent *found = nullptr;
    char buf[1024];
    if (getservbyname_r(service, protocol, &result, buf, sizeof buf, &found) != 0 || !found)
        return -1;
    // The services database gives the port in network byte order.
    return ntohs(static_cast<uint16_t>(found->s_port));
}

}  // namespace Socket
