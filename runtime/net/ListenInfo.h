// Listening sockets: TCP stream and UDP datagram (InetListenInfo), Unix
// stream and Unix datagram (UnixListenInfo). The state word is 1 until the
// listener starts, 0 while it listens and 2 once cancelled; it changes only
// by compare-and-swap, so a listener is cancelled at most once.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <memory>

#include "runtime/base/String.h"
#include "runtime/net/LocalPeer.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/net/Transport.h"

class ListenInfo {
public:
    static constexpr int kListening = 0;
    static constexpr int kNotStarted = 1;
    static constexpr int kCancelled = 2;

    // kind: SOCK_STREAM or SOCK_DGRAM.
    explicit ListenInfo(int kind);
    virtual ~ListenInfo();
    ListenInfo(const ListenInfo &) = delete;
    ListenInfo &operator=(const ListenInfo &) = delete;

    // Opens the listening socket; 0, or -errno.
    virtual int open() = 0;
    // Closes the socket when there is one.
    void close();
    virtual const string &identity();
    // The transport of a connection accepted here; owns fd.
    virtual std::unique_ptr<Transport> transportFor(int fd);
    // The transport that receives the next datagram on a datagram
    // listener (the listener keeps the descriptor).
    virtual std::unique_ptr<DatagramTransport> datagramTransport();

    int fd() const { return fd_.load(); }
    int kind() const { return kind_; }
    bool isDatagram() const { return kind_ == SOCK_DGRAM; }

    int state() const { return state_.load(); }
    bool compare_and_swap(int expected, int desired) {
        return state_.compare_exchange_strong(expected, desired);
    }
    // Moves a listening or unstarted listener to cancelled and wakes its
    // thread; true for the call that did it.
    bool cancel();

    // The socket type transactions arriving here are marked with (0 plain,
    // 4 SSL).
    SocketType socketType = ZQ_SOCKET_NONE;
    int threadNumber = 0;

protected:
    void adopt(int fd) { fd_ = fd; }
    string identity_;

private:
    int kind_;
    std::atomic<int> fd_{-1};
    std::atomic<int> state_{kNotStarted};
};

class InetListenInfo : public ListenInfo {
public:
    InetListenInfo(int port = 0, const char *service = nullptr, int kind = SOCK_STREAM);
    // "port " and the port number, when no identity was set.
    const string &identity() override;
    // Through the connection guard when one is set.
    std::unique_ptr<Transport> transportFor(int fd) override;
    // Through the datagram guard when one is set.
    std::unique_ptr<DatagramTransport> datagramTransport() override;
    // The port comes from the service when port is 0 and the service is
    // known; otherwise 0 asks the system for a free one, and port() tells
    // it once open.
    int open() override;

    int port() const { return port_; }
    void setPort(int port) { port_ = port; }
    const string &service() const { return service_; }
    void setService(const char *service) { service_ = service; }
    // The address to listen on; empty for every address.
    string address;

private:
    int port_;
    string service_;
};

class UnixListenInfo : public ListenInfo {
public:
    explicit UnixListenInfo(const char *path = nullptr, int kind = SOCK_STREAM);
    ~UnixListenInfo() override;
    const string &identity() override;
    // With peerRule Privileged, the directory of the socket is made
    // private (mode 0700) first. A datagram socket receives its senders'
    // credentials (SO_PASSCRED).
    int open() override;
    // Identifies the peer process and applies peerRule.
    std::unique_ptr<Transport> transportFor(int fd) override;
    // Identifies each datagram's sender and applies peerRule.
    std::unique_ptr<DatagramTransport> datagramTransport() override;

    const string &path() const { return path_; }
    void setPath(const char *path) { path_ = path; }

    // Owner and mode the socket file gets (-1: left as created).
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    mode_t mode = 0600;
    // Who may connect (the check of each accepted peer's SO_PEERCRED).
    LocalPeerRule peerRule = LocalPeerRule::Any;

private:
    string path_;
    bool created_ = false;
};
