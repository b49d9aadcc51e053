/*
 * Opens outbound connections and serves inbound ones through the command table. listen opens a
 * listener and runs acceptLoop, which gives each accepted stream to a thread of its own and
 * handles datagrams itself through serveDatagram. Both ways end in serve, which reads a header,
 * looks up the handler and runs it, request after request. The limits are shared under a mutex and
 * copied out where needed, and one atomic count of served connections spans the listeners.
 */
#include "runtime/net/Connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "runtime/base/Log.h"
#include "runtime/model/Machine.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/net/CommandTable.h"
#include "runtime/net/DatagramGuard.h"
#include "runtime/net/PeerIdentity.h"
#include "runtime/net/Socket.h"
#include "runtime/net/TransportGuard.h"
#include "runtime/process/NetProcess.h"
#include "runtime/sync/Thread.h"

namespace Connection {
namespace {
constexpr int kCancelCheckMs = 250;
std::mutex limitsLock;
Limits current;

// Accepted connections being served, across the listeners.
std::atomic<int> inboundServed{0};

// Owns the stream that acceptLoop handed over as a raw pointer. The stream is destroyed before the
// count drops, so a connection keeps its place under the limit until it is gone.
void serveOnThread(void *arg) {
    std::unique_ptr<ConnectionStream> s(static_cast<ConnectionStream *>(arg));
    serve(*s);
    s.reset();
    --inboundServed;
}

void releasePeer(Machine *peer) {
    if (peer) peer->rel_ref("int Connection::serve(ConnectionStream&)");
}
}  // namespace

Limits limits() {
    std::lock_guard<std::mutex> guard(limitsLock);
    return current;
}

void setLimits(const Limits &l) {
    std::lock_guard<std::mutex> guard(limitsLock);
    current = l;
}

namespace {
// How an opened stream connection is carried: plain, through the guard
// (TCP), or checked against a rule for its local peer (Unix).
struct Carrier {
    const char *guardedHost = nullptr;
    const LocalPeerRule *localRule = nullptr;
};

// Takes a descriptor or a negated errno: -111 gives null with *error set to 111. The datagram case
// is tested first, so a local rule in the carrier is checked here for stream sockets only.
std::unique_ptr<ConnectionStream> overSocket(int fd, int kind, int *error,
                                             const Carrier &carrier = Carrier()) {
    if (fd < 0) {
        if (error) *error = -fd;
        return nullptr;
    }
    // One copy, so that both timeouts come from the same setting even if setLimits runs meanwhile.
    Limits l = limits();
    Socket::setTimeouts(fd, l.receiveTimeoutMs, l.sendTimeoutMs);
    std::unique_ptr<Transport> transport;
    std::shared_ptr<TransportGuard> g = carrier.guardedHost ? guard() : nullptr;
    if (kind == SOCK_DGRAM) {
        auto datagrams = std::make_unique<DatagramTransport>(fd, true);
        // Datagrams between machines are signed; local ones are proved by
        // the kernel's credentials instead.
        if (carrier.guardedHost) datagrams->setGuard(datagramGuard());
        transport = std::move(datagrams);
    } else if (g) {
        transport = g->connected(fd, carrier.guardedHost);
    } else if (carrier.localRule) {
        // No transport owns the descriptor yet, so a refusal has to close it here.
        if (!LocalPeer::check(fd, *carrier.localRule, "daemon")) {
            close(fd);
            if (error) *error = EACCES;
            return nullptr;
        }
        transport = std::make_unique<SocketTransport>(fd);
    } else {
        transport = std::make_unique<SocketTransport>(fd);
    }
    if (!transport || !transport->establish()) {
        if (error) *error = EACCES;
        return nullptr;
    }
    return std::make_unique<ConnectionStream>(std::move(transport));
}
}  // namespace

std::unique_ptr<ConnectionStream> open(const char *host, int port, int kind, int *error) {
    string local;
    if (NetProcess::theNetProcess) local = NetProcess::theNetProcess->netprocessAddress();
    int fd = Socket::connectInet(host, port, kind, limits().connectTimeoutMs, local.c_str());
    Carrier carrier;
    carrier.guardedHost = host;
    return overSocket(fd, kind, error, carrier);
}

std::unique_ptr<ConnectionStream> openUnix(const char *path, int kind, int *error) {
    return overSocket(Socket::connectUnix(path, kind, limits().connectTimeoutMs), kind, error);
}

std::unique_ptr<ConnectionStream> openUnix(const char *path, int kind, int *error,
                                           LocalPeerRule rule) {
    // overSocket does not apply the rule to datagrams, so the owner of the socket file is checked
    // here, before connecting.
    if (kind == SOCK_DGRAM && rule != LocalPeerRule::Any &&
        !LocalPeer::checkSocketOwner(path, rule, "daemon")) {
        if (error) *error = EACCES;
        return nullptr;
    }
    Carrier carrier;
    // Points at this call's own parameter, which outlives the carrier's use in overSocket.
    carrier.localRule = &rule;
    return overSocket(Socket::connectUnix(path, kind, limits().connectTimeoutMs), kind, error,
                      carrier);
}

int writeHeader(ZqStream &s, uint32_t routeFlag, int version) {
    s.encode();
    return s.route(routeFlag) && s.route(version);
}

// Moves to the next record and takes its first two items, leaving the rest for the handler.
// Versions 1 to 99999 pass; 0 and 100000 are logged and refused. Transaction number 0 ends the
// connection without a log line.
int readHeader(ConnectionStream &s, uint32_t &routeFlag, int &version) {
    s.decode();
    if (!s.skiprecord()) return 0;
    if (!s.route(routeFlag) || !s.route(version)) return 0;
    if (RouteFlag::number(routeFlag) == 0) return 0;  // end of transmission
    if (version <= 0 || version >= kMaxProtocolVersion) {
        dprintfx(D::ALWAYS, "%s: Malformed transaction header (route 0x%08x, version %d) on fd %d.\n",
                 programName(), routeFlag, version, s.get_fd());
        return 0;
    }
    return 1;
}

Machine *peerMachine(const Transport &t) {
    string host = t.peerHost();
    if (host.empty()) {
        // Only a local socket's peer is this machine: an Internet peer
        // whose address is not known is nobody.
        sockaddr_storage own;
        socklen_t length = sizeof own;
        if (getsockname(t.fd(), reinterpret_cast<sockaddr *>(&own), &length) == 0 &&
            (own.ss_family == AF_INET || own.ss_family == AF_INET6))
            return nullptr;
        host = Socket::localHostName();
    }
    // The machine is looked up again after being added, so the answer comes from find_machine in
    // both cases. serve gives the reference back through releasePeer.
    Machine *m = Machine::find_machine(host, 1);
    if (m) return m;
    Machine::add_machine(host);
    return Machine::find_machine(host, 1);
}

int serve(ConnectionStream &s) {
    // A peer that fails the transport's set-up (authentication) is closed
    // before anything it sent is read.
    if (!s.transport()->establish()) {
        dprintfx(D::ALWAYS, "%s: Connection on fd %d closed: the peer was not authenticated.\n",
                 programName(), s.get_fd());
        s.markBroken();
        return 0;
    }
    PeerIdentityScope identity(s.transport()->peerIdentity());
    Machine *peer = peerMachine(*s.transport());
    int served = 0;
    const int deadlineMs = limits().requestDeadlineMs;
    for (;;) {
        uint32_t word = 0;
        int version = 0;
        // Armed anew for each request and before its header is read, so a slow header counts
        // against the deadline too.
        s.transport()->armRequestDeadline(deadlineMs);
        if (!readHeader(s, word, version)) break;
        int number = RouteFlag::number(word);
        const CommandTable::Entry *entry = CommandTable::instance().find(number);
        if (!entry) {
            dprintfx(D::ALWAYS, "%s: Transaction %d from %s is not served by this program.\n",
                     programName(), number, peer ? peer->name().c_str() : "?");
            break;
        }
        // The header's version is a claim: it is recorded for the machine
        // only when the connection proved that machine. A local process
        // (any user of this host) speaks for its own connection only.
        const PeerIdentity *proved = s.transport()->peerIdentity();
        // The identity is asked for again on each request, and a local process's identity does not
        // pass this test.
        if (peer && proved && proved->source == PeerIdentity::Source::Machine)
            peer->setLastKnownVersion(version);
        s.arrivedRouteFlag = word;
        s.peerVersion = version;
        s.routeContext = word;
        s.transactionCode = number;
        // Must follow the header read and precede the handler: a skiprecord() the handler makes
        // before reading anything then keeps the record instead of dropping the request.
        s.markBodyStart();
        // Lasts for this pass of the loop only, as the next header may carry another version.
        PeerScope scope(peer, version);
        int keep = entry->handler(s, peer, entry->data);
        ++served;
        // Checked before the handler's answer, so a request that overran ends the connection even
        // when the handler would keep it. It still counts as served.
        if (s.transport()->requestDeadlinePassed()) {
            dprintfx(D::ALWAYS,
                     "%s: Connection on fd %d closed: transaction %d from %s did not end within "
                     "%d seconds.\n",
                     programName(), s.get_fd(), number, peer ? peer->name().c_str() : "?",
                     deadlineMs / 1000);
            break;
        }
        if (!keep || !s.usable()) break;
    }
    // Every break from the loop leads here, so the peer's reference is given back once; a null
    // peer is passed over.
    releasePeer(peer);
    return served;
}

int serveDatagram(ListenInfo &info) {
    std::unique_ptr<DatagramTransport> transport = info.datagramTransport();
    // A negative result is a negated errno. Three of them concern this datagram or this attempt
    // only and keep the listener going; others end acceptLoop.
    int rc = transport->receive();
    // A refused datagram is dropped unread; the listener goes on.
    if (rc < 0) return rc == -EAGAIN || rc == -EINTR || rc == -EBADMSG ? 1 : 0;
    ConnectionStream s(std::move(transport));
    s.socketType = info.socketType;
    serve(s);
    return 1;
}

void acceptLoop(ListenInfo &info) {
    while (info.state() == ListenInfo::kListening) {
        // A bounded wait, so that a cancelled listener ends even where
        // shutting its socket down wakes nobody.
        pollfd p{info.fd(), POLLIN, 0};
        int ready = poll(&p, 1, kCancelCheckMs);
        if (ready < 0 && errno != EINTR) break;
        // Covers a timeout and an interrupted poll, and looks at the state again because the
        // listener may have been cancelled during the wait.
        if (ready <= 0 || info.state() != ListenInfo::kListening) continue;
        if (info.isDatagram()) {
            if (!serveDatagram(info)) break;
            continue;
        }
        sockaddr_storage from;
        socklen_t fromLength = sizeof from;
        int fd = accept4(info.fd(), reinterpret_cast<sockaddr *>(&from), &fromLength, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: let others finish before trying again.
                usleep(100000);
                continue;
            }
            break;
        }
        const Limits l = limits();  // a reconfiguration may change them
        // Counting first and comparing the result lets several listeners share the limit without a
        // lock. With a limit of 1024, the 1024th connection is served; the next one makes 1025, is
        // taken off the count again and closed.
        if (++inboundServed > l.maxInboundConnections) {
            --inboundServed;
            dprintfx(D::ALWAYS,
                     "%s: Connection on fd %d on %s refused: %d connections are served already "
                     "(MAX_INBOUND_CONNECTIONS).\n",
                     programName(), fd, info.identity().c_str(), l.maxInboundConnections);
            close(fd);
            continue;
        }
        Socket::setTimeouts(fd, l.receiveTimeoutMs, l.sendTimeoutMs);
        Socket::setNoDelay(fd);
        std::unique_ptr<Transport> transport = info.transportFor(fd);
        transport->acceptedFrom(reinterpret_cast<sockaddr *>(&from), fromLength);
        // The thread takes a plain pointer. Once it has started, serveOnThread deletes the stream
        // and lowers the count; if the start fails, both are done below.
        auto *s = new ConnectionStream(std::move(transport));
        s->socketType = info.socketType;
        int rc = Thread::start(serveOnThread, s, "Connection");
        if (rc < 0) {
            if (rc != Thread::kRefused)
                dprintfx(D::ALWAYS, "%s: Unable to start a connection thread: %s.\n",
                         programName(), Thread::errorText(rc).c_str());
            delete s;
            --inboundServed;
        }
    }
}

void listen(ListenInfo &info, const std::function<void(int)> &onOpen) {
    int rc = info.fd() >= 0 ? 0 : info.open();
    // The swap succeeds only from kNotStarted, so a listener whose state has already moved on is
    // reported as -ECANCELED and not served.
    bool listening = rc == 0 && info.compare_and_swap(ListenInfo::kNotStarted, ListenInfo::kListening);
    if (rc == 0 && !listening) rc = -ECANCELED;
    if (rc < 0)
        dprintfx(D::ALWAYS, "%s: Cannot listen on %s: %s.\n", programName(),
                 info.identity().c_str(), strerror(-rc));
    // Called before acceptLoop, which does not return while the listener is being served, so the
    // caller learns the result at once.
    if (onOpen) onOpen(rc);
    if (rc == 0) acceptLoop(info);
}
}  // namespace Connection
