// The authorized keys re-read on SIGHUP by a running daemon: a machine
// added is accepted, a machine removed is refused from then on (its open
// connection stays), and a directory that cannot be read keeps the set in
// force.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "runtime/security/MachineAuth.h"
#include "tests/security/AuthTestDaemon.h"
#include "tests/security/SecurityTestSupport.h"

namespace {
using namespace SecurityTest;

TEST_F(SecurityProcess, AfterSighupAnAddedMachineIsAcceptedAndARemovedOneRefused) {
    std::string keys = root_ + "/reloaded";
    run("rm -rf " + keys + " && mkdir -p " + keys);
    run("cp " + root_ + "/authorized/alpha.pem " + root_ + "/authorized/tester.pem " + keys);
    MachinePaths paths = alpha_;
    paths.authorizedKeysDir = keys.c_str();
    int udp = freeUdpPort();
    Daemon alpha(&paths, "alpha", {"-d", std::to_string(udp)});

    actAs(beta_);
    EXPECT_EQ(echo(alpha.connect().get(), 1), -1000);
    actAs(tester_);
    auto kept = alpha.connect();
    ASSERT_EQ(echo(kept.get(), 2), 3);

    run("cp " + root_ + "/authorized/beta.pem " + keys);
    run("rm " + keys + "/tester.pem");
    alpha.signal(SIGHUP);
    ASSERT_TRUE(alpha.waitFor("Re-read the authorized keys", "log"));
    actAs(beta_);
    EXPECT_EQ(echo(alpha.connect().get(), 4), 5);
    actAs(tester_);
    EXPECT_EQ(echo(alpha.connect().get(), 6), -1000);
    int error = 0;
    auto dgram = Connection::open("127.0.0.1", udp, SOCK_DGRAM, &error);
    ASSERT_TRUE(dgram && header(*dgram, AuthTest::kNotice) && dgram->route(error) &&
                dgram->endofrecord(1));
    EXPECT_TRUE(alpha.waitFor("tester, which is not an authorized machine", "log"));
    // Authenticated before the re-read, the connection stays.
    EXPECT_EQ(echo(kept.get(), 8), 9);

    // A directory that cannot be read as a whole changes nothing.
    run("echo broken > " + keys + "/junk.pem");
    alpha.signal(SIGHUP);
    ASSERT_TRUE(alpha.waitFor("Cannot re-read the authorized keys", "log"));
    EXPECT_EQ(alpha.count("Re-read the authorized keys", "log"), 1);
    actAs(beta_);
    EXPECT_EQ(echo(alpha.connect().get(), 10), 11);
    actAs(tester_);
    EXPECT_EQ(echo(alpha.connect().get(), 12), -1000);
}
}  // namespace
