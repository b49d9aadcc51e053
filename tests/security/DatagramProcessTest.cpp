// Datagrams with real processes: UDP datagrams between machines are
// signed, and the daemon serves only those a pinned machine signed, fresh
// and once; a Unix datagram's sender is the kernel's credentials, held
// against the listener's rule; and a machine queue by path reaches only a
// privileged listener.
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "runtime/net/MachineQueue.h"
#include "runtime/net/Socket.h"
#include "runtime/net/TransAction.h"
#include "runtime/security/DatagramSignature.h"
#include "runtime/security/MachineAuth.h"
#include "tests/security/AuthTestDaemon.h"
#include "tests/security/SecurityTestSupport.h"

namespace {
using namespace SecurityTest;

struct KeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

Key readKey(const MachinePaths &p) {
    FILE *f = fopen(p.keyPath.c_str(), "re");
    if (!f) return nullptr;
    Key k(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    fclose(f);
    return k;
}

// Takes every byte written: the unsigned payload of a datagram.
class Capture : public Transport {
  public:
    explicit Capture(std::vector<char> &out) : out_(out) {}
    long read(void *, long) override { return -1; }
    long write(const void *buf, long n) override {
        out_.insert(out_.end(), static_cast<const char *>(buf), static_cast<const char *>(buf) + n);
        return n;
    }
    int fd() const override { return -1; }
    void shutdown() override {}
    string peerHost() const override { return string(); }

  private:
    std::vector<char> &out_;
};

// The bytes of a Notice v as the connection layer writes them.
std::vector<char> noticePayload(int v) {
    std::vector<char> bytes;
    ConnectionStream s(std::make_unique<Capture>(bytes));
    EXPECT_TRUE(header(s, AuthTest::kNotice) && s.route(v) && s.endofrecord(1));
    return bytes;
}

// A Notice v through the connection layer (signed when a guard is on).
bool sendNotice(ConnectionStream *c, int v) {
    return c && header(*c, AuthTest::kNotice) && c->route(v) && c->endofrecord(1);
}

std::vector<char> sealed(int v, EVP_PKEY *key, const char *machine, time_t at) {
    std::vector<char> payload = noticePayload(v), wire;
    string why;
    EXPECT_EQ(DatagramSignature::seal(payload.data(), payload.size(), key, machine, at, wire, why),
              0)
        << why.c_str();
    return wire;
}

// One UDP socket for every raw datagram, so they arrive in the order sent.
class RawSender {
  public:
    explicit RawSender(int port) : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        to_.sin_family = AF_INET;
        to_.sin_port = htons(static_cast<uint16_t>(port));
        to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~RawSender() { close(fd_); }
    bool send(const std::vector<char> &bytes) {
        return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to_),
                      sizeof to_) == static_cast<ssize_t>(bytes.size());
    }

  private:
    int fd_;
    sockaddr_in to_{};
};

TEST_F(SecurityProcess, OnlyFreshDatagramsSignedByAPinnedMachineAreServedOnce) {
    int udp = freeUdpPort();
    Daemon alpha(&alpha_, "alpha", {"-d", std::to_string(udp)});
    // Through the runtime: the guard signs, the daemon's peer is the signer.
    actAs(tester_);
    int error = 0;
    auto c = Connection::open("127.0.0.1", udp, SOCK_DGRAM, &error);
    ASSERT_TRUE(sendNotice(c.get(), 1));
    EXPECT_TRUE(alpha.waitFor("notice 1 from tester uid -1"));

    Key tester = readKey(tester_), intruder = readKey(intruder_), beta = readKey(beta_);
    ASSERT_TRUE(tester && intruder && beta);
    time_t now = time(nullptr);
    std::vector<char> once = sealed(2, tester.get(), "tester", now);
    // The payload follows magic, name, time, nonce and its length.
    const size_t payloadAt = 5 + 2 + 6 + 8 + DatagramSignature::kNonceBytes + 4;
    std::vector<char> altered = sealed(10, tester.get(), "tester", now);
    altered[payloadAt + noticePayload(10).size() - 1] ^= 1;  // 10 becomes 11
    std::vector<char> renamed = sealed(15, beta.get(), "betb", now);
    renamed[7 + 3] = 'a';  // signed as "betb", sent as "beta"
    struct Case {
        const char *what;
        std::vector<char> bytes;
    } cases[] = {
        {"unsigned", noticePayload(11)},
        {"forged", sealed(12, intruder.get(), "tester", now)},
        {"unknown machine", sealed(13, intruder.get(), "intruder", now)},
        {"altered", altered},
        {"stale", sealed(14, tester.get(), "tester", now - DatagramSignature::kWindowSeconds - 60)},
        {"dated ahead", sealed(17, tester.get(), "tester", now + 120)},
        {"renamed", renamed},
        {"truncated", std::vector<char>(once.begin(), once.end() - 1)},
        {"another machine's key", sealed(16, beta.get(), "tester", now)},
        {"replayed", once},
    };
    RawSender raw(udp);
    ASSERT_TRUE(raw.send(once));
    for (const Case &k : cases) EXPECT_TRUE(raw.send(k.bytes)) << k.what;
    ASSERT_TRUE(raw.send(sealed(99, tester.get(), "tester", now)));
    // The last one is served after every one before it was dealt with.
    ASSERT_TRUE(alpha.waitFor("notice 99 from tester"));
    EXPECT_EQ(alpha.count("notice 2 from tester"), 1);
    for (int v : {10, 11, 12, 13, 14, 15, 16, 17})
        EXPECT_EQ(alpha.count("notice " + std::to_string(v) + " "), 0) << v;
    EXPECT_EQ(alpha.count("Dropped a datagram", "log"), static_cast<int>(std::size(cases)));
    for (const char *why :
         {"not signed or is malformed", "signature of the datagram", "not an authorized machine",
          "is stale", "dated in the future", "replayed"})
        EXPECT_GT(alpha.count(why, "log"), 0) << why;
}

TEST_F(SecurityProcess, WithAuthenticationOffDatagramsArePlainBothWays) {
    int udp = freeUdpPort();
    Daemon plain(nullptr, "alpha", {"-d", std::to_string(udp)});
    MachineAuth::Settings off;
    off.off = true;
    string why;
    ASSERT_EQ(MachineAuth::install(off, why), 0);
    int error = 0;
    auto c = Connection::open("127.0.0.1", udp, SOCK_DGRAM, &error);
    ASSERT_TRUE(sendNotice(c.get(), 5));
    EXPECT_TRUE(plain.waitFor("notice 5 from"));
    // A signed one means nothing to a daemon that checks no signatures.
    Key tester = readKey(tester_);
    ASSERT_TRUE(tester);
    RawSender raw(udp);
    ASSERT_TRUE(raw.send(sealed(6, tester.get(), "tester", time(nullptr))));
    ASSERT_TRUE(sendNotice(Connection::open("127.0.0.1", udp, SOCK_DGRAM, &error).get(), 7));
    EXPECT_TRUE(plain.waitFor("notice 7 from"));
    EXPECT_EQ(plain.count("notice 6"), 0);
}

TEST_F(SecurityProcess, AUnixDatagramIsServedAsItsSendersUidUnderTheListenersRule) {
    char dir[] = "/tmp/auth-dgram-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    chmod(dir, 0755);
    std::string any = root_ + "/notices.sock", privileged = std::string(dir) + "/starter.sock";
    Daemon alpha(nullptr, "alpha", {"-g", any, "-G", privileged});
    struct stat st {};
    ASSERT_EQ(stat(dir, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);  // used as it is: nobody else may write there
    // Past the file modes (loosened here on purpose), the credentials still
    // refuse the unprivileged sender.
    chmod(privileged.c_str(), 0666);
    auto notice = [](const std::string &path, int v) {
        int error = 0;
        auto c = Connection::openUnix(path.c_str(), SOCK_DGRAM, &error);
        return sendNotice(c.get(), v);
    };
    ASSERT_TRUE(notice(any, 1));
    int status = asTestUser([&] { return notice(any, 2) && notice(privileged, 3) ? 0 : 1; });
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(notice(privileged, 4));
    uid_t uid;
    gid_t gid;
    ASSERT_TRUE(testUserIds(uid, gid));
    std::string host = Socket::localHostName().c_str();
    EXPECT_TRUE(alpha.waitFor("notice 1 from " + host + " uid 0"));
    EXPECT_TRUE(alpha.waitFor("notice 2 from " + host + " uid " + std::to_string(uid)));
    EXPECT_TRUE(alpha.waitFor("notice 4 from " + host + " uid 0"));
    EXPECT_EQ(alpha.count("notice 3"), 0);
    EXPECT_TRUE(alpha.waitFor("only root or the administrator may send here", "log"));
    run(std::string("rm -rf ") + dir);
}

// A transaction that records what the queue did with it.
class Probe : public OutboundTransAction {
  public:
    explicit Probe(SocketType type) : OutboundTransAction(AuthTest::kNotice, type) {}
    void do_command() override {
        ran = true;
        int v = 7;
        status_ = stream_->route(v) && stream_->endofrecord(1);
    }
    int reInit(int attempts) override {
        failures = attempts;
        return kGiveUp;
    }
    void dequeued() override {
        OutboundTransAction::dequeued();
        done.do_post(0);
    }
    std::atomic<bool> ran{false};
    std::atomic<int> failures{0};
    Event done;
};

// A listener of the test user's at path: it reports ready on ready[1],
// waits for a byte on go[0], then takes whatever reached it without
// waiting; exit status 0 when no byte of a request did.
int unprivilegedListener(const std::string &path, int kind, int ready, int go) {
    int fd = Socket::listenUnix(path.c_str(), kind, 0666);
    char byte = 1;
    if (fd < 0 || write(ready, &byte, 1) != 1 || read(go, &byte, 1) != 1) return 2;
    char buf[256];
    if (kind == SOCK_DGRAM) return recv(fd, buf, sizeof buf, MSG_DONTWAIT) < 0 ? 0 : 1;
    for (;;) {
        pollfd waiting{fd, POLLIN, 0};
        if (poll(&waiting, 1, 0) != 1) return 0;
        int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return 0;
        pollfd p{c, POLLIN, 0};
        bool sent = poll(&p, 1, static_cast<int>(kWaitMs)) > 0 && recv(c, buf, sizeof buf, 0) > 0;
        close(c);
        if (sent) return 1;
    }
}

TEST_F(SecurityProcess, AMachineQueueByPathRefusesAListenerRunByAnUnprivilegedUser) {
    uid_t uid;
    gid_t gid;
    ASSERT_TRUE(testUserIds(uid, gid));
    for (int kind : {SOCK_STREAM, SOCK_DGRAM}) {
        SCOPED_TRACE(kind == SOCK_STREAM ? "stream" : "datagram");
        char dir[] = "/tmp/auth-queue-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        ASSERT_EQ(chown(dir, uid, gid), 0);
        std::string path = std::string(dir) + "/daemon.sock";
        int ready[2], go[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(go), 0);
        pid_t child = fork();
        if (child == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(99);
            _exit(unprivilegedListener(path, kind, ready[1], go[0]));
        }
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);

        MachineQueue *q = kind == SOCK_STREAM
                              ? static_cast<MachineQueue *>(new MachineStreamQueue(path.c_str()))
                              : new MachineDgramQueue(path.c_str());
        auto *t = new Probe(kind == SOCK_STREAM ? ZQ_SOCKET_STREAM : ZQ_SOCKET_DGRAM);
        t->get_ref("test");
        ASSERT_TRUE(q->enQueue(t));
        EXPECT_TRUE(t->done.timedWait(kWaitMs, nullptr));
        EXPECT_FALSE(t->ran);
        EXPECT_EQ(t->failures, 1);
        t->rel_ref("test");
        q->rel_ref("test");

        EXPECT_EQ(write(go[1], &byte, 1), 1);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
        run(std::string("rm -rf ") + dir);
    }
}
}  // namespace
