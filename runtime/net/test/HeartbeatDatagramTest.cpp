// The heartbeat as it leaves an execution daemon: from the interface's own
// address, the marker alone, sealed when a datagram guard is set; a pair
// this host cannot send for is refused with its reason.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "runtime/net/AdapterHeartbeat.h"
#include "runtime/net/DatagramGuard.h"

namespace {

// Each test calls HeartbeatDatagram::send directly and judges it by its return code, its reason
// text and, when it succeeds, by what arrives on a real loopback UDP socket. Receiver owns that
// socket; its port goes into send, and next() then hands back the payload and the sender's
// address. The datagram guard is set through a static call, so it is shared state: a GuardScope
// has to be alive while send runs.
class Receiver {
  public:
    Receiver() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        timeval t{10, 0};
        // sin_port is still 0 at bind, so the kernel picks a free port and getsockname writes it
        // into a. If a step fails, port_ stays -1, which the test's check for a port above 0
        // catches. The 10 second receive timeout keeps next() from hanging when no datagram comes.
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &n) != 0 ||
            setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t) != 0)
            return;
        port_ = ntohs(a.sin_port);
    }
    ~Receiver() {
        if (fd_ >= 0) close(fd_);
    }
    int port() const { return port_; }
    bool next(std::string &bytes, std::string &from) {
        char buffer[512];
        sockaddr_in a{};
        socklen_t n = sizeof a;
        const ssize_t got =
            recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&a), &n);
        if (got < 0) return false;
        bytes.assign(buffer, static_cast<size_t>(got));
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        from = text;
        return true;
    }

  private:
    int fd_ = -1;
    int port_ = -1;
};

// Seals by wrapping the payload in brackets.
class BracketGuard : public DatagramGuard {
  public:
    int seal(const std::vector<char> &payload, std::vector<char> &wire, string &) override {
        wire.assign(1, '[');
        wire.insert(wire.end(), payload.begin(), payload.end());
        wire.push_back(']');
        return 0;
    }
    // Nothing here opens a datagram: Receiver reads the raw bytes, so the brackets stay visible to
    // the test.
    int open(const char *, size_t, std::vector<char> &, PeerIdentity &, string &) override {
        return -1;
    }
};

struct GuardScope {
    explicit GuardScope(std::shared_ptr<DatagramGuard> g) { Connection::setDatagramGuard(std::move(g)); }
    // Clears the guard instead of restoring an earlier one, so scopes must not be nested.
    ~GuardScope() { Connection::setDatagramGuard(nullptr); }
};

TEST(HeartbeatDatagram, ABeatLeavesFromTheInterfacesAddressPlainOrSealed) {
    Receiver r;
    ASSERT_GT(r.port(), 0);
    struct Case {
        const char *what, *from;
        bool sealed;
        std::string bytes;
    } cases[] = {
        {"plain", "127.0.0.1", false, "ZQ_HB\n"},
        {"from another loopback address", "127.0.0.5", false, "ZQ_HB\n"},
        {"sealed", "127.0.0.1", true, "[ZQ_HB\n]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        GuardScope guard(c.sealed ? std::make_shared<BracketGuard>() : nullptr);
        string why;
        ASSERT_EQ(HeartbeatDatagram::send(c.from, "127.0.0.1", r.port(), why), 0) << why.c_str();
        std::string bytes, from;
        ASSERT_TRUE(r.next(bytes, from));
        EXPECT_EQ(bytes, c.bytes);
        EXPECT_EQ(from, c.from);
    }
}

TEST(HeartbeatDatagram, APairThisHostCannotBeatForIsRefusedWithItsReason) {
    struct Case {
        const char *what, *from, *to;
        int port;
        const char *why;
    } cases[] = {
        {"an address not of this host", "192.0.2.1", "127.0.0.1", 9681, "bind to 192.0.2.1"},
        {"an address that is no address", "eth0", "127.0.0.1", 9681, "no IPv4 pair"},
        {"no region-manager address", "127.0.0.1", "", 9681, "no IPv4 pair"},
        {"port 0", "127.0.0.1", "127.0.0.1", 0, "no IPv4 pair"},
        {"a port past 65535", "127.0.0.1", "127.0.0.1", 70000, "no IPv4 pair"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        string why;
        EXPECT_EQ(HeartbeatDatagram::send(c.from, c.to, c.port, why), -1);
        // Looks for a part of the reason, so the text around it may vary.
        EXPECT_NE(std::string(why.c_str()).find(c.why), std::string::npos) << why.c_str();
    }
}
}  // namespace
