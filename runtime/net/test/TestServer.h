// A listener of the connection layer on a loopback port, served on a thread
// of its own, for the tests of the transaction machinery.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>

#include "runtime/net/Connection.h"
#include "runtime/net/Socket.h"
#include "runtime/sync/Semaphore.h"
#include "runtime/sync/Thread.h"

class TestServer {
  public:
    explicit TestServer(int port = 0, int kind = SOCK_STREAM)
        : info_(port, nullptr, kind), baseline_(Thread::active_thread_count()) {
        info_.address = "127.0.0.1";
        ThreadAttrs attrs;
        attrs.detached = false;
        thread_ = Thread::start(attrs, body, this, "TestServer");
        EXPECT_GT(thread_, 0);
        int rc = 0;
        EXPECT_TRUE(opened_.timedWait(10000, &rc));
        EXPECT_EQ(rc, 0);
    }
    ~TestServer() { stop(); }

    void stop() {
        if (thread_ <= 0) return;
        info_.cancel();
        Thread::join(thread_);
        thread_ = 0;
        info_.close();
        // The connection threads end once their clients have gone; none may
        // outlive the test into the process's exit.
        for (int i = 0; i < 1000 && Thread::active_thread_count() > baseline_; ++i) usleep(10000);
    }
    int port() const { return info_.port(); }

    // A client connection to the server.
    std::unique_ptr<ConnectionStream> connect() {
        int fd = Socket::connectInet("127.0.0.1", port(), SOCK_STREAM, 5000);
        EXPECT_GE(fd, 0);
        Socket::setTimeouts(fd, 10000, 10000);
        return std::make_unique<ConnectionStream>(std::make_unique<SocketTransport>(fd));
    }

  private:
    static void body(void *self) {
        auto *s = static_cast<TestServer *>(self);
        Connection::listen(s->info_, [s](int rc) { s->opened_.do_post(rc); });
    }
    InetListenInfo info_;
    Event opened_;
    int thread_ = 0;
    int baseline_;
};

// A port nothing listens on (bound once, then released).
inline int closedPort() {
    int fd = Socket::listenInet("127.0.0.1", 0, SOCK_STREAM);
    int port = Socket::localPort(fd);
    close(fd);
    return port;
}
