// A manager's silence: how long it lasts, what ends it, the queues that
// report it, and the time-out it is measured against.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <vector>

#include "runtime/net/RouteFlag.h"
#include "runtime/net/Socket.h"
#include "runtime/process/ManagerSilence.h"

namespace {
constexpr long kWaitMs = 20000;

// The seconds of every report, in order.
struct Reports {
    std::mutex lock;
    std::vector<int> seconds;
    ManagerSilence::Report recorder() {
        return [this](int s) {
            std::lock_guard<std::mutex> guard(lock);
            seconds.push_back(s);
        };
    }
    std::vector<int> all() {
        std::lock_guard<std::mutex> guard(lock);
        return seconds;
    }
};

TEST(ManagerSilence, LastsFromTheFirstFailureUntilAConnectionIsMade) {
    Reports reports;
    ManagerSilence silence(reports.recorder());
    silence.connected();  // contact without a silence reports nothing
    silence.connectionFailed();
    sleep(1);
    silence.connectionFailed();
    silence.connected();
    silence.connectionFailed();  // a new silence
    std::vector<int> seen = reports.all();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], 0);
    EXPECT_GE(seen[1], 1);
    EXPECT_EQ(seen[2], 0);
}

TEST(ManagerSilence, TheTimeOutIsTheRetriesTimesTheInterval) {
    struct Case {
        const char *why;
        int64_t interval, retries;
        int timeout;
    } cases[] = {
        {"the defaults", 300, 6, 1800},
        {"retries times the interval", 5, 2, 10},
        {"the least", 1, 1, 1},
        {"no retries: six intervals", 5, 0, 30},
        {"negative retries: six intervals", 5, -3, 30},
        {"no interval: 300 seconds", 0, 2, 600},
        {"negative interval: 300 seconds", -7, 2, 600},
        {"neither", 0, 0, 1800},
        {"beyond an int: the largest int", INT_MAX, 6, INT_MAX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(heartbeatTimeout(c.interval, c.retries), c.timeout);
    }
}

// Sends its header and an empty record; gives up after its third failure.
class Probe : public OutboundTransAction {
  public:
    Probe() : OutboundTransAction(22, ZQ_SOCKET_STREAM) {}
    void do_command() override { status_ = stream_->endofrecord(1) ? 1 : 0; }
    int reInit(int attempts) override { return attempts < 3 ? kRetry : kGiveUp; }
};

// A loopback port with nothing listening on it.
int closedPort() {
    int fd = Socket::listenInet("127.0.0.1", 0, SOCK_STREAM);
    EXPECT_GE(fd, 0);
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

// Runs one probe through q; true once the queue is done with it.
bool runProbe(MachineQueue &q) {
    auto *t = new Probe;
    t->get_ref("test");
    bool done = q.enQueue(t) != 0 && q.waitIdle(kWaitMs);
    t->rel_ref("test");
    return done;
}

TEST(ManagerSilence, AWatchedQueueReportsEveryFailedConnection) {
    Reports reports;
    auto silence = std::make_shared<ManagerSilence>(reports.recorder());
    int port = closedPort();
    auto *q = new SilenceWatchQueue("", port, silence);  // one reference, ours
    q->setHost("127.0.0.1");
    q->setTargetKind(ZQ_ROUTE_CM);
    q->setRetryDelay(20, 80);

    ASSERT_TRUE(runProbe(*q));
    EXPECT_EQ(reports.all().size(), 3u);

    // A manager that listens again ends the silence, and reports nothing.
    int listener = Socket::listenInet("127.0.0.1", port, SOCK_STREAM);
    ASSERT_GE(listener, 0);
    ASSERT_TRUE(runProbe(*q));
    EXPECT_EQ(reports.all().size(), 3u);
    close(listener);

    // Silent again: a new silence, whose first report is 0 seconds.
    ASSERT_TRUE(runProbe(*q));
    std::vector<int> seen = reports.all();
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[3], 0);
    q->rel_ref("test");
}
}  // namespace
