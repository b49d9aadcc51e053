// Status reports to a daemon: its status queue, apart from the ordinary
// one, for a machine whose protocol is above 2; the ordinary one below.
#include <gtest/gtest.h>

#include <atomic>

#include "runtime/model/ZqMachine.h"
#include "runtime/net/ListenInfo.h"
#include "runtime/net/TransAction.h"
#include "runtime/process/Routes.h"
#include "runtime/process/ZqNetProcess.h"
#include "runtime/sync/Semaphore.h"

namespace {
// A daemon whose job-queue daemon listens on a loopback port of the test.
class Daemon : public ZqNetProcess {
  public:
    explicit Daemon(int port) : ZqNetProcess(1), port_(port) {}
    int daemonPort(int routeKind, SocketType type) override {
        return routeKind == ZQ_ROUTE_SCHEDD && type == ZQ_SOCKET_STREAM ? port_ : 0;
    }

  private:
    int port_;
};

// Records the queue that ran it.
class Report : public OutboundTransAction {
  public:
    Report() : OutboundTransAction(63, ZQ_SOCKET_STREAM) { setRouteTarget(ZQ_ROUTE_SCHEDD); }
    void do_command() override {
        ranOn = queue();
        ran.post_ready();
    }
    std::atomic<MachineQueue *> ranOn{nullptr};
    Event ran;
};

TEST(StatusRoute, AReportGoesOnTheStatusQueueOfAPeerAboveProtocolTwo) {
    InetListenInfo listener(0, nullptr);
    listener.address = "127.0.0.1";
    ASSERT_EQ(listener.open(), 0);
    Daemon daemon(listener.port());
    NetProcess::theNetProcess = &daemon;  // as its main() makes it
    ZqMachine machine("127.0.0.1");
    MachineQueue *ordinary = Routes::queueFor("127.0.0.1", ZQ_ROUTE_SCHEDD, ZQ_SOCKET_STREAM);
    MachineQueue *status = Routes::statusQueueFor("127.0.0.1", ZQ_ROUTE_SCHEDD);
    ASSERT_NE(ordinary, nullptr);
    ASSERT_NE(status, nullptr);
    EXPECT_NE(ordinary, status);
    // The same queues again for the same daemon.
    MachineQueue *again = Routes::statusQueueFor("127.0.0.1", ZQ_ROUTE_SCHEDD);
    EXPECT_EQ(again, status);
    again->rel_ref("test");

    struct Case {
        int version;
        MachineQueue *expected;
    } cases[] = {{Machine::kProtocolVersion, status}, {3, status}, {2, ordinary}, {0, ordinary}};
    for (const Case &c : cases) {
        machine.setLastKnownVersion(c.version);
        auto *t = new Report;
        t->get_ref("test");
        ASSERT_NE(machine.queueStatus(t), 0) << c.version;
        ASSERT_TRUE(t->ran.timedWait(20000, nullptr)) << c.version;
        EXPECT_EQ(t->ranOn.load(), c.expected) << c.version;
        t->rel_ref("test");
    }
    ordinary->rel_ref("test");
    status->rel_ref("test");
    // A daemon kind without a port has no route.
    auto *t = new Report;
    t->setRouteTarget(ZQ_ROUTE_CM);
    EXPECT_EQ(machine.queueStatus(t), 0);
    Routes::clear();
    NetProcess::theNetProcess = nullptr;
}
}  // namespace
