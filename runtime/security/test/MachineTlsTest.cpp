// Mutual TLS between two machines over a connected socket pair: which
// certificates and host names are accepted, what each side proves, and
// the private-key file checks made before any connection.
#include "runtime/net/TlsTransport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "TestMaterial.h"

namespace {

// Case is ignored. If either name is short, the first labels are compared, so "alpha" fits
// "alpha.cluster.example"; two full names must agree throughout, so "alpha.other.example" does not
// fit it. An empty first label matches nothing, and an empty proved name fails even when an
// address was asked for.
TEST(ProvedHostMatches, TheAskedHostMustBeTheMachineTheCertificateProves) {
    struct Case {
        const char *requested;
        const char *proved;
        bool matches;
    };
    const Case cases[] = {
        {"alpha", "alpha", true},
        {"ALPHA", "alpha", true},
        {"alpha", "alpha.cluster.example", true},
        {"alpha.cluster.example", "alpha", true},
        {"alpha.cluster.example", "Alpha.Cluster.Example", true},
        {"alpha.cluster.example", "alpha.other.example", false},
        {"alpha", "beta", false},
        {"alpha", "alphabet", false},
        {"alphabet", "alpha", false},
        {"alpha", "alpha-1.cluster.example", false},
        {".cluster.example", "alpha", false},
        {"alpha", ".cluster.example", false},
        {"alpha", "", false},
        {"127.0.0.1", "", false},
        // An address or the loopback name cannot be compared with a name:
        // any pinned machine is what was reached.
        {"127.0.0.1", "alpha", true},
        {"::1", "alpha", true},
        {"10.1.2.3", "alpha", true},
        {"localhost", "alpha", true},
        {"", "alpha", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.requested) + " / " + c.proved);
        EXPECT_EQ(provedHostMatches(c.requested, c.proved), c.matches);
    }
}

// One machine's files: key, certificate, and the shared authorized keys.
struct Machine {
    std::string keyPath, certPath;
    TestKey key;
    TestCert cert;
};

class MachineTlsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        authorized = std::make_shared<AuthorizedKeys>();
        make(alpha, "alpha", true);
        make(tester, "tester", true);
        make(intruder, "tester", false);  // the right name, an unpinned key
        // Pinned, but with a validity that has already ended, so the dates are the sole ground for
        // refusing it.
        make(expired, "old", true, -7200, -3600);
    }
    void make(Machine &m, const char *name, bool pinned, long from = -300, long to = 86400) {
        // The serial keeps file names apart when two machines share a name. In the first test to
        // run, tester gets "tester2" and intruder "tester3"; without it the intruder's key and
        // certificate would overwrite the tester's.
        static int serial = 0;
        std::string base = dir / (std::string(name) + std::to_string(++serial));
        m.keyPath = base + ".key";
        m.certPath = base + ".crt";
        m.key = newTestKey();
        m.cert = newTestCert(m.key.get(), name, from, to);
        ASSERT_TRUE(m.cert);
        ASSERT_TRUE(writeKeyFile(m.keyPath, m.key.get()));
        ASSERT_TRUE(writeCertFile(m.certPath, m.cert.get()));
        string why;
        if (pinned) {
            ASSERT_EQ(authorized->add(m.cert.get(), why), 0) << why.c_str();
        }
    }
    // Contexts share the fixture's list of authorized keys. With no known function, a pinned and
    // valid certificate is enough; a function given here can still turn a pinned machine away. A
    // failure to create is recorded and null is returned.
    std::shared_ptr<TlsContext> context(const Machine &m, int timeoutMs = 10000,
                                        std::function<bool(const string &)> known = nullptr) {
        TlsContext::Settings s;
        s.keyPath = m.keyPath.c_str();
        s.certPath = m.certPath.c_str();
        s.authorized = authorized;
        s.handshakeTimeoutMs = timeoutMs;
        s.machineKnown = std::move(known);
        string why;
        auto c = TlsContext::create(s, why);
        EXPECT_NE(c, nullptr) << why.c_str();
        return c;
    }

    // server and client hold what establish() returned, 1 for an accepted peer and 0 for a refused
    // one. The proved names stay empty on a side that has no peer identity.
    struct Outcome {
        int server = -1, client = -1;
        std::string serverProved, clientProved;
        bool exchanged = false;  // a byte went each way
    };
    // Runs both handshakes over a socket pair, then one byte each way when
    // both sides accepted.
    Outcome connect(std::shared_ptr<TlsContext> server, std::shared_ptr<TlsContext> client,
                    const char *host) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        TlsTransport serverSide(fds[0], server, true, string());
        TlsTransport clientSide(fds[1], client, false, string(host));
        Outcome o;
        // Each side of a handshake waits for messages from the other, so running both in one
        // thread would block. o.server is read after the join.
        std::thread accepting([&] { o.server = serverSide.establish(); });
        o.client = clientSide.establish();
        // Must come before the join: a server still waiting for the client's next message then
        // sees the connection end instead of sitting out its handshake time-out.
        if (!o.client) clientSide.shutdown();
        accepting.join();
        if (o.server && serverSide.peerIdentity())
            o.serverProved = serverSide.peerIdentity()->machine.c_str();
        if (o.client && clientSide.peerIdentity())
            o.clientProved = clientSide.peerIdentity()->machine.c_str();
        if (o.server && o.client) {
            char ping = 'p', got = 0;
            std::thread answer([&] {
                char in = 0;
                if (serverSide.read(&in, 1) == 1) serverSide.write("a", 1);
            });
            // The chain sends the ping before it waits for the reply, and 'a' is sent only after
            // the server has read a byte, so a true result proves both directions.
            o.exchanged =
                clientSide.write(&ping, 1) == 1 && clientSide.read(&got, 1) == 1 && got == 'a';
            answer.join();
        }
        return o;
    }

    ScratchDir dir;
    std::shared_ptr<AuthorizedKeys> authorized;
    Machine alpha, tester, intruder, expired;
};

TEST_F(MachineTlsTest, BothSidesProveTheirMachineAndOnlyThenExchange) {
    auto server = context(alpha);
    auto client = context(tester);
    ASSERT_TRUE(server && client);
    for (const char *host : {"alpha", "Alpha", "alpha.cluster.example", "127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        Outcome o = connect(server, client, host);
        EXPECT_EQ(o.server, 1);
        EXPECT_EQ(o.client, 1);
        EXPECT_EQ(o.serverProved, "tester");
        EXPECT_EQ(o.clientProved, "alpha");
        EXPECT_TRUE(o.exchanged);
    }
}

TEST_F(MachineTlsTest, APinnedServerThatIsNotTheAskedHostIsRefusedByTheClient) {
    auto server = context(alpha);
    auto client = context(tester);
    ASSERT_TRUE(server && client);
    // The server's certificate is pinned and in date, so the name is what fails. "tester" is
    // itself a pinned machine, which does not help: the server proved to be alpha.
    for (const char *host : {"beta", "alphabet", "tester", "beta.cluster.example"}) {
        SCOPED_TRACE(host);
        Outcome o = connect(server, client, host);
        EXPECT_EQ(o.client, 0);
        EXPECT_FALSE(o.exchanged);
    }
}

TEST_F(MachineTlsTest, ACertificateThatIsNotPinnedOrOutOfDateOrUnconfiguredIsRefused) {
    auto server = context(alpha);
    ASSERT_TRUE(server);
    struct Case {
        const char *what;
        std::shared_ptr<TlsContext> server, client;
    };
    // Uses alpha's own key and certificate but knows no machine except beta. The tester is pinned
    // and in date, so it is this function that turns it away.
    auto onlyBeta = context(alpha, 10000, [](const string &m) { return m == "beta"; });
    const Case cases[] = {
        {"an unpinned client", server, context(intruder)},
        {"an expired pinned client", server, context(expired)},
        {"a client that is not a configured machine", onlyBeta, context(tester)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.server && c.client);
        Outcome o = connect(c.server, c.client, "alpha");
        // The client's result is not compared: under TLS 1.3 a client can finish its handshake
        // before the server has judged its certificate.
        EXPECT_EQ(o.server, 0);
        EXPECT_FALSE(o.exchanged);
    }
    // A client refuses an unpinned or expired server the same way.
    for (const Machine *m : {&intruder, &expired}) {
        // An address matches any proved name, so the refusal has to come from the missing pin or
        // the dates and not from the host name.
        Outcome o = connect(context(*m), context(tester), "127.0.0.1");
        EXPECT_EQ(o.client, 0);
        EXPECT_FALSE(o.exchanged);
    }
}

TEST_F(MachineTlsTest, ASilentOrPlainPeerIsDroppedAndNeverReadFrom) {
    // A short handshake time-out, because the silent peer below is given up only when it runs out.
    auto server = context(alpha, 300);
    ASSERT_TRUE(server);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    {
        // The other end stays open and unwritten until after this block, so establish() sees no
        // end of file and has to stop by its time-out.
        TlsTransport silent(fds[0], server, true, string());
        EXPECT_EQ(silent.establish(), 0);  // within the handshake time-out
        EXPECT_EQ(silent.peerIdentity(), nullptr);
        char c;
        EXPECT_EQ(silent.read(&c, 1), -1);
        EXPECT_EQ(silent.write("x", 1), -1);
        EXPECT_EQ(silent.establish(), 0);  // a failed attempt is not repeated
    }
    close(fds[1]);
    // A peer speaking the plain record protocol instead of TLS.
    const char plain[] = "\x80\x00\x00\x08plainrec";
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // Sends 12 bytes without the string's closing null: a four-byte record mark (last-fragment bit
    // and length 8) and the eight letters. They fit the socket buffer, so this write can finish
    // before anyone reads.
    ASSERT_EQ(write(fds[1], plain, sizeof plain - 1), static_cast<ssize_t>(sizeof plain - 1));
    TlsTransport plainPeer(fds[0], server, true, string());
    EXPECT_EQ(plainPeer.establish(), 0);
    close(fds[1]);
}

TEST_F(MachineTlsTest, APrivateKeyFileOthersMayReadOrThatIsNotThisDaemonsIsRefused) {
    struct Case {
        const char *what;
        mode_t mode;
        uid_t owner;
        bool accepted;
    };
    const uid_t me = geteuid();
    // No permission bit for group or others is accepted, not just the read bits: 0610 gives the
    // group execute alone and is still refused.
    const Case cases[] = {
        {"0600, ours", 0600, me, true},
        {"0400, ours", 0400, me, true},
        {"0640", 0640, me, false},
        {"0644", 0644, me, false},
        {"0604", 0604, me, false},
        {"0610", 0610, me, false},
        {"0600, another user's", 0600, 65534, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.owner != me && me != 0) continue;  // only root can give a file away
        ASSERT_EQ(chmod(alpha.keyPath.c_str(), c.mode), 0);
        ASSERT_EQ(chown(alpha.keyPath.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        TlsContext::Settings s;
        s.keyPath = alpha.keyPath.c_str();
        s.certPath = alpha.certPath.c_str();
        s.authorized = authorized;
        string why;
        auto made = TlsContext::create(s, why);
        EXPECT_EQ(made != nullptr, c.accepted) << why.c_str();
        if (!c.accepted) {
            // The same wording is expected for a wrong owner as for a wrong mode.
            EXPECT_NE(std::string(why.c_str()).find("may be read by others"), std::string::npos)
                << why.c_str();
        }
    }
    // The loop leaves the key with the mode, and as root also the owner, of its last case. Without
    // putting both back, the rows below that use this key would fail on the file check instead of
    // for their own reason.
    ASSERT_EQ(chown(alpha.keyPath.c_str(), me, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(chmod(alpha.keyPath.c_str(), 0600), 0);

    struct Refusal {
        const char *what;
        std::string key, cert;
        bool noneAuthorized;
        const char *reason;
    };
    // Each row has one thing wrong. In the second, both files are good but the key belongs to the
    // tester and the certificate to alpha.
    const Refusal refusals[] = {
        {"a missing key", dir / "none.key", alpha.certPath, false, "cannot read the private key"},
        {"a key that is not the certificate's", tester.keyPath, alpha.certPath, false,
         "cannot use the certificate"},
        {"a missing certificate", alpha.keyPath, dir / "none.crt", false,
         "cannot use the certificate"},
        {"no authorized machines", alpha.keyPath, alpha.certPath, true, "no machine"},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.what);
        TlsContext::Settings s;
        s.keyPath = r.key.c_str();
        s.certPath = r.cert.c_str();
        // An empty list means no peer could ever be accepted, so creation itself has to fail.
        s.authorized = r.noneAuthorized ? std::make_shared<AuthorizedKeys>() : authorized;
        string why;
        EXPECT_EQ(TlsContext::create(s, why), nullptr);
        EXPECT_NE(std::string(why.c_str()).find(r.reason), std::string::npos) << why.c_str();
    }
}
}  // namespace
