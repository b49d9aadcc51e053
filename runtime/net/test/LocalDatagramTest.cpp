// Unix datagrams identified by the kernel's credentials: a listener that
// asks for them serves each datagram as its sender's identity, and a
// datagram that came without them is refused.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "runtime/net/ListenInfo.h"
#include "runtime/net/LocalPeer.h"
#include "runtime/net/Socket.h"

namespace {
class LocalDatagrams : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/local-dgram-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Sends bytes to the socket at path from an unbound socket.
    static bool send(const std::string &path, const std::string &bytes) {
        int fd = Socket::connectUnix(path.c_str(), SOCK_DGRAM, 1000);
        if (fd < 0) return false;
        bool sent = ::send(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
        close(fd);
        return sent;
    }
    std::string dir_;
};

TEST_F(LocalDatagrams, TheListenersDatagramsCarryTheirSendersCredentials) {
    std::string path = dir_ + "/d.sock";
    UnixListenInfo info(path.c_str(), SOCK_DGRAM);
    info.peerRule = LocalPeerRule::Privileged;
    ASSERT_EQ(info.open(), 0);
    ASSERT_TRUE(send(path, "one"));
    std::unique_ptr<DatagramTransport> t = info.datagramTransport();
    ASSERT_EQ(t->receive(), 0);
    ASSERT_NE(t->peerIdentity(), nullptr);
    EXPECT_EQ(t->peerIdentity()->source, PeerIdentity::Source::LocalProcess);
    EXPECT_EQ(t->peerIdentity()->uid, getuid());
    EXPECT_EQ(t->peerIdentity()->pid, getpid());
    char buf[8] = {};
    EXPECT_EQ(t->read(buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "one");
}

TEST_F(LocalDatagrams, ADatagramWithoutCredentialsIsRefusedUnread) {
    // A socket that never asked for the credentials receives none.
    std::string path = dir_ + "/plain.sock";
    int fd = Socket::listenUnix(path.c_str(), SOCK_DGRAM, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send(path, "two"));
    LocalDatagramTransport t(fd, true, LocalPeerRule::Any);
    EXPECT_EQ(t.receive(), -EBADMSG);
    EXPECT_EQ(t.peerIdentity(), nullptr);
    char buf[8];
    EXPECT_EQ(t.read(buf, sizeof buf), 0);
}
}  // namespace
