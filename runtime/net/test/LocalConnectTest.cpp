// Connecting to a local stream socket whose listener has no room left in
// its backlog: the connection waits for room within its time limit, as a
// TCP one does, rather than failing at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "runtime/net/Socket.h"

namespace {
class LocalConnect : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/local-connect-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/listener.sock";
        listener_ = Socket::listenUnix(path_.c_str(), SOCK_STREAM, 0600, static_cast<uid_t>(-1),
                                       static_cast<gid_t>(-1), 1);
        ASSERT_GE(listener_, 0) << strerror(-listener_);
        // Connections nobody accepts until the backlog refuses the next.
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path_.c_str());
        for (int i = 0; i < 16; ++i) {
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
                waiting_.push_back(fd);
                continue;
            }
            int error = errno;
            close(fd);
            ASSERT_EQ(error, EAGAIN) << strerror(error);
            full_ = true;
            break;
        }
        ASSERT_TRUE(full_);
    }
    void TearDown() override {
        for (int fd : waiting_) close(fd);
        if (listener_ >= 0) close(listener_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string dir_, path_;
    int listener_ = -1;
    bool full_ = false;
    std::vector<int> waiting_;
};

TEST_F(LocalConnect, AFullBacklogIsWaitedForWithinTheTimeLimit) {
    // Nobody makes room: the time limit ends the wait.
    int fd = Socket::connectUnix(path_.c_str(), SOCK_STREAM, 100);
    EXPECT_EQ(fd, -ETIMEDOUT) << (fd < 0 ? strerror(-fd) : "connected");
    if (fd >= 0) close(fd);

    // The listener takes its connections a little later: the connection
    // made meanwhile gets through.
    std::atomic<bool> done{false};
    ASSERT_EQ(fcntl(listener_, F_SETFL, fcntl(listener_, F_GETFL) | O_NONBLOCK), 0);
    std::thread acceptor([&] {
        usleep(200000);
        while (!done) {
            int taken = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (taken >= 0) close(taken);
            else usleep(1000);
        }
    });
    fd = Socket::connectUnix(path_.c_str(), SOCK_STREAM, 20000);
    done = true;
    acceptor.join();
    EXPECT_GE(fd, 0) << strerror(-fd);
    if (fd >= 0) close(fd);
}
}  // namespace
