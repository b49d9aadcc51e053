// Inbound transactions through the command table and outbound ones through
// machine queues, over real loopback connections.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "runtime/model/Machine.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/net/CommandDriver.h"
#include "runtime/net/CommandTable.h"
#include "runtime/net/MachineQueue.h"
#include "runtime/net/SemaphoreConfig.h"
#include "runtime/net/TransActionCounter.h"
#include "runtime/net/test/TestServer.h"
#include "testing/TestDaemonSupport.h"
#include "testing/ThreadCap.h"

namespace {
constexpr int kEcho = 40;
constexpr int kRefused = 41;
constexpr int kFailing = 42;
constexpr int kFlaky = 43;

// What the handlers saw; shared with the connection threads, so never
// destroyed.
struct Seen {
    std::atomic<int> echoes{0};
    std::atomic<int> refusedRuns{0};
    std::atomic<int> heldControl{0};
    std::atomic<int> heldConfig{0};
    std::atomic<int> answeredIn{0};  // the peer version of the last echo
    std::mutex lock;
    std::set<int> peerPorts;  // one per connection that carried an echo
    // Pipelined transactions: "req <v>", "ans <v>" and "whole <v>" as the
    // sending side ran them; the values the flaky handler took, in order.
    std::vector<std::string> steps;
    std::vector<int> flakyTaken;
    int flakyFailsAt = -1;  // that value goes unanswered the first time
};
Seen &seen() {
    static Seen *s = new Seen;
    return *s;
}

int peerPort(ZqStream &s) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getpeername(s.get_fd(), reinterpret_cast<sockaddr *>(&ss), &len) < 0) return -1;
    return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
}

// Reads an int and answers it plus one.
class EchoIn : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        ZqStream &s = stream();
        int v = 0;
        if (!readRequestInt(s, v)) {
            status_ = 0;
            return;
        }
        Seen &w = seen();
        ++w.echoes;
        if (Thread::holdsControl()) ++w.heldControl;
        if (SemaphoreConfig::sharedHolds() > 0) ++w.heldConfig;
        w.answeredIn = peerProtocolVersion();
        {
            std::lock_guard<std::mutex> g(w.lock);
            w.peerPorts.insert(peerPort(s));
        }
        status_ = send_ack(v + 1);
    }
};

class RefusingIn : public EchoIn {
  public:
    using EchoIn::EchoIn;
    int commandFilter() override { return 1; }
    void do_command() override {
        ++seen().refusedRuns;
        EchoIn::do_command();
    }
};

// Echoes as EchoIn does, but leaves one value unanswered once (the
// connection then ends).
class FlakyIn : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        int v = 0;
        if (!readRequestInt(stream(), v)) {
            status_ = 0;
            return;
        }
        Seen &w = seen();
        {
            std::lock_guard<std::mutex> g(w.lock);
            w.flakyTaken.push_back(v);
            if (v == w.flakyFailsAt) {
                w.flakyFailsAt = -1;
                status_ = 0;
                return;
            }
        }
        status_ = send_ack(v + 1);
    }
};

class FailingIn : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override { status_ = 0; }
};

// Sends an int, reads the answer; the give-up limit and what reInit
// answers are set per test.
class EchoOut : public OutboundTransAction {
  public:
    explicit EchoOut(int v, int number = kEcho)
        : OutboundTransAction(number, ZQ_SOCKET_STREAM), value(v) {}
    void do_command() override {
        stream_->encode();
        int v = value;
        if (!stream_->route(v) || !stream_->endofrecord(1)) {
            status_ = 0;
            return;
        }
        int ack = 0;
        if (!receive_ack(ack)) {
            status_ = 0;
            return;
        }
        answer = ack;
    }
    int reInit(int attempts) override {
        failures = attempts;
        if (elsewhere) {
            elsewhere->enQueue(this);
            elsewhere = nullptr;
            return kRequeued;
        }
        if (giveUpAfter > 0 && attempts >= giveUpAfter) {
            gaveUp = true;  // the give-up action
            return kGiveUp;
        }
        return kRetry;
    }
    void dequeued() override {
        OutboundTransAction::dequeued();
        ++dequeuedCount;
        if (dequeuedCount == 1) done.do_post(answer);
    }
    void purge() override { purged = true; }

    int value;
    int answer = -1;
    int failures = 0;
    int giveUpAfter = 0;
    bool gaveUp = false;
    bool purged = false;
    int dequeuedCount = 0;
    MachineQueue *elsewhere = nullptr;
    Event done;
};

void step(const char *what, int v) {
    std::lock_guard<std::mutex> g(seen().lock);
    seen().steps.push_back(std::string(what) + " " + std::to_string(v));
}

// EchoOut split into its request and its answer, so that a queue sends a
// window of them before reading answers.
class PipelinedOut : public EchoOut {
  public:
    using EchoOut::EchoOut;
    bool pipelined() const override { return true; }
    void do_command() override {
        if (part() == Part::Whole) {
            step("whole", value);
            EchoOut::do_command();
            return;
        }
        if (part() == Part::Request) {
            step("req", value);
            stream_->encode();
            int v = value;
            if (!stream_->route(v) || !stream_->endofrecord(1)) status_ = 0;
            return;
        }
        step("ans", value);
        int ack = 0;
        if (!receive_ack(ack)) {
            status_ = 0;
            return;
        }
        answer = ack;
    }
};

class Transactions : public ::testing::Test {
  protected:
    void SetUp() override {
        CommandTable &table = CommandTable::instance();
        table.init();
        table.registerCommand(kEcho, "Echo", CommandDriver<EchoIn>::run);
        table.registerCommand(kRefused, "Refused", CommandDriver<RefusingIn>::run);
        table.registerCommand(kFailing, "Failing", CommandDriver<FailingIn>::run);
        table.registerCommand(kFlaky, "Flaky", CommandDriver<FlakyIn>::run);
        std::lock_guard<std::mutex> g(seen().lock);
        seen().steps.clear();
        seen().flakyTaken.clear();
        Connection::Limits l;
        l.receiveTimeoutMs = 5000;
        l.sendTimeoutMs = 5000;
        l.connectTimeoutMs = 2000;
        Connection::setLimits(l);
    }

    // A request on a raw client connection: header, one int, end of record.
    static void request(ConnectionStream &c, int number, int value) {
        ASSERT_TRUE(Connection::writeHeader(c, RouteFlag::make(8, 2, number), 207));
        ASSERT_TRUE(c.route(value));
        ASSERT_TRUE(c.endofrecord(1));
    }
    static int answer(ConnectionStream &c) {
        c.decode();
        int v = -1;
        if (!c.skiprecord() || !c.route(v)) return -1000;
        return v;
    }

    static MachineStreamQueue *queueTo(int port) {
        auto *q = new MachineStreamQueue("", port);
        q->setHost("127.0.0.1");
        q->setTargetKind(ZQ_ROUTE_SCHEDD);
        q->setRetryDelay(20, 80);
        return q;
    }
};

TEST_F(Transactions, ARequestIsAnsweredInItsHeadersVersionAndCounted) {
    TestServer server;
    auto c = server.connect();
    int before = seen().echoes;
    request(*c, kEcho, 41);
    EXPECT_EQ(answer(*c), 42);
    EXPECT_EQ(seen().echoes, before + 1);
    // The handler ran holding the global control and "Configuration" shared.
    EXPECT_EQ(seen().heldControl.load(), seen().echoes.load());
    EXPECT_EQ(seen().heldConfig.load(), seen().echoes.load());
    Machine *peer = Machine::get_machine(Socket::peerHostName(c->get_fd()));
    ASSERT_NE(peer, nullptr);
    // The version is the request's; an unproved peer's claim is recorded
    // for no machine.
    EXPECT_EQ(seen().answeredIn.load(), 207);
    EXPECT_EQ(peer->getLastKnownVersion(), 0);
    EXPECT_GE(TransActionCounter::of(peer).data(TransActionCounter::kReceived), 1);
}

TEST_F(Transactions, ARefusedRequestRunsNothingAndTheConnectionServesTheNextOne) {
    TestServer server;
    auto c = server.connect();
    int runs = seen().refusedRuns;
    request(*c, kRefused, 1);
    request(*c, kEcho, 7);
    EXPECT_EQ(answer(*c), 8);
    EXPECT_EQ(seen().refusedRuns, runs);
}

TEST_F(Transactions, AConnectionBeyondTheCapIsClosedUnservedAndALaterOneIsServed) {
    const Connection::Limits saved = Connection::limits();
    Connection::Limits capped = saved;
    capped.maxInboundConnections = 2;
    Connection::setLimits(capped);
    {
        TestServer server;
        auto first = server.connect();
        auto second = server.connect();
        request(*first, kEcho, 1);
        EXPECT_EQ(answer(*first), 2);
        request(*second, kEcho, 2);
        EXPECT_EQ(answer(*second), 3);
        auto third = server.connect();
        EXPECT_EQ(answer(*third), -1000);  // closed without being read
        // Once a served client has gone, its place is free again.
        first.reset();
        int got = -1000;
        for (int attempt = 0; attempt < 500 && got == -1000; ++attempt) {
            auto next = server.connect();
            request(*next, kEcho, 4);
            got = answer(*next);
            if (got == -1000) usleep(10000);
        }
        EXPECT_EQ(got, 5);
    }
    Connection::setLimits(saved);
}

TEST_F(Transactions, ManyConnectionsHeldOpenAtOnceAreEachServed) {
    // More clients than threads wait on the socket: each connection keeps
    // its serving thread while the later ones arrive, in a burst and then
    // one at a time.
    TestServer server;
    std::vector<std::unique_ptr<ConnectionStream>> clients;
    for (int i = 0; i < 24; ++i) clients.push_back(server.connect());
    for (int i = 0; i < 24; ++i) {
        request(*clients[i], kEcho, i);
        EXPECT_EQ(answer(*clients[i]), i + 1) << "connection " << i;
    }
    for (int i = 0; i < 8; ++i) {
        clients.push_back(server.connect());
        request(*clients.back(), kEcho, 100 + i);
        EXPECT_EQ(answer(*clients.back()), 101 + i);
    }
    for (int i = static_cast<int>(clients.size()) - 1; i >= 0; --i) {
        request(*clients[i], kEcho, 1000 + i);
        EXPECT_EQ(answer(*clients[i]), 1001 + i) << "connection " << i;
    }
}

TEST_F(Transactions, ANumberWithoutAnEntryIsNotServedAndEndsTheConnection) {
    TestServer server;
    auto c = server.connect();
    int before = seen().echoes;
    request(*c, 77, 1);
    EXPECT_EQ(answer(*c), -1000);
    EXPECT_FALSE(c->usable());
    EXPECT_EQ(seen().echoes, before);
}

TEST_F(Transactions, AFailedRequestIsCountedAndDropsTheConnection) {
    TestServer server;
    auto c = server.connect();
    Machine *peer = nullptr;
    request(*c, kFailing, 1);
    EXPECT_EQ(answer(*c), -1000);  // closed without an answer
    peer = Machine::get_machine(Socket::peerHostName(c->get_fd()));
    if (!peer) peer = Machine::get_machine(Socket::localHostName());
    ASSERT_NE(peer, nullptr);
    EXPECT_GE(TransActionCounter::of(peer).data(TransActionCounter::kFailed), 1);
}

TEST_F(Transactions, OutboundRouteFlagCombinesKindsAndNumber) {
    EchoOut t(0, 3);
    t.setRouteSource(2);
    t.setRouteTarget(4);
    EXPECT_EQ(t.routeFlag(), 0x24000003u);
    t.setRouteSource(5);
    t.setRouteTarget(4);
    EchoOut big(0, 0x1234567);  // the number keeps its low 24 bits
    big.setRouteSource(5);
    big.setRouteTarget(4);
    EXPECT_EQ(big.routeFlag(), 0x54234567u);
}

TEST_F(Transactions, AQueueSendsInOrderOnOneConnectionAndEndsItWithEndOfTransmission) {
    TestServer server;
    {
        std::lock_guard<std::mutex> g(seen().lock);
        seen().peerPorts.clear();
    }
    MachineStreamQueue *q = queueTo(server.port());
    q->drain();  // let all five queue up before the first is sent
    EchoOut *ts[5];
    for (int i = 0; i < 5; ++i) {
        ts[i] = new EchoOut(100 + i);
        ts[i]->get_ref("test");
        ASSERT_TRUE(q->enQueue(ts[i]));
    }
    EXPECT_EQ(q->count(), 5);
    q->unBlockQueue();
    for (EchoOut *t : ts) {
        int v = 0;
        ASSERT_TRUE(t->done.timedWait(10000, &v));
        EXPECT_EQ(t->answer, t->value + 1);
        EXPECT_EQ(t->dequeuedCount, 1);
    }
    EXPECT_TRUE(q->waitIdle(10000));
    {
        std::lock_guard<std::mutex> g(seen().lock);
        EXPECT_EQ(seen().peerPorts.size(), 1u);
    }
    for (EchoOut *t : ts) t->rel_ref("test");
    q->rel_ref("test");
}

// Waits for every transaction's dequeue and checks it left answered.
void expectAnswered(const std::vector<EchoOut *> &ts) {
    for (EchoOut *t : ts) {
        ASSERT_TRUE(t->done.timedWait(20000, nullptr)) << t->value;
        EXPECT_EQ(t->answer, t->value + 1) << t->value;
        EXPECT_EQ(t->dequeuedCount, 1) << t->value;
    }
}

TEST_F(Transactions, PipelinedTransactionsGoAsAWindowThatOneOfAnotherKindEnds) {
    TestServer server;
    MachineStreamQueue *q = queueTo(server.port());
    q->drain();
    std::vector<EchoOut *> ts = {new PipelinedOut(100), new PipelinedOut(101), new EchoOut(200),
                                 new PipelinedOut(102)};
    for (EchoOut *t : ts) {
        t->get_ref("test");
        ASSERT_TRUE(q->enQueue(t));
    }
    q->unBlockQueue();
    expectAnswered(ts);
    EXPECT_TRUE(q->waitIdle(10000));
    {
        std::lock_guard<std::mutex> g(seen().lock);
        // Both requests out before the first answer is read; the plain
        // transaction between runs whole, on its own.
        EXPECT_EQ(seen().steps, (std::vector<std::string>{"req 100", "req 101", "ans 100",
                                                          "ans 101", "req 102", "ans 102"}));
    }
    for (EchoOut *t : ts) t->rel_ref("test");
    q->rel_ref("test");
}

TEST_F(Transactions, AnAnswerMissingInAWindowSendsItAndThoseBehindItAgainInOrder) {
    TestServer server;
    {
        std::lock_guard<std::mutex> g(seen().lock);
        seen().flakyFailsAt = 102;
    }
    MachineStreamQueue *q = queueTo(server.port());
    q->drain();
    std::vector<EchoOut *> ts;
    for (int v = 100; v < 105; ++v) {
        ts.push_back(new PipelinedOut(v, kFlaky));
        ts.back()->get_ref("test");
        ASSERT_TRUE(q->enQueue(ts.back()));
    }
    q->unBlockQueue();
    expectAnswered(ts);
    EXPECT_TRUE(q->waitIdle(10000));
    EXPECT_EQ(ts[2]->failures, 1);
    for (EchoOut *t : {ts[0], ts[1], ts[3], ts[4]}) EXPECT_EQ(t->failures, 0);
    {
        std::lock_guard<std::mutex> g(seen().lock);
        // 103 and 104 were never taken on the connection that ended, and
        // the second connection begins with the unanswered one.
        EXPECT_EQ(seen().flakyTaken, (std::vector<int>{100, 101, 102, 102, 103, 104}));
    }
    for (EchoOut *t : ts) t->rel_ref("test");
    q->rel_ref("test");
}

TEST_F(Transactions, AClosedPortIsRetriedUntilAListenerAppears) {
    int port = closedPort();
    MachineStreamQueue *q = queueTo(port);
    auto *t = new EchoOut(5);
    t->get_ref("test");
    ASSERT_TRUE(q->enQueue(t));
    // Wait for a few failed attempts, then open the port.
    for (int i = 0; i < 500 && t->failures < 2; ++i) usleep(10000);
    ASSERT_GE(t->failures, 2);
    TestServer server(port);
    int v = 0;
    ASSERT_TRUE(t->done.timedWait(20000, &v));
    EXPECT_EQ(t->answer, 6);
    EXPECT_FALSE(t->gaveUp);
    t->rel_ref("test");
    q->rel_ref("test");
}

TEST_F(Transactions, ATransactionIsGivenUpAfterItsLimitWithItsGiveUpAction) {
    MachineStreamQueue *q = queueTo(closedPort());
    auto *t = new EchoOut(5);
    t->giveUpAfter = 3;
    t->get_ref("test");
    ASSERT_TRUE(q->enQueue(t));
    ASSERT_TRUE(t->done.timedWait(20000, nullptr));
    EXPECT_TRUE(t->gaveUp);
    EXPECT_EQ(t->failures, 3);
    EXPECT_EQ(t->answer, -1);
    EXPECT_TRUE(q->waitIdle(10000));
    EXPECT_EQ(t->display_ref(), 1);  // the queue let its reference go
    t->rel_ref("test");
    q->rel_ref("test");
}

TEST_F(Transactions, ReInitTwoMovesTheTransactionToAnotherQueue) {
    TestServer server;
    MachineStreamQueue *dead = queueTo(closedPort());
    MachineStreamQueue *live = queueTo(server.port());
    auto *t = new EchoOut(9);
    t->elsewhere = live;
    t->get_ref("test");
    ASSERT_TRUE(dead->enQueue(t));
    ASSERT_TRUE(t->done.timedWait(20000, nullptr));
    // The first dequeue is the dead queue letting go; the answer comes on
    // the live one.
    EXPECT_TRUE(live->waitIdle(10000));
    EXPECT_EQ(t->answer, 10);
    EXPECT_EQ(t->dequeuedCount, 2);
    EXPECT_TRUE(dead->waitIdle(10000));
    t->rel_ref("test");
    dead->rel_ref("test");
    live->rel_ref("test");
}

TEST_F(Transactions, PurgeDropsWaitingTransactionsAndAQueueWithoutDestinationRefuses) {
    MachineStreamQueue *q = queueTo(closedPort());
    q->drain();
    auto *a = new EchoOut(1);
    auto *b = new EchoOut(2);
    a->get_ref("test");
    b->get_ref("test");
    ASSERT_TRUE(q->enQueue(a));
    ASSERT_TRUE(q->enQueue(b));
    EXPECT_EQ(q->purge(), 2);
    EXPECT_TRUE(a->purged);
    EXPECT_TRUE(b->purged);
    EXPECT_EQ(a->dequeuedCount, 1);
    EXPECT_EQ(q->count(), 0);
    auto *nowhere = new MachineStreamQueue("", 0);
    EXPECT_EQ(nowhere->enQueue(a), 0);
    EXPECT_EQ(a->display_ref(), 1);
    nowhere->rel_ref("test");
    a->rel_ref("test");
    b->rel_ref("test");
    q->rel_ref("test");
}

TEST_F(Transactions, DestroyingAQueueTellsEveryWaitingTransactionItLeft) {
    MachineStreamQueue *q = queueTo(closedPort());
    q->drain();
    EchoOut *ts[3];
    for (EchoOut *&t : ts) {
        t = new EchoOut(0);
        t->get_ref("test");
        ASSERT_TRUE(q->enQueue(t));
    }
    ASSERT_TRUE(q->waitIdle(10000));
    for (int i = 0; i < 1000 && q->refCount() > 1; ++i) usleep(10000);  // the thread lets go
    ASSERT_EQ(q->refCount(), 1);
    q->rel_ref("test");  // the last reference: the queue goes
    for (EchoOut *t : ts) {
        EXPECT_EQ(t->dequeuedCount, 1);
        EXPECT_EQ(t->display_ref(), 1);
        t->rel_ref("test");
    }
}

TEST_F(Transactions, DatagramAndUnixQueuesReachTheirListeners) {
    // A UDP listener: the datagram carries header and value; the handler
    // counts it (its answer goes nowhere).
    TestServer udp(0, SOCK_DGRAM);
    int before = seen().echoes;
    auto *dq = new MachineDgramQueue("", udp.port());
    dq->setHost("127.0.0.1");
    class Notice : public OutboundTransAction {
      public:
        Notice() : OutboundTransAction(kEcho, ZQ_SOCKET_DGRAM) {}
        void do_command() override {
            int v = 3;
            status_ = stream_->route(v) && stream_->endofrecord(1);
        }
    };
    ASSERT_TRUE(dq->enQueue(new Notice));
    for (int i = 0; i < 500 && seen().echoes == before; ++i) usleep(10000);
    EXPECT_EQ(seen().echoes, before + 1);
    dq->rel_ref("test");

    char path[] = "/tmp/frame-unix-XXXXXX";
    ASSERT_NE(mkdtemp(path), nullptr);
    string sock = string(path) + "/s";
    UnixListenInfo info(sock.c_str());
    Event opened;
    struct Arg {
        UnixListenInfo *info;
        Event *opened;
    } arg{&info, &opened};
    ThreadAttrs attrs;
    attrs.detached = false;
    int thread = Thread::start(
        attrs,
        [](void *p) {
            auto *a = static_cast<Arg *>(p);
            Connection::listen(*a->info, [a](int rc) { a->opened->do_post(rc); });
        },
        &arg, "unix");
    int rc = -1;
    ASSERT_TRUE(opened.timedWait(5000, &rc));
    ASSERT_EQ(rc, 0);
    auto *uq = new MachineStreamQueue(sock.c_str());
    auto *t = new EchoOut(30);
    t->get_ref("test");
    ASSERT_TRUE(uq->enQueue(t));
    ASSERT_TRUE(t->done.timedWait(10000, nullptr));
    EXPECT_EQ(t->answer, 31);
    EXPECT_EQ(uq->identity(), string("path ") + sock);
    t->rel_ref("test");
    uq->rel_ref("test");
    info.cancel();
    Thread::join(thread);
    info.close();
    // The socket file goes only with the listener, after this.
    unlink(sock.c_str());
    rmdir(path);
}

TEST_F(Transactions, TheLocalRouteRunsTheTransactionOnItsThreadWithoutAPeer) {
    class LocalWork : public OutboundTransAction {
      public:
        LocalWork() : OutboundTransAction(45, ZQ_SOCKET_NONE) {}
        void do_command() override { ran.do_post(Thread::origin_thread()->number()); }
        Event ran;
    };
    auto *q = new LocalQueue;
    auto *t = new LocalWork;
    t->get_ref("test");
    ASSERT_TRUE(q->enQueue(t));
    int thread = 0;
    ASSERT_TRUE(t->ran.timedWait(10000, &thread));
    EXPECT_GT(thread, 0);
    EXPECT_NE(thread, Thread::origin_thread()->number());
    EXPECT_TRUE(q->waitIdle(10000));
    t->rel_ref("test");
    q->rel_ref("test");
}
}  // namespace

namespace {
// Counts its own end, so that a test sees who deleted it and how often.
class Counted : public OutboundTransAction {
  public:
    explicit Counted(int *ends) : OutboundTransAction(kEcho, ZQ_SOCKET_STREAM), ends_(ends) {}
    ~Counted() override { ++*ends_; }
    void do_command() override { status_ = 0; }

  private:
    int *ends_;
};

// An hour: a retry that waits it out never comes within a test.
constexpr int kHourMs = 3600 * 1000;

TEST_F(Transactions, ARefusedTransactionGoesWithTheQueuesReferenceOnly) {
    int ends = 0;
    auto *nowhere = new MachineStreamQueue("", 0);
    // Nobody else holds it: the refusal deletes it, once.
    EXPECT_EQ(nowhere->enQueue(new Counted(&ends)), 0);
    EXPECT_EQ(ends, 1);
    // A holder keeps it through the refusal.
    auto *held = new Counted(&ends);
    held->get_ref("test");
    EXPECT_EQ(nowhere->enQueue(held), 0);
    EXPECT_EQ(held->display_ref(), 1);
    EXPECT_EQ(held->queue(), nullptr);
    held->rel_ref("test");
    EXPECT_EQ(ends, 2);
    nowhere->rel_ref("test");

    // No thread to send it: refused the same way, and the queue is whole
    // for the next transaction once threads start again.
    MachineStreamQueue *q = queueTo(closedPort());
    {
        standin::ThreadCap cap;
        ASSERT_TRUE(cap.holding());
        EXPECT_EQ(q->enQueue(new Counted(&ends)), 0);
    }
    EXPECT_EQ(ends, 3);
    EXPECT_EQ(q->count(), 0);
    auto *next = new EchoOut(1);
    next->giveUpAfter = 1;
    next->get_ref("test");
    ASSERT_TRUE(q->enQueue(next));
    EXPECT_TRUE(next->done.timedWait(20000, nullptr));
    EXPECT_TRUE(next->gaveUp);
    EXPECT_TRUE(q->waitIdle(10000));
    next->rel_ref("test");
    q->rel_ref("test");
}

TEST_F(Transactions, APurgeTakesTheTransactionWaitingOutItsRetryDelay) {
    MachineStreamQueue *q = queueTo(closedPort());
    q->setRetryDelay(kHourMs, kHourMs);
    auto *waiting = new EchoOut(1);
    waiting->get_ref("test");
    ASSERT_TRUE(q->enQueue(waiting));
    for (int i = 0; i < 2000 && waiting->failures < 1; ++i) usleep(5000);
    ASSERT_EQ(waiting->failures, 1);
    EXPECT_EQ(q->purge(), 1);
    ASSERT_TRUE(waiting->done.timedWait(20000, nullptr));
    EXPECT_TRUE(waiting->purged);
    EXPECT_EQ(waiting->failures, 1);  // not tried again
    // What is queued next is not held behind the hour.
    auto *next = new EchoOut(2);
    next->giveUpAfter = 1;
    next->get_ref("test");
    ASSERT_TRUE(q->enQueue(next));
    EXPECT_TRUE(next->done.timedWait(20000, nullptr));
    EXPECT_TRUE(next->gaveUp);
    EXPECT_TRUE(q->waitIdle(10000));
    EXPECT_EQ(waiting->display_ref(), 1);
    waiting->rel_ref("test");
    next->rel_ref("test");
    q->rel_ref("test");
}

TEST_F(Transactions, LeaveQueueTakesOneTransactionOffItsQueue) {
    // Waiting behind a drain.
    MachineStreamQueue *q = queueTo(closedPort());
    q->drain();
    auto *a = new EchoOut(1);
    auto *b = new EchoOut(2);
    a->get_ref("test");
    b->get_ref("test");
    ASSERT_TRUE(q->enQueue(a));
    ASSERT_TRUE(q->enQueue(b));
    EXPECT_EQ(a->queue(), q);
    EXPECT_EQ(a->leaveQueue(), 1);
    EXPECT_TRUE(a->purged);
    EXPECT_EQ(a->dequeuedCount, 1);
    EXPECT_EQ(a->queue(), nullptr);
    EXPECT_EQ(a->display_ref(), 1);
    EXPECT_EQ(a->leaveQueue(), 0);  // on no queue any more
    EXPECT_EQ(q->count(), 1);
    EXPECT_FALSE(b->purged);

    // Waiting out its retry delay at the head of a running queue.
    MachineStreamQueue *retrying = queueTo(closedPort());
    retrying->setRetryDelay(kHourMs, kHourMs);
    auto *c = new EchoOut(3);
    c->get_ref("test");
    ASSERT_TRUE(retrying->enQueue(c));
    for (int i = 0; i < 2000 && c->failures < 1; ++i) usleep(5000);
    EXPECT_EQ(c->leaveQueue(), 1);
    ASSERT_TRUE(c->done.timedWait(20000, nullptr));
    EXPECT_TRUE(c->purged);
    EXPECT_TRUE(retrying->waitIdle(20000));
    EXPECT_EQ(retrying->count(), 0);

    q->purge();
    for (EchoOut *t : {a, b, c}) t->rel_ref("test");
    q->rel_ref("test");
    retrying->rel_ref("test");
}
}  // namespace
