// What the security process tests share: machine material under one
// scratch root, the test daemon started as a real process, the one-int
// exchanges with it, and a test user made with useradd (we run as root).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/net/Connection.h"
#include "runtime/process/Process.h"
#include "runtime/security/MachineMaterial.h"
#include "runtime/sync/Semaphore.h"

namespace SecurityTest {
constexpr long kWaitMs = 20000;

// The test user of this process (per process, so that test processes run
// side by side do not share one).
const char *testUser();
// Runs a shell command; its status as text.
std::string run(const std::string &cmd);
// Ports nothing listens on (bound once, then released).
int freePort();
int freeUdpPort();

// Material of one machine under root, its certificate copied into
// root/authorized when trusted; the paths name that directory.
MachinePaths material(const std::string &root, const std::string &name, bool trusted);

// An auth_test_daemon on loopback (see AuthTestDaemon.h), killed at the end.
class Daemon {
  public:
    Daemon(const MachinePaths *auth, const std::string &name, std::vector<std::string> extra = {});
    ~Daemon();
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;
    // Lines of the file (events or log) that hold text.
    int count(const std::string &text, const char *file = "events") const;
    // Waits (bounded) until at least n lines hold text.
    bool waitFor(const std::string &text, const char *file = "events", int n = 1) const;
    std::unique_ptr<ConnectionStream> connect() const;
    void signal(int sig) { process_.kill(sig); }
    int port() const { return port_; }
    std::string path(const char *name) const { return dir_ + "/" + name; }

  private:
    int port_;
    std::string dir_;
    Process process_;
    Event exited_;
};

bool header(ConnectionStream &c, int number);
// The daemon's one-int answer; -1000 when none came.
int answer(ConnectionStream &c);
// Echo v; the answer, or -1000.
int echo(ConnectionStream *c, int v);

// Runs body in a child process as the test user; its exit status.
int asTestUser(int (*body)(void *), void *arg);
template <class Fn>
int asTestUser(Fn fn) {
    return asTestUser([](void *f) { return (*static_cast<Fn *>(f))(); }, &fn);
}
// The test user's ids; false when there is no such user.
bool testUserIds(uid_t &uid, gid_t &gid);

// The test user and the material of four machines: alpha, beta and tester
// trusted, intruder not.
class SecurityProcess : public ::testing::Test {
  protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;
    // This process authenticates as the machine of p ("tester").
    static void actAs(const MachinePaths &p);

    static std::string root_;
    static MachinePaths alpha_, beta_, tester_, intruder_;
};
}  // namespace SecurityTest
