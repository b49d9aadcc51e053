/*
 * Opens listening sockets and makes the transport for each connection or datagram that arrives on
 * them. The base class keeps the descriptor and state in atomics, so another thread can cancel a
 * listener while its own thread is blocked. The derived classes open a socket, hand it over
 * through adopt, and choose transports that apply the guards or the peer rule.
 */
#include "runtime/net/ListenInfo.h"

#include <unistd.h>

#include <cerrno>

#include "runtime/net/DatagramGuard.h"
#include "runtime/net/Socket.h"
#include "runtime/net/TransportGuard.h"

ListenInfo::ListenInfo(int kind) : kind_(kind) {}

ListenInfo::~ListenInfo() { close(); }

void ListenInfo::close() {
    // The exchange gives the descriptor to one caller only, so it cannot be closed twice.
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

const string &ListenInfo::identity() { return identity_; }

std::unique_ptr<Transport> ListenInfo::transportFor(int fd) {
    return std::make_unique<SocketTransport>(fd);
}

std::unique_ptr<DatagramTransport> ListenInfo::datagramTransport() {
    return std::make_unique<DatagramTransport>(fd(), false);
}

bool ListenInfo::cancel() {
    // Once cancelled, both swaps fail, so a repeated call returns false and does not shut the
    // socket down again.
    if (!compare_and_swap(kListening, kCancelled) && !compare_and_swap(kNotStarted, kCancelled))
        return false;
    // A thread blocked in accept or recvfrom returns once the socket is
    // shut down; the descriptor itself is closed by its owner.
    int fd = fd_.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    return true;
}

InetListenInfo::InetListenInfo(int port, const char *service, int kind)
    : ListenInfo(kind), port_(port), service_(service) {}

const string &InetListenInfo::identity() {
    // Built on the first call and then kept, so a call before open fixes the port number as it
    // stood at that time.
    if (identity_.empty()) identity_ = string("port ") + string(port_);
    return identity_;
}

std::unique_ptr<Transport> InetListenInfo::transportFor(int fd) {
    std::shared_ptr<TransportGuard> g = Connection::guard();
    if (g && !isDatagram()) return g->accepted(fd);
    return ListenInfo::transportFor(fd);
}

std::unique_ptr<DatagramTransport> InetListenInfo::datagramTransport() {
    std::unique_ptr<DatagramTransport> t = ListenInfo::datagramTransport();
    // The guard is fetched for each transport, so a newly set guard applies from the next one
    // made.
    t->setGuard(Connection::datagramGuard());
    return t;
}

int InetListenInfo::open() {
    close();
    int port = port_;
    if (port == 0 && !service_.empty()) {
        int known = Socket::servicePort(service_.c_str(), isDatagram() ? "udp" : "tcp");
        if (known > 0) port = known;
    }
    int fd = Socket::listenInet(address.c_str(), port, kind());
    if (fd < 0) return fd;
    adopt(fd);
    // Stores the port really bound. If 0 was asked for and the system gave 40001, a later open
    // asks for 40001 again and no longer looks at the service.
    port_ = Socket::localPort(fd);
    return 0;
}

UnixListenInfo::UnixListenInfo(const char *path, int kind) : ListenInfo(kind), path_(path) {}

UnixListenInfo::~UnixListenInfo() {
    // The socket file goes with the listener that made it.
    if (created_) unlink(path_.c_str());
}

const string &UnixListenInfo::identity() {
    if (identity_.empty()) identity_ = string("path ") + path_;
    return identity_;
}

int UnixListenInfo::open() {
    close();
    if (path_.empty()) return -EINVAL;
    if (peerRule == LocalPeerRule::Privileged) {
        string dir = path_;
        dir.strtrunc('/');
        // If strtrunc leaves nothing, or leaves the path unchanged, there is no directory to make
        // private, so the open is refused before a socket exists.
        if (dir.empty() || dir == path_) return -EINVAL;
        int rc = LocalPeer::preparePrivateDirectory(dir);
        if (rc < 0) return rc;
    }
    int fd = Socket::listenUnix(path_.c_str(), kind(), mode, uid, gid);
    if (fd < 0) return fd;
    int on = 1;
    if (isDatagram() && setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) < 0) {
        // errno is saved before close and unlink can overwrite it. The socket is not adopted yet
        // and created_ is still false, so the descriptor and the file must both be removed here.
        int rc = -errno;
        ::close(fd);
        unlink(path_.c_str());
        return rc;
    }
    adopt(fd);
    // Set only once everything has succeeded, so the destructor does not unlink a file this
    // listener did not make.
    created_ = true;
    return 0;
}

std::unique_ptr<Transport> UnixListenInfo::transportFor(int fd) {
    return std::make_unique<LocalPeerTransport>(fd, peerRule);
}

std::unique_ptr<DatagramTransport> UnixListenInfo::datagramTransport() {
    return std::make_unique<LocalDatagramTransport>(fd(), false, peerRule);
}
