// Authenticated machines and users with real processes: daemons holding
// machine certificates exchange transactions over mutual TLS on loopback;
// unknown certificates, false user names, replayed credentials and
// unprivileged starter peers are refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/net/RouteFlag.h"
#include "runtime/net/Socket.h"
#include "runtime/security/MachineAuth.h"
#include "tests/security/AuthTestDaemon.h"
#include "tests/security/SecurityTestSupport.h"

namespace {
using namespace SecurityTest;

int claim(ConnectionStream *c, const char *user) {
    string u(user);
    if (!c || !header(*c, AuthTest::kClaim) || !c->route(u) || !c->endofrecord(1)) return -1000;
    return answer(*c);
}

std::vector<char> vouch(const std::string &unixPath) {
    int error = 0;
    auto c = Connection::openUnix(unixPath.c_str(), SOCK_STREAM, &error);
    std::vector<char> bytes;
    if (!c || !header(*c, AuthTest::kVouch) || !c->endofrecord(1)) return bytes;
    c->decode();
    if (!c->skiprecord() || !c->routeBytes(bytes)) bytes.clear();
    return bytes;
}

int present(ConnectionStream *c, std::vector<char> credential, const char *user) {
    string u(user);
    if (!c || !header(*c, AuthTest::kPresent) || !c->routeBytes(credential) || !c->route(u) ||
        !c->endofrecord(1))
        return -1000;
    return answer(*c);
}

// Versions: the version the daemon has recorded for machine and the one the
// request is answered in, the request's header claiming version.
struct Versions {
    int recorded = -1000;
    int inForce = -1000;
};
Versions versions(ConnectionStream *c, int version, const std::string &machine) {
    Versions v;
    string name(machine.c_str());
    if (!c ||
        !Connection::writeHeader(
            *c, RouteFlag::make(ZQ_ROUTE_API, ZQ_ROUTE_SCHEDD, AuthTest::kVersions), version) ||
        !c->route(name) || !c->endofrecord(1))
        return v;
    c->decode();
    if (!c->skiprecord() || !c->route(v.recorded) || !c->route(v.inForce)) return Versions();
    return v;
}

TEST_F(SecurityProcess, MaterialIsPrivateAndNeverReplaced) {
    struct stat st {};
    ASSERT_EQ(stat(alpha_.keyPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((root_ + "/alpha/private").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(stat((root_ + "/alpha/own_keys/alpha.pem").c_str(), &st), 0);
    string message;
    EXPECT_EQ(MachineMaterial::create(alpha_, "alpha", message), -1);
    EXPECT_NE(message.find('a'), -1);
}

TEST_F(SecurityProcess, TwoAuthenticatedDaemonsExchangeAndThePeerIsTheProvedMachine) {
    Daemon alpha(&alpha_, "alpha");
    Daemon beta(&beta_, "beta");
    actAs(tester_);
    auto c = alpha.connect();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(echo(c.get(), 41), 42);
    EXPECT_TRUE(alpha.waitFor("echo 41 from tester"));
    // alpha relays to beta over its own authenticated connection.
    string host("127.0.0.1");
    int port = beta.port(), v = 7;
    ASSERT_TRUE(header(*c, AuthTest::kRelay) && c->route(host) && c->route(port) && c->route(v) &&
                c->endofrecord(1));
    EXPECT_EQ(answer(*c), 8);
    EXPECT_TRUE(beta.waitFor("echo 7 from alpha"));
}

TEST_F(SecurityProcess, AHeadersVersionIsRecordedOnlyForTheMachineAConnectionProved) {
    std::string path = root_ + "/cmd.sock";
    Daemon alpha(&alpha_, "alpha", {"-u", path});
    const std::string local = Socket::localHostName().c_str();
    // An unprivileged local user claims version 90: its own request is
    // answered in it, and nothing is recorded for this machine.
    int status = asTestUser([&] {
        int error = 0;
        auto claiming = Connection::openUnix(path.c_str(), SOCK_STREAM, &error);
        Versions v = versions(claiming.get(), 90, local);
        return v.recorded == 0 && v.inForce == 90 ? 0 : 10 + (v.recorded == 90);
    });
    EXPECT_EQ(status, 0);
    int error = 0;
    auto other = Connection::openUnix(path.c_str(), SOCK_STREAM, &error);
    Versions v = versions(other.get(), 210, local);
    EXPECT_EQ(v.recorded, 0);
    EXPECT_EQ(v.inForce, 210);
    // An authenticated machine's claim is recorded for that machine.
    actAs(tester_);
    auto proved = alpha.connect();
    v = versions(proved.get(), 150, "tester");
    EXPECT_EQ(v.recorded, 150);
    EXPECT_EQ(v.inForce, 150);
    v = versions(other.get(), 210, "tester");
    EXPECT_EQ(v.recorded, 150);
    EXPECT_EQ(v.inForce, 210);
    unlink(path.c_str());
}

TEST_F(SecurityProcess, UnauthorizedOrPlainPeersAreRefusedBeforeAnyTransactionRuns) {
    Daemon alpha(&alpha_, "alpha");
    actAs(intruder_);  // a certificate not in the authorized keys
    EXPECT_EQ(echo(alpha.connect().get(), 1), -1000);
    MachineAuth::uninstall();  // no TLS at all
    EXPECT_EQ(echo(alpha.connect().get(), 2), -1000);
    EXPECT_TRUE(alpha.waitFor("not authenticated", "log"));
    EXPECT_EQ(alpha.count("echo"), 0);
    // The daemon still serves an authorized machine afterwards.
    actAs(tester_);
    EXPECT_EQ(echo(alpha.connect().get(), 3), 4);
}

TEST_F(SecurityProcess, AClientThatIsNotTheServersMachineIsRefusedByName) {
    Daemon alpha(&alpha_, "alpha");
    actAs(tester_);
    int error = 0;
    // A name the certificate does not prove: the client refuses the server.
    auto wrong = Connection::open("beta", alpha.port(), SOCK_STREAM, &error);
    EXPECT_EQ(wrong, nullptr);
}

TEST_F(SecurityProcess, AUserClaimingAnotherUsersNameOverTheUnixSocketIsRefused) {
    std::string path = root_ + "/cmd.sock";
    Daemon alpha(nullptr, "alpha", {"-u", path});
    int status = asTestUser([&] {
        int error = 0;
        auto asRoot = Connection::openUnix(path.c_str(), SOCK_STREAM, &error);
        int refused = claim(asRoot.get(), "root");
        auto asSelf = Connection::openUnix(path.c_str(), SOCK_STREAM, &error);
        int accepted = claim(asSelf.get(), testUser());
        return refused == 0 && accepted == 1 ? 0 : 10 + refused * 2 + accepted;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(alpha.waitFor(std::string("claim refused: The request names the user root, but "
                                          "it comes from ") +
                              testUser()));
    EXPECT_TRUE(alpha.waitFor(std::string("claim ") + testUser() + " accepted"));
    unlink(path.c_str());
}

TEST_F(SecurityProcess, ASignedUserCredentialIsAcceptedOnceAndNeverReplayedOrAltered) {
    std::string path = root_ + "/vouch.sock";
    Daemon alpha(&alpha_, "alpha", {"-u", path});
    Daemon beta(&beta_, "beta");
    std::vector<char> credential = vouch(path);
    ASSERT_FALSE(credential.empty());
    actAs(tester_);
    auto c = beta.connect();
    EXPECT_EQ(present(c.get(), credential, "nobody"), 0);  // signed for root, not nobody
    std::vector<char> fresh = vouch(path);
    EXPECT_EQ(present(c.get(), fresh, "root"), 1);
    EXPECT_EQ(present(c.get(), fresh, "root"), 0);
    EXPECT_TRUE(beta.waitFor("replayed"));
    std::vector<char> altered = vouch(path);
    altered[6] ^= 1;  // the user id
    EXPECT_EQ(present(c.get(), altered, "root"), 0);
    EXPECT_TRUE(beta.waitFor("signature of the user credential is not valid"));
    unlink(path.c_str());
}

TEST_F(SecurityProcess, TheStarterSocketIsPrivateAndRefusesAnUnprivilegedPeer) {
    char dir[] = "/tmp/auth-starter-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    chmod(dir, 0755);  // nobody else may write here: the listener uses it as it is
    std::string path = std::string(dir) + "/starter.sock";
    Daemon alpha(nullptr, "alpha", {"-s", path});
    struct stat st {};
    ASSERT_EQ(stat(dir, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    int error = 0;
    auto root = Connection::openUnix(path.c_str(), SOCK_STREAM, &error, LocalPeerRule::Privileged);
    EXPECT_EQ(echo(root.get(), 5), 6);
    // Past the file modes (loosened here on purpose), SO_PEERCRED still
    // refuses the unprivileged user.
    chmod(dir, 0755);
    chmod(path.c_str(), 0666);
    int status = asTestUser([&] {
        int err = 0;
        auto c = Connection::openUnix(path.c_str(), SOCK_STREAM, &err);
        return c && echo(c.get(), 9) == -1000 ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(alpha.waitFor("only root or the administrator may connect", "log"));
    EXPECT_EQ(alpha.count("echo 9"), 0);
    run(std::string("rm -rf ") + dir);
}
}  // namespace
