// A machine queue in a single-threaded program: a retry is not waited for
// on the caller's thread; the dispatcher runs it once its delay has passed
// and serves other work meanwhile.
#include <gtest/gtest.h>
#include <unistd.h>

#include "runtime/net/MachineQueue.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/net/test/TestServer.h"
#include "runtime/process/ApiProcess.h"
#include "runtime/process/SingleThread.h"
#include "runtime/process/ZqNetProcess.h"

namespace {
// Never reaches its peer; gives up after its third failure.
class Retrying : public OutboundTransAction {
  public:
    Retrying() : OutboundTransAction(40, ZQ_SOCKET_STREAM) {}
    void do_command() override { status_ = 0; }
    int reInit(int attempts) override {
        failures = attempts;
        if (attempts < 3) return kRetry;
        gaveUp = true;
        return kGiveUp;
    }
    void dequeued() override { ++dequeuedCount; }
    int failures = 0;
    bool gaveUp = false;
    int dequeuedCount = 0;
};

TEST(SingleThreadQueue, ARetryRunsOnTheDispatcherOnceItsDelayHasPassed) {
    {
        ApiProcess command;
        ASSERT_TRUE(NetProcess::singleThreaded());
        auto *q = new MachineStreamQueue("", closedPort());
        q->setHost("127.0.0.1");
        q->setTargetKind(ZQ_ROUTE_SCHEDD);
        q->setRetryDelay(50, 50);
        auto *t = new Retrying;
        t->get_ref("test");
        ASSERT_TRUE(q->enQueue(t));
        // Back after the first attempt, the retry still ahead.
        EXPECT_EQ(t->failures, 1);
        EXPECT_EQ(q->count(), 1);

        // The dispatcher serves a descriptor while the retry waits.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_EQ(write(fds[1], "x", 1), 1);
        int servedAfter = -1;
        SingleThread::registerFd(fds[0], [&](int) { servedAfter = t->failures; });
        // (A round may end just before a deadline: the bound counts rounds.)
        for (int i = 0; i < 1000000 && !t->gaveUp; ++i) SingleThread::dispatchOnce(5000);
        EXPECT_EQ(servedAfter, 1);
        EXPECT_TRUE(t->gaveUp);
        EXPECT_EQ(t->failures, 3);
        EXPECT_EQ(t->dequeuedCount, 1);
        EXPECT_EQ(q->count(), 0);
        EXPECT_EQ(t->display_ref(), 1);
        t->rel_ref("test");
        q->rel_ref("test");
        close(fds[0]);
        close(fds[1]);
    }
    // The tests after this one in the process run threaded again.
    ZqNetProcess threaded(1);
    EXPECT_FALSE(NetProcess::singleThreaded());
}
}  // namespace
