// The heartbeat of an interactive job against a real listener on the
// loopback: checks while it listens, the back-off of the interval, and
// the job's completion once it has stopped listening.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "schedd/HeartbeatTimer.h"
#include "schedd/test/ScheddTestSupport.h"
#include "testing/LogCapture.h"

namespace {
using namespace schedd_test;

// A listening socket on a free loopback port.
struct Listener {
    // The port stays 0 if any step of the constructor fails, so a caller must check it before
    // using the listener, as the first check test does with ASSERT_GT.
    int fd = -1, port = 0;
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        // sin_port is still zero here, so the kernel picks a free port and getsockname reads back
        // which one.
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 64) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) != 0)
            return;
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(); }
    // Runs twice when a test closes the listener itself and the destructor follows; fd = -1 turns
    // the second call into nothing, so a descriptor number reused meanwhile is not closed.
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

template <class F>
bool waitFor(F done) {
    // Up to 3000 sleeps of 10 ms, about 30 seconds. The condition is evaluated once more for the
    // result, so it must bear being asked again after it has held.
    for (int i = 0; i < 3000 && !done(); ++i) usleep(10000);
    return done();
}

TEST(HeartbeatRules, TheIntervalGrowsAtTheFifteenthThirtiethAndFortySecondTick) {
    // Zero is expected at a tick that sets no new interval: 14 and 16 give 0 on either side of 15,
    // which gives 120000 ms, two minutes.
    struct {
        int ticks, interval;
    } cases[] = {{2, 0}, {14, 0}, {15, 120000}, {16, 0}, {30, 300000}, {42, 600000}, {43, 0}};
    for (const auto &c : cases) EXPECT_EQ(HeartbeatTimer::intervalAt(c.ticks), c.interval) << c.ticks;
}

TEST(HeartbeatRules, ATimerWithoutAJobOnlyWaitsAnHour) {
    LogCapture log(D::ALWAYS);
    HeartbeatTimer timer(nullptr, nullptr);
    EXPECT_TRUE(log.has("heartbeatAPI: NULL ScheddJob received as input. Heartbeating will not "
                        "take place.\n"));
    // The 10 ms asked for here do not last: without a job the interval settles at 3600000 ms.
    timer.update_interval(10);
    EXPECT_TRUE(waitFor([&] { return timer.interval() == 3600000; }));
}

TEST(HeartbeatChecks, AListenerThatStopsIsFoundWithinThreeTriesAndItsJobIsCompleted) {
    installModel();
    machine("127.0.0.1");
    Listener api;
    ASSERT_GT(api.port, 0);
    LmJob *job = makeJob("hbhost", 3, {Step::STATE_RUNNING});
    job->setId("hbhost.3");
    job->setSubmitHost("127.0.0.1");
    job->setApiPort(api.port);
    job->setSubmitTime(1700000042);
    RecordingServices services;
    ScheddJob record(job, services);
    // Guards the two values that the callback writes. The counter is raised after both, so whoever
    // sees it at 1 finds them set.
    std::mutex lock;
    std::string completed;
    int64_t completedTime = 0;
    std::atomic<int> completions{0};
    LogCapture log(D::ALWAYS | 0x20000);
    {
        HeartbeatTimer timer(&record, [&](const string &id, int64_t t) {
            std::lock_guard<std::mutex> hold(lock);
            completed = id.c_str();
            completedTime = t;
            ++completions;
            return 0;
        });
        // Quick ticks until the back-off sets in at the fifteenth.
        timer.update_interval(5);
        ASSERT_TRUE(waitFor([&] { return timer.interval() == 120000; }));
        EXPECT_GE(timer.ticks(), 15);
        EXPECT_TRUE(log.has("HeartbeatTimer: Updating heartbeat interval to 2 minutes.\n"));
        EXPECT_EQ(completions, 0);
        // The process goes; the next check finds it gone after its retries.
        api.close();
        // The next tick of its own would be two minutes away, longer than waitFor waits, so the
        // check is brought on by hand.
        timer.wakeup();
        ASSERT_TRUE(waitFor([&] { return completions.load() == 1; }));
    }
    EXPECT_EQ(completed, "hbhost.3");
    EXPECT_EQ(completedTime, 1700000042);
    int delays = 0;
    for (const std::string &l : log.lines())
        delays += l.find("Delaying") != std::string::npos;
    // A delay lies between two tries, so three tries log two delays.
    EXPECT_EQ(delays, 2);
    EXPECT_EQ(completions, 1);
    job->rel_ref("test");
}

TEST(HeartbeatChecks, AJobThatGoesWhileItsCheckWaitsToRetryIsNotCompleted) {
    installModel();
    machine("127.0.0.1");
    Listener gone;
    const int port = gone.port;
    gone.close();
    LmJob *job = makeJob("hbhost", 4, {Step::STATE_RUNNING});
    job->setId("hbhost.4");
    job->setSubmitHost("127.0.0.1");
    job->setApiPort(port);
    RecordingServices services;
    ScheddJob record(job, services);
    std::atomic<int> completions{0};
    LogCapture log(D::ALWAYS);
    {
        HeartbeatTimer timer(&record, [&](const string &, int64_t) { return ++completions, 0; });
        timer.update_interval(60000);
        timer.wakeup();
        // Leaving this scope at the first logged delay destroys the timer while its check is still
        // between two tries.
        ASSERT_TRUE(waitFor([&] {
            for (const std::string &l : log.lines())
                if (l.find("Delaying 1 seconds") != std::string::npos) return true;
            return false;
        }));
    }
    // Past the time of the retries.
    usleep(3500000);
    EXPECT_EQ(completions, 0);
    job->rel_ref("test");
}

}  // namespace
