// A transaction that waits for a silent peer must not hold up the others:
// it gives the global thread control up before it waits, over real
// loopback connections and the real command table.
#include <gtest/gtest.h>

#include <atomic>

#include "runtime/net/CommandDriver.h"
#include "runtime/net/CommandTable.h"
#include "runtime/net/test/TestServer.h"
#include "testing/TestDaemonSupport.h"

namespace {
constexpr int kAnswer = 50;
constexpr int kTwoRecords = 51;

// Shared with the connection threads, so never destroyed.
struct TwoRecordRun {
    Event firstRead;  // posted holding the control, before the second read
    std::atomic<bool> secondRead{false};
    std::atomic<int> heldAfterSecondRead{-1};
};
TwoRecordRun &run() {
    static TwoRecordRun *r = new TwoRecordRun;
    return *r;
}

// Answers the int it was sent plus one.
class AnswerIn : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        int v = 0;
        status_ = readRequestInt(stream(), v) ? send_ack(v + 1) : 0;
    }
};

// Reads the request, then a second record from the client, and answers
// their sum.
class TwoRecordsIn : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        ZqStream &s = stream();
        int first = 0, second = 0;
        if (!readRequestInt(s, first)) {
            status_ = 0;
            return;
        }
        run().firstRead.do_post(Thread::holdsControl() ? 1 : 0);
        bool ok = s.skiprecord() && s.route(second);
        run().heldAfterSecondRead = Thread::holdsControl() ? 1 : 0;
        run().secondRead = true;  // before the answer, which the test waits for
        status_ = ok ? send_ack(first + second) : 0;
    }
};

class BlockedTransaction : public ::testing::Test {
  protected:
    void SetUp() override {
        CommandTable &table = CommandTable::instance();
        table.init();
        table.registerCommand(kAnswer, "Answer", CommandDriver<AnswerIn>::run);
        table.registerCommand(kTwoRecords, "TwoRecords", CommandDriver<TwoRecordsIn>::run);
        // The server would wait this long for the silent client; the
        // answer to the other client is awaited for much less.
        Connection::Limits l;
        l.receiveTimeoutMs = 120000;
        l.sendTimeoutMs = 120000;
        l.connectTimeoutMs = 2000;
        Connection::setLimits(l);
    }
    void TearDown() override { Connection::setLimits(Connection::Limits()); }

    static void send(ConnectionStream &c, int number, int value) {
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
};

TEST_F(BlockedTransaction, AWaitForASilentPeerLetsAnotherTransactionRun) {
    TestServer server;
    auto silent = server.connect();
    auto other = server.connect();
    send(*silent, kTwoRecords, 5);
    int heldAtFirstRead = -1;
    ASSERT_TRUE(run().firstRead.timedWait(10000, &heldAtFirstRead));
    EXPECT_EQ(heldAtFirstRead, 1);  // the run started holding the control

    // The first transaction now waits for its client's second record; the
    // other client is answered within its own 10 s receive limit.
    send(*other, kAnswer, 41);
    EXPECT_EQ(answer(*other), 42);
    EXPECT_FALSE(run().secondRead);

    silent->encode();
    int second = 7;
    ASSERT_TRUE(silent->route(second));
    ASSERT_TRUE(silent->endofrecord(1));
    EXPECT_EQ(answer(*silent), 12);
    EXPECT_TRUE(run().secondRead);
    EXPECT_EQ(run().heldAfterSecondRead, 0);  // not taken back after the wait

    // The connection serves its next request.
    send(*silent, kAnswer, 1);
    EXPECT_EQ(answer(*silent), 2);
}
}  // namespace
