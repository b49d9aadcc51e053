/*
 * Gives the process tests real daemons, key material and an unprivileged account to run against.
 * The suite set-up creates the account and four machines' material under one temporary root, which
 * the tests share until the suite tear-down deletes it. A Daemon object owns one child process and
 * its directory, and tests learn what the child did by polling the files it writes there. The
 * request helpers turn a failed exchange into -1000, so a refusal can be compared like an ordinary
 * answer.
 */
#include "tests/security/SecurityTestSupport.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "runtime/net/RouteFlag.h"
#include "runtime/net/Socket.h"
#include "runtime/security/MachineAuth.h"
#include "tests/security/AuthTestDaemon.h"

namespace SecurityTest {
namespace {
// The process id keeps test processes running at the same time from sharing, and deleting, one
// account. It is read before any fork here, so children see the same name.
const std::string testUserName = "tvxsec" + std::to_string(getpid());

void removeTestUser() {
    run(std::string("userdel -r ") + testUser() + " >/dev/null 2>&1");
    run(std::string("groupdel ") + testUser() + " >/dev/null 2>&1");
}

// Binding port 0 lets the kernel pick an unused port. Closing the socket frees it for the daemon
// but does not reserve it.
int freeOf(int kind) {
    int fd = Socket::listenInet("127.0.0.1", 0, kind);
    int port = Socket::localPort(fd);
    close(fd);
    return port;
}
}  // namespace

const char *testUser() {
    return testUserName.c_str();
}

// The text is the raw wait status, not the exit code: success is "0", while a command exiting with
// 1 gives "256".
std::string run(const std::string &cmd) {
    return std::to_string(system(cmd.c_str()));
}

int freePort() {
    return freeOf(SOCK_STREAM);
}
int freeUdpPort() {
    return freeOf(SOCK_DGRAM);
}

MachinePaths material(const std::string &root, const std::string &name, bool trusted) {
    MachinePaths p;
    p.keyPath = (root + "/" + name + "/private/key.pem").c_str();
    p.certPath = (root + "/" + name + "/cert.pem").c_str();
    // The material is created with a key directory of its own; only afterwards does the result
    // point at the shared one, which holds just the trusted certificates.
    p.authorizedKeysDir = (root + "/" + name + "/own_keys").c_str();
    string message;
    EXPECT_EQ(MachineMaterial::create(p, name.c_str(), message), 0) << message.c_str();
    if (trusted)
        run("cp " + std::string(p.certPath.c_str()) + " " + root + "/authorized/" + name + ".pem");
    p.authorizedKeysDir = (root + "/authorized").c_str();
    return p;
}

Daemon::Daemon(const MachinePaths *auth, const std::string &name, std::vector<std::string> extra)
    : port_(freePort()) {
    char dir[] = "/tmp/auth-daemon-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    chmod(dir, 0755);
    std::vector<string> argv =
        AuthTest::authTestDaemonArgs(dir_.c_str(), port_, name.c_str(), auth);
    argv.insert(argv.end(), {"-t", "2000"});
    for (const std::string &e : extra) argv.emplace_back(e.c_str());
    EXPECT_GT(process_.spawnv(&exited_, AUTH_TEST_DAEMON, argv), 0);
    EXPECT_TRUE(waitFor("ready")) << "daemon " << name << " did not start";
}

Daemon::~Daemon() {
    if (!process_.reaped()) {
        process_.kill(SIGKILL);
        process_.waitForExit(kWaitMs);
    }
    run("rm -rf " + dir_);
}

// Counts matching lines, not occurrences; a file that does not exist yet counts as 0, so polling
// may begin early.
int Daemon::count(const std::string &text, const char *file) const {
    std::ifstream in(dir_ + "/" + file);
    int n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

bool Daemon::waitFor(const std::string &text, const char *file, int n) const {
    for (long waited = 0; waited < kWaitMs; waited += 10) {
        if (count(text, file) >= n) return true;
        usleep(10000);
    }
    return false;
}

std::unique_ptr<ConnectionStream> Daemon::connect() const {
    int error = 0;
    return Connection::open("127.0.0.1", port_, SOCK_STREAM, &error);
}

bool header(ConnectionStream &c, int number) {
    return Connection::writeHeader(c, RouteFlag::make(ZQ_ROUTE_API, ZQ_ROUTE_SCHEDD, number), 210);
}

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

bool testUserIds(uid_t &uid, gid_t &gid) {
    passwd *pw = getpwnam(testUser());
    if (!pw) return false;
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    return true;
}

// Groups must be dropped before the user id, because after setuid the child may no longer change
// them. The child leaves through _exit so that it does not run the parent's exit handlers. 99
// means the privileges could not be dropped, -1 that there is no account or the child did not exit
// normally.
int asTestUser(int (*body)(void *), void *arg) {
    uid_t uid;
    gid_t gid;
    if (!testUserIds(uid, gid)) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(99);
        _exit(body(arg));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string SecurityProcess::root_;
MachinePaths SecurityProcess::alpha_, SecurityProcess::beta_, SecurityProcess::tester_,
    SecurityProcess::intruder_;

void SecurityProcess::SetUpTestSuite() {
    removeTestUser();
    ASSERT_EQ(run(std::string("useradd -M -s /usr/sbin/nologin ") + testUser()), "0");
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

void SecurityProcess::TearDownTestSuite() {
    MachineAuth::uninstall();
    run("rm -rf " + root_);
    removeTestUser();
}

void SecurityProcess::SetUp() {
    Connection::Limits l;
    l.receiveTimeoutMs = 10000;
    l.sendTimeoutMs = 10000;
    l.connectTimeoutMs = 5000;
    Connection::setLimits(l);
    MachineAuth::uninstall();
}

void SecurityProcess::TearDown() {
    MachineAuth::uninstall();
}

// The machine name stays "tester" whichever material is given, so only the key and certificate
// change.
void SecurityProcess::actAs(const MachinePaths &p) {
    MachineAuth::Settings s;
    s.paths = p;
    s.machineName = "tester";
    string why;
    ASSERT_EQ(MachineAuth::install(s, why), 0) << why.c_str();
}
}  // namespace SecurityTest
