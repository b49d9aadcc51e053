// The execution daemon with the real step starter: a daemon killed while
// the starter runs its step is followed by one that takes the step up from
// its status file, and the step's end reaches the job-queue daemon
// through the new daemon.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/net/Socket.h"
#include "runtime/security/test/SecurityTestUsers.h"
#include "testing/JobStartStandin.h"
#include "testing/StartdSite.h"
#include "testing/StatusSinkStandin.h"

namespace {
constexpr long kWaitMs = 30000;

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(RealStarterRestart, ADaemonKilledUnderARunningStarterIsFollowedByOneThatTakesTheStepUp) {
    TestUsers &users = TestUsers::get();
    if (!users.made) GTEST_SKIP() << users.why;
    passwd *pw = getpwnam(users.first.c_str());
    ASSERT_NE(pw, nullptr);
    standin::StartdSite site("startd-real");
    ASSERT_TRUE(site.ready());
    // The starter finds zqcheckpriv beside itself.
    const std::string bin = site.dir() + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    ASSERT_EQ(symlink(TARV_STARTER, (bin + "/Tarv_starter").c_str()), 0);
    ASSERT_EQ(symlink(ZQCHECKPRIV, (bin + "/zqcheckpriv").c_str()), 0);
    const std::string home = site.dir() + "/home";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(chown(home.c_str(), pw->pw_uid, pw->pw_gid), 0);
    chmod(site.dir().c_str(), 0755);
    // The step's run directory is made there as its owner.
    chmod(site.execute().c_str(), 01777);
    site.useStarter(bin + "/Tarv_starter");
    const std::string starterLog = site.dir() + "/StarterLog";
    site.configure("STARTER_LOG = " + starterLog + "\nSTARTER_DEBUG = D_ALWAYS\n");
    // The machine under this host's own name, the name the starter knows
    // itself by.
    const std::string host = Socket::localHostName().c_str();
    site.write("Tarv_admin", host + ": type = machine\n    prestarted_starters = 0\n" +
                                 "localhost: type = machine\n127.0.0.1: type = machine\n");
    const std::string events = site.dir() + "/schedd-events";
    standin::StatusSink sink(site.scheddPort(), events);
    ASSERT_TRUE(sink.listening());
    auto all = [&] {
        std::string text = "--- schedd\n" + readFile(events) + "--- log\n" +
                           readFile(site.log()) + "--- starter\n" + readFile(starterLog);
        // A starter still running keeps its own log.
        for (const auto &e : std::filesystem::directory_iterator(site.dir()))
            if (e.path().filename().string().rfind("StarterLog.", 0) == 0)
                text += "--- " + e.path().filename().string() + "\n" + readFile(e.path());
        return text;
    };
    auto start = [&] {
        auto daemon = site.start(TARV_STARTD);
        EXPECT_TRUE(standin::waitForLines(site.log(), "Listening on stream port", 1, kWaitMs))
            << all();
        return daemon;
    };

    auto first = start();
    standin::StartOrder order;
    order.machine = host;
    order.jobNumber = 1;
    order.user = users.first;
    order.iwd = home;
    // Long enough to outlive the first daemon, short enough to end here.
    order.executable = "/bin/sleep";
    // Run where it is, not fetched from the job-queue daemon.
    order.checkpointable = true;
    order.arguments = {"4"};
    const std::string id = standin::stepIdOf(order);
    ASSERT_EQ(standin::sendJobStart(site.streamPort(), order), 1) << all();
    ASSERT_TRUE(standin::waitForLines(events, "63 " + id + " RUNNING", 1, kWaitMs)) << all();
    ASSERT_EQ(first->signal(SIGKILL), 0);
    first->exitCode(kWaitMs);
    std::remove(site.log().c_str());

    auto second = start();
    // Taken up from the file and asked for its status: no recovery.
    EXPECT_TRUE(standin::waitForLines(events, "63 " + id + " RUNNING", 2, kWaitMs)) << all();
    EXPECT_TRUE(standin::waitForLines(events, "63 " + id + " COMPLETED", 1, kWaitMs)) << all();
    EXPECT_TRUE(standin::waitForLines(events, "60 " + id + " COMPLETED", 1, kWaitMs)) << all();
    const std::string log = readFile(site.log());
    EXPECT_EQ(log.find("Startd could not read Job Status File"), std::string::npos) << all();
    EXPECT_EQ(log.find("Starting Tarv_starter in recovery mode"), std::string::npos) << all();
    struct stat st {};
    EXPECT_EQ(stat((site.execute() + "/terminated/job_status." + id).c_str(), &st), 0) << all();
    ASSERT_EQ(second->signal(SIGTERM), 0);
    EXPECT_EQ(second->exitCode(kWaitMs), 0) << all();
}
}  // namespace
