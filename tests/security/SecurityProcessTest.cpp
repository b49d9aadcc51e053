// Authenticated machines and users with real processes: daemons holding
// machine certificates exchange transactions over mutual TLS on loopback;
// unknown certificates, false user names, replayed credentials and
// unprivileged starter peers are refused.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "runtime/net/Connection.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/net/Socket.h"
#include "runtime/process/Process.h"
#include "runtime/security/MachineAuth.h"
#include "runtime/security/MachineMaterial.h"
#include "runtime/sync/Semaphore.h"
#include "tests/security/AuthTestDaemon.h"

namespace {
constexpr long kWaitMs = 20000;
// Per process, so that test processes run side by side do not share one.
const std::string testUserName = "tvxsec" + std::to_string(getpid());
const char *const kTestUser = testUserName.c_str();

std::string run(const std::string &cmd) {
    return std::to_string(system(cmd.c_str()));
}

void removeTestUser() {
    run(std::string("userdel -r ") + kTestUser + " >/dev/null 2>&1");
    run(std::string("groupdel ") + kTestUser + " >/dev/null 2>&1");
}

int freePort() {
    int fd = Socket::listenInet("127.0.0.1", 0, SOCK_STREAM);
    int port = Socket::localPort(fd);
    close(fd);
    return port;
}

// Material of one machine under root, its certificate copied into the
// shared authorized-keys directory when trusted.
MachinePaths material(const std::string &root, const std::string &name, bool trusted) {
    MachinePaths p;
    p.keyPath = (root + "/" + name + "/private/key.pem").c_str();
    p.certPath = (root + "/" + name + "/cert.pem").c_str();
    p.authorizedKeysDir = (root + "/" + name + "/own_keys").c_str();
    string message;
    EXPECT_EQ(MachineMaterial::create(p, name.c_str(), message), 0) << message.c_str();
    if (trusted)
        run("cp " + std::string(p.certPath.c_str()) + " " + root + "/authorized/" + name + ".pem");
    p.authorizedKeysDir = (root + "/authorized").c_str();
    return p;
}

class Daemon {
  public:
    Daemon(const MachinePaths *auth, const std::string &name, std::vector<std::string> extra = {})
        : port_(freePort()) {
        char dir[] = "/tmp/auth-daemon-XXXXXX";
        EXPECT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        chmod(dir, 0755);
        std::vector<string> argv = {"auth_test_daemon",
                                    "-f",
                                    "-a",
                                    "127.0.0.1",
                                    "-p",
                                    string(port_),
                                    "-o",
                                    dir_.c_str(),
                                    "-l",
                                    (dir_ + "/log").c_str(),
                                    "-n",
                                    name.c_str(),
                                    "-t",
                                    "2000"};
        if (auth)
            argv.insert(argv.end(),
                        {"-K", auth->keyPath, "-C", auth->certPath, "-A", auth->authorizedKeysDir});
        for (const std::string &e : extra) argv.emplace_back(e.c_str());
        EXPECT_GT(process_.spawnv(&exited_, AUTH_TEST_DAEMON, argv), 0);
        EXPECT_TRUE(waitFor("ready")) << "daemon " << name << " did not start";
    }
    ~Daemon() {
        if (!process_.reaped()) {
            process_.kill(SIGKILL);
            process_.waitForExit(kWaitMs);
        }
        run("rm -rf " + dir_);
    }
    int count(const std::string &text, const char *file = "events") const {
        std::ifstream in(dir_ + "/" + file);
        int n = 0;
        for (std::string line; std::getline(in, line);)
            if (line.find(text) != std::string::npos) ++n;
        return n;
    }
    bool waitFor(const std::string &text, const char *file = "events") const {
        for (long waited = 0; waited < kWaitMs; waited += 10) {
            if (count(text, file) > 0) return true;
            usleep(10000);
        }
        return false;
    }
    std::unique_ptr<ConnectionStream> connect() const {
        int error = 0;
        return Connection::open("127.0.0.1", port_, SOCK_STREAM, &error);
    }
    int port() const { return port_; }
    std::string path(const char *name) const { return dir_ + "/" + name; }

  private:
    int port_;
    std::string dir_;
    Process process_;
    Event exited_;
};

bool header(ConnectionStream &c, int number) {
    return Connection::writeHeader(c, RouteFlag::make(ZQ_ROUTE_API, ZQ_ROUTE_SCHEDD, number), 210);
}

// The daemon's one-int answer; -1000 when none came.
int answer(ConnectionStream &c) {
    c.decode();
    int v = 0;
    if (!c.skiprecord() || !c.route(v)) return -1000;
    return v;
}

int echo(ConnectionStream *c, int v) {
    if (!c || !header(*c, AuthTest::kEcho) || !c->route(v) || !c->endofrecord(1)) return -1000;
    return answer(*c);
}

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

// Runs fn in a child process as the test user; its exit status.
template <class Fn>
int asTestUser(Fn fn) {
    passwd *pw = getpwnam(kTestUser);
    if (!pw) return -1;
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(99);
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SecurityProcess : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        removeTestUser();
        ASSERT_EQ(run(std::string("useradd -M -s /usr/sbin/nologin ") + kTestUser), "0");
        char dir[] = "/tmp/auth-material-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root_ = dir;
        chmod(dir, 0755);  // the test user reaches the command sockets here
        run("mkdir -p " + root_ + "/authorized");
        alpha_ = material(root_, "alpha", true);
        beta_ = material(root_, "beta", true);
        tester_ = material(root_, "tester", true);
        intruder_ = material(root_, "intruder", false);
    }
    static void TearDownTestSuite() {
        MachineAuth::uninstall();
        run("rm -rf " + root_);
        removeTestUser();
    }
    void SetUp() override {
        Connection::Limits l;
        l.receiveTimeoutMs = 10000;
        l.sendTimeoutMs = 10000;
        l.connectTimeoutMs = 5000;
        Connection::setLimits(l);
        MachineAuth::uninstall();
    }
    void TearDown() override { MachineAuth::uninstall(); }
    static void actAs(const MachinePaths &p) {
        MachineAuth::Settings s;
        s.paths = p;
        s.machineName = "tester";
        string why;
        ASSERT_EQ(MachineAuth::install(s, why), 0) << why.c_str();
    }

    static std::string root_;
    static MachinePaths alpha_, beta_, tester_, intruder_;
};
std::string SecurityProcess::root_;
MachinePaths SecurityProcess::alpha_, SecurityProcess::beta_, SecurityProcess::tester_,
    SecurityProcess::intruder_;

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
        int accepted = claim(asSelf.get(), kTestUser);
        return refused == 0 && accepted == 1 ? 0 : 10 + refused * 2 + accepted;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(alpha.waitFor(std::string("claim refused: The request names the user root, but "
                                          "it comes from ") +
                              kTestUser));
    EXPECT_TRUE(alpha.waitFor(std::string("claim ") + kTestUser + " accepted"));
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
    chmod(dir, 0755);  // the listener makes it private
    std::string path = std::string(dir) + "/starter.sock";
    Daemon alpha(nullptr, "alpha", {"-s", path});
    struct stat st {};
    ASSERT_EQ(stat(dir, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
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
