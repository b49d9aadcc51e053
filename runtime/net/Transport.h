// The byte transport under a connection's record stream. The stream reads
// and writes through this object only, so that a layer that authenticates
// or encrypts the connection can take the socket's place without the
// stream or the transactions noticing.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <vector>

#include "runtime/base/String.h"
#include "runtime/net/PeerIdentity.h"

class DatagramGuard;

class Transport {
public:
    virtual ~Transport() = default;
    // Like read(2)/write(2): bytes moved, 0 at the end of input, -1 on error
    // (a receive time-out included).
    virtual long read(void *buf, long n) = 0;
    virtual long write(const void *buf, long n) = 0;
    // Ends the current message; a datagram transport sends it here.
    virtual int flush() { return 1; }
    // The descriptor underneath, -1 when there is none.
    virtual int fd() const = 0;
    // Stops both directions (another thread blocked in read wakes up).
    virtual void shutdown() = 0;
    // The name of the peer host as the transport knows it; empty when the
    // peer is on this machine (a Unix-domain socket).
    virtual string peerHost() const = 0;
    // The address accept(2) gave for the peer, for a transport whose peer
    // is named by its address: kept, so that a peer that resets the
    // connection at once is still named by where it came from.
    virtual void acceptedFrom(const sockaddr *, socklen_t) {}
    // Completes the connection's set-up before its first transaction (an
    // authenticating handshake, a check of the peer); 0 refuses the peer.
    virtual int establish() { return 1; }
    // What establish() proved about the peer; null when nothing was.
    virtual const PeerIdentity *peerIdentity() const { return nullptr; }

    // A deadline for the request that arrives next: it runs from the first
    // bytes read, and once it has passed every read and write fails
    // (ETIMEDOUT). 0 or less: none.
    void armRequestDeadline(int ms);
    bool requestDeadlinePassed() const;

  protected:
    // Whether a wait for the peer must first give something up: the global
    // thread control, shared "Configuration" holds, or a running deadline
    // that must bound it.
    bool mustYield() const;
    bool deadlineRunning() const { return deadlineRunning_; }
    // Waits until fd is ready for events (POLLIN or POLLOUT), for at most
    // timeoutMs (below 0: no limit) and never past the request deadline.
    // The wait gives up the global thread control for the rest of the
    // transaction and the thread's shared "Configuration" holds until it
    // ends, so that a slow peer holds up nobody else. 1 ready, 0 timed out
    // (errno ETIMEDOUT), -1 failed.
    int waitForPeer(int fd, short events, int timeoutMs);
    // The socket's receive or send time-out (socketTimeoutMs), read once.
    int timeoutMs(int fd, int option);
    // After bytes arrived: starts an armed deadline.
    void noteArrival();
    // Fails (0, errno ETIMEDOUT) once the started deadline has passed.
    bool withinDeadline() const;

  private:
    using Clock = std::chrono::steady_clock;
    static constexpr int kTimeoutUnread = -2;
    int deadlineMs_ = 0;
    bool deadlineRunning_ = false;
    Clock::time_point deadline_{};
    int receiveTimeoutMs_ = kTimeoutUnread;
    int sendTimeoutMs_ = kTimeoutUnread;
};

// The receive (SO_RCVTIMEO) or send (SO_SNDTIMEO) time-out of a socket in
// milliseconds; -1 when it has none.
int socketTimeoutMs(int fd, int option);

// A connected stream socket; owns the descriptor.
class SocketTransport : public Transport {
public:
    explicit SocketTransport(int fd);
    ~SocketTransport() override;
    long read(void *buf, long n) override;
    long write(const void *buf, long n) override;
    int fd() const override { return fd_; }
    void shutdown() override;
    string peerHost() const override;
    void acceptedFrom(const sockaddr *address, socklen_t length) override;

private:
    int fd_;
    sockaddr_storage accepted_{};
    socklen_t acceptedLength_ = 0;
};

// A datagram socket: writes collect into one datagram that flush() sends
// (to the connected peer, or to the address given); reads come from the
// one datagram received. Owns the descriptor unless told otherwise. With a
// guard, each datagram is sealed when sent and must open when received.
class DatagramTransport : public Transport {
public:
    static constexpr long kMaxDatagram = 65507;

    DatagramTransport(int fd, bool ownsFd);
    ~DatagramTransport() override;
    long read(void *buf, long n) override;
    long write(const void *buf, long n) override;
    int flush() override;
    int fd() const override { return fd_; }
    void shutdown() override;
    // The proved sending machine once a guarded datagram opened.
    string peerHost() const override { return peerHost_; }
    const PeerIdentity *peerIdentity() const override {
        return identity_.proved() ? &identity_ : nullptr;
    }

    // Receives the next datagram into the input; -errno on failure,
    // -EBADMSG for one that came but was refused (dropped, logged).
    int receive();
    void setDestination(const sockaddr *addr, socklen_t len);
    void setGuard(std::shared_ptr<DatagramGuard> guard);

protected:
    // Reads one datagram into buf and its sender's address; its size, or
    // -errno.
    virtual long receiveOne(char *buf, size_t n, sockaddr_storage &from, socklen_t &fromLen);
    // Whether the datagram just received may be served; sets the identity.
    // 0, or -EBADMSG (logged).
    virtual int admit();

    std::vector<char> in_;
    PeerIdentity identity_;

private:
    int fd_;
    bool ownsFd_;
    std::vector<char> out_;
    size_t inPos_ = 0;
    sockaddr_storage dest_{};
    socklen_t destLen_ = 0;
    string peerHost_;
    std::shared_ptr<DatagramGuard> guard_;
};
