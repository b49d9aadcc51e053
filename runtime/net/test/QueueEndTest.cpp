// The last attempts of machine queues once the process ends, against a
// peer that takes the connection and never answers and one that is down.
// endAll holds for the rest of the process, so the case runs in a process
// of its own (a death test started afresh).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "runtime/net/MachineQueue.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/net/test/TestServer.h"
#include "runtime/sync/Semaphore.h"
#include "testing/ReservedPort.h"
#include "testing/SilentPeer.h"

namespace {
constexpr int kHourMs = 3600 * 1000;

// Sends an int and waits for the answer; records how it went.
class AskOut : public OutboundTransAction {
  public:
    AskOut() : OutboundTransAction(40, ZQ_SOCKET_STREAM) {}
    void start() override { ++started; }
    void do_command() override {
        stream_->encode();
        int v = 1, ack = 0;
        if (!stream_->route(v) || !stream_->endofrecord(1) || !receive_ack(ack)) status_ = 0;
    }
    int reInit(int attempts) override {
        failures = attempts;
        return kRetry;
    }
    void purge() override { purged = true; }
    void dequeued() override {
        OutboundTransAction::dequeued();
        done.do_post(0);
    }

    std::atomic<int> started{0};
    std::atomic<int> failures{0};
    std::atomic<bool> purged{false};
    Event done;
};

MachineStreamQueue *queueTo(int port) {
    auto *q = new MachineStreamQueue("", port);
    q->setHost("127.0.0.1");
    q->setTargetKind(ZQ_ROUTE_SCHEDD);
    return q;
}

AskOut *held() {
    auto *t = new AskOut;
    t->get_ref("test");
    return t;
}

// The checks of the ending process; the number of those that failed.
int lastAttempts() {
    int failed = 0;
    auto check = [&](bool ok, const char *what) {
        if (ok) return;
        std::fprintf(stderr, "failed: %s\n", what);
        ++failed;
    };
    standin::ReservedPort port;
    standin::SilentPeer silent("127.0.0.1", port.port(), standin::SilentPeer::Stalled);
    check(silent.listening(), "the silent peer listens");
    MachineStreamQueue *toSilent = queueTo(port.port());
    AskOut *underWay = held(), *behind = held();
    toSilent->enQueue(underWay);
    toSilent->enQueue(behind);
    for (int i = 0; i < 2000 && silent.accepted() == 0; ++i) usleep(5000);
    check(silent.accepted() == 1, "the attempt is under way");

    MachineStreamQueue *toNobody = queueTo(closedPort());
    toNobody->setRetryDelay(kHourMs, kHourMs);
    AskOut *retrying = held();
    toNobody->enQueue(retrying);
    for (int i = 0; i < 2000 && retrying->failures < 1; ++i) usleep(5000);
    check(retrying->failures == 1, "a failed attempt waits out its hour");

    MachineQueue::endAll(300);

    // The attempt under way is cut after the bound; the one behind it
    // goes unsent, and the queue takes nothing more.
    check(underWay->done.timedWait(20000, nullptr), "the attempt under way is cut");
    // Its reInit asks for a retry: it leaves as purged instead.
    check(underWay->failures == 1 && underWay->purged, "the cut attempt is its last");
    check(behind->done.timedWait(20000, nullptr), "what waits behind it leaves");
    check(behind->purged && behind->started == 0, "what waited left unsent, as purged");
    check(toSilent->enQueue(held()) == 0, "the queue refuses what comes after");
    // The hour's wait ends: one more attempt, then the transaction leaves.
    check(retrying->done.timedWait(20000, nullptr), "the retry delay ends");
    check(retrying->failures == 2 && retrying->purged, "one last attempt, then it leaves");

    // A queue made after the end makes last attempts too.
    MachineStreamQueue *later = queueTo(port.port());
    AskOut *late = held();
    later->enQueue(late);
    check(late->done.timedWait(20000, nullptr), "an attempt of a later queue is cut");
    check(toSilent->waitIdle(20000) && toNobody->waitIdle(20000) && later->waitIdle(20000),
          "every queue's thread stops");
    return failed;
}

TEST(QueueEnd, LastAttemptsAreBoundedAndAFailedOneEndsItsQueue) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(lastAttempts()), ::testing::ExitedWithCode(0), "");
}
}  // namespace
