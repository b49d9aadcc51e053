// The real job-queue daemon and a local user made with useradd: the Unix
// socket is open to every user (submit commands need it), yet the orders
// that only this machine or the central manager may give are refused to an
// unprivileged local process and change nothing; root still gives them.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "runtime/model/Job.h"
#include "runtime/net/Connection.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/net/Socket.h"
#include "runtime/security/test/SecurityTestUsers.h"
#include "runtime/store/JobQueue.h"
#include "schedd/ScheddModel.h"
#include "testing/SubmitStandin.h"
#include "testing/SubmitStandinSite.h"

namespace {
using standin::SiteProgram;
using standin::SubmitSite;

constexpr long kWaitMs = 20000;
constexpr const char *kDebugFlags = "0x100088";
constexpr const char *kFiltered = "Filter prevented transaction from executing";

std::unique_ptr<SiteProgram> startDaemon(const SubmitSite &site) {
    auto daemon = standin::startScheddOn(TARV_SCHEDD, site);
    EXPECT_TRUE(daemon->started());
    EXPECT_TRUE(standin::waitUntilAnswering(site, kWaitMs))
        << "the daemon does not answer on " << site.unixPath();
    return daemon;
}

void stopDaemon(SiteProgram &daemon) {
    ASSERT_EQ(daemon.signal(SIGTERM), 0);
    ASSERT_EQ(daemon.exitCode(kWaitMs), 0);
}

// The job numbers in the stopped daemon's job queue.
std::set<int> queuedJobs(const SubmitSite &site) {
    installScheddModel();
    std::set<int> jobs;
    JobQueue queue(
        site.queuePath().c_str(), O_RDONLY, 0, [](const char *) {}, JobQueue::JOB_QUEUE);
    EXPECT_GE(queue.scan([&jobs](Job *job) {
        jobs.insert(job->number());
        job->deallocate();
        return 0;
    }),
              0);
    return jobs;
}

// The spool files of job number key.
std::vector<std::string> spoolFilesOf(const SubmitSite &site, int key) {
    std::vector<std::string> out;
    char prefix[32];
    snprintf(prefix, sizeof prefix, "job%06d", key);
    DIR *dir = opendir(site.spool().c_str());
    if (!dir) return out;
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.rfind(prefix, 0) == 0) out.push_back(name);
    }
    closedir(dir);
    return out;
}

// A job of root's; its number.
int submitRootJob(const SubmitSite &site) {
    standin::JobShape shape;
    shape.owner = "root";
    shape.executableSizes = {2048};
    standin::JobNumber number;
    EXPECT_TRUE(standin::submitOnce(site.unixPath(), shape, &number).stored());
    return number.number;
}

struct Order {
    std::string socket;
    int number = 0;
    int value = 0;
};

// Sends the order (its header and one integer in one record) on a
// connection of its own and waits until the daemon has ended the
// connection, so that the order was judged; 0 then.
int sendOrder(const Order &order) {
    int error = 0;
    auto c = Connection::openUnix(order.socket.c_str(), SOCK_STREAM, &error);
    if (!c) return 1;
    int value = order.value;
    if (!Connection::writeHeader(
            *c, RouteFlag::make(ZQ_ROUTE_MASTER, ZQ_ROUTE_SCHEDD, order.number), 210) ||
        !c->route(value) || !c->endofrecord(1))
        return 2;
    if (shutdown(c->get_fd(), SHUT_WR) != 0) return 4;
    char byte;
    while (read(c->get_fd(), &byte, 1) > 0) {
    }
    return 0;
}

// In a child: the order sent as the first test user.
int sendAsTestUser(void *arg) {
    passwd *pw = getpwnam(TestUsers::get().first.c_str());
    if (!pw || setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0)
        return 10;
    return sendOrder(*static_cast<Order *>(arg));
}

class LocalPeerFilterProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        users = &TestUsers::get();
        ASSERT_TRUE(users->made) << users->why;
        Connection::Limits l;
        l.receiveTimeoutMs = kWaitMs;
        l.sendTimeoutMs = kWaitMs;
        l.connectTimeoutMs = 5000;
        Connection::setLimits(l);
        ASSERT_TRUE(site.ready());
        // The filter line is logged under the transaction flags.
        site.configure("", kDebugFlags);
    }

    // Sends the order as the test user, then as root; each must be refused
    // (or not) with the filter line.
    void judge(const char *name, int number, int value, bool rootPasses = true) {
        SCOPED_TRACE(name);
        Order order{site.unixPath(), number, value};
        int filtered = standin::countLines(site.log(), kFiltered);
        ASSERT_EQ(inChild(sendAsTestUser, &order), 0);
        EXPECT_EQ(standin::countLines(site.log(), kFiltered), filtered + 1)
            << "the test user's order was not refused";
        if (!rootPasses) return;
        ASSERT_EQ(sendOrder(order), 0);
        EXPECT_EQ(standin::countLines(site.log(), kFiltered), filtered + 1)
            << "root's order was refused";
    }

    TestUsers *users = nullptr;
    SubmitSite site{"local-peer-filter"};
};

TEST_F(LocalPeerFilterProcess, OrdersOfThisMachineComeOnlyFromRootOrTheAdministrator) {
    auto daemon = startDaemon(site);
    const int kept = submitRootJob(site);
    const int cleared = submitRootJob(site);
    ASSERT_GT(kept, 0);
    ASSERT_GT(cleared, 0);
    const std::vector<std::string> keptFiles = spoolFilesOf(site, kept);
    ASSERT_FALSE(keptFiles.empty());

    // The test user clears root's job; root clears its other job.
    {
        SCOPED_TRACE("ClearJobQueueKey");
        Order order{site.unixPath(), 152, kept};
        int filtered = standin::countLines(site.log(), kFiltered);
        ASSERT_EQ(inChild(sendAsTestUser, &order), 0);
        EXPECT_EQ(standin::countLines(site.log(), kFiltered), filtered + 1);
        order.value = cleared;
        ASSERT_EQ(sendOrder(order), 0);
        EXPECT_EQ(standin::countLines(site.log(), kFiltered), filtered + 1);
    }
    // The drain, CM_Notify, ControlAccounting and RESD_Notify as the user
    // only: what root's would change is not this test's concern.
    const struct {
        const char *name;
        int number;
    } cases[] = {{"DrainSchedd", 45}, {"CM_Notify", 67}, {"ControlAccounting", 113},
                 {"RESD_Notify", 193}};
    for (const auto &c : cases) judge(c.name, c.number, 0, false);
    EXPECT_GE(standin::countLines(site.log(), "not as root or the administrator"), 5);

    // Nothing the user sent changed the queue or the spool, also across a
    // restart; root's order did.
    stopDaemon(*daemon);
    daemon = startDaemon(site);
    stopDaemon(*daemon);
    const std::set<int> jobs = queuedJobs(site);
    EXPECT_EQ(jobs.count(kept), 1u);
    EXPECT_EQ(jobs.count(cleared), 0u);
    EXPECT_EQ(spoolFilesOf(site, kept), keptFiles);
    EXPECT_TRUE(spoolFilesOf(site, cleared).empty());
}

TEST_F(LocalPeerFilterProcess, OrdersOfACentralManagerOnThisHostComeOnlyFromRootOrTheAdministrator) {
    site.configure("CENTRAL_MANAGER_LIST = " + std::string(Socket::localHostName().c_str()) + "\n",
                   kDebugFlags);
    auto daemon = startDaemon(site);
    const struct {
        const char *name;
        int number;
    } cases[] = {{"JobStart", 3}, {"JobFlags", 4}, {"JobRemove", 6}};
    for (const auto &c : cases) judge(c.name, c.number, 0);
}
}  // namespace
