// The job-queue daemon's side of the transaction contract: the route-flag
// word of what it sends, the acknowledgements, the end of a list sent
// element by element, and the "Configuration" write hold of a Drain.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <thread>

#include "runtime/base/Log.h"
#include "runtime/model/Element.h"
#include "runtime/net/CommandDriver.h"
#include "runtime/net/CommandTable.h"
#include "runtime/net/ConnectionStream.h"
#include "runtime/net/SemaphoreConfig.h"
#include "runtime/net/Transport.h"
#include "runtime/stream/ZqStream.h"
#include "schedd/LmDaemon.h"
#include "schedd/commands/ScheddCommandTable.h"
#include "schedd/test/ScheddTestSupport.h"
#include "testing/LogCapture.h"

namespace {
constexpr long kWaitMs = 20000;

// The daemon's process object, as its main makes it the process's.
LmDaemon &daemon() {
    // The local static builds the daemon on the first call and hands back the same object
    // afterwards, so each test may call this first without caring which test ran before it.
    static LmDaemon *d = [] {
        // Two tests below write to a socket whose far end is closed. With SIGPIPE ignored such a
        // write comes back as an error the stream can report, where the default action would end
        // the whole test process.
        signal(SIGPIPE, SIG_IGN);
        auto *made = new LmDaemon(1);
        NetProcess::theNetProcess = made;
        setLocalRouteKind(made->transactionOrigin());
        return made;
    }();
    return *d;
}

// The connection streams of the two ends of a connected socket pair.
struct StreamPair {
    StreamPair() {
        // The descriptors start as -1 so that a failed socketpair leaves invalid numbers and not
        // garbage. A constructor cannot use the ASSERT macros, which return from the function,
        // hence EXPECT.
        int fds[2] = {-1, -1};
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        near = std::make_unique<ConnectionStream>(std::make_unique<SocketTransport>(fds[0]));
        far = std::make_unique<ConnectionStream>(std::make_unique<SocketTransport>(fds[1]));
    }
    // Dropping the far stream is how the tests make the peer vanish, while near stays usable for
    // the failing write or read.
    void closeFar() { far.reset(); }
    std::unique_ptr<ConnectionStream> near, far;
};

// Sends its header and nothing more; with readAck, then reads an ack.
class Probe : public OutboundTransAction {
  public:
    Probe(int number, int target, bool readAck)
        : OutboundTransAction(number, ZQ_SOCKET_STREAM), readAck_(readAck) {
        setRouteTarget(target);
    }
    // The result is 1 only if each requested part worked: the record must be ended first, and the
    // ack is read only after that. On either failure status_ is 0, which the tests see as the
    // return value of executeCommand.
    void do_command() override {
        status_ = stream_->endofrecord(1) ? 1 : 0;
        if (status_ && readAck_) status_ = receive_ack(ack) ? 1 : 0;
    }
    // INT_MIN is none of the values the tests send, so finding it afterwards shows that no ack was
    // stored.
    int ack = INT_MIN;

  private:
    bool readAck_;
};

// The number sits in the low end of the word and the target shows in the top byte: 24 is 0x18, so
// the same command gives 0x23000018 for one target and 0x2C000018 for another. The word is checked
// twice, as computed and as it arrives on the wire.
TEST(ScheddContract, TheRouteFlagNamesThisDaemonTheTargetAndTheNumber) {
    daemon();
    struct Case {
        const char *what;
        int target;
        int number;
        uint32_t word;
    } cases[] = {{"JobStart to an execution daemon", ZQ_ROUTE_STARTD, 3, 0x24000003u},
                 {"ScheddShutdown to the collector", ZQ_ROUTE_CM, 24, 0x23000018u},
                 {"ScheddShutdown to the resource manager", ZQ_ROUTE_RESMGR, 24, 0x2C000018u}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        StreamPair pair;
        Probe *probe = new Probe(c.number, c.target, false);
        // The reference is taken before the command runs and given back after the last use of the
        // probe, so the object is still there to be looked at once executeCommand has returned.
        probe->get_ref(nullptr);
        EXPECT_EQ(probe->routeFlag(), c.word);
        EXPECT_EQ(probe->executeCommand(pair.near.get()), 1);
        probe->rel_ref(nullptr);
        uint32_t word = 0;
        // The far end has to be switched to decoding and moved to the start of the record before
        // the route word can be read from it.
        pair.far->decode();
        ASSERT_TRUE(pair.far->skiprecord() && pair.far->route(word));
        EXPECT_EQ(word, c.word);
    }
}

TEST(ScheddContract, AnAcknowledgementSentByTheDaemonIsTheOneReceived) {
    daemon();
    for (int v : {0, 1, -1, INT_MAX}) {
        SCOPED_TRACE(v);
        StreamPair pair;
        // The ack is written before the probe runs. One thread plays both ends, so the ack must
        // already wait in the socket when receive_ack asks for it; the other order would block.
        ASSERT_EQ(LmDaemon::send_ack(*pair.far, v), 1);
        Probe *probe = new Probe(30, ZQ_ROUTE_SCHEDD, true);
        probe->get_ref(nullptr);
        EXPECT_EQ(probe->executeCommand(pair.near.get()), 1);
        EXPECT_EQ(probe->ack, v);
        probe->rel_ref(nullptr);
    }
}

TEST(ScheddContract, AMissingAcknowledgementFailsTheSender) {
    daemon();
    StreamPair pair;
    pair.closeFar();
    Probe *probe = new Probe(30, ZQ_ROUTE_SCHEDD, true);
    probe->get_ref(nullptr);
    // Whether the closed peer is noticed when the record is ended or only when the ack is read,
    // the outcome is the same: 0, and an ack that was never touched.
    EXPECT_EQ(probe->executeCommand(pair.near.get()), 0);
    EXPECT_EQ(probe->ack, INT_MIN);
    probe->rel_ref(nullptr);
}

TEST(ScheddContract, TheEndingIntegerClosesAListAndABrokenStreamReportsIt) {
    daemon();
    {
        StreamPair pair;
        pair.near->encode();
        ASSERT_EQ(LmDaemon::sendEndingInteger(*pair.near), 1);
        pair.far->decode();
        ASSERT_TRUE(pair.far->skiprecord());
        Element *e = nullptr;
        // The end mark is routed as an Element like any other, so it is decoded as one and then
        // recognised by its type, an IntElement, and its value 9.
        ASSERT_TRUE(Element::route_decode(*pair.far, e));
        ElementHolder holder(e);
        auto *i = dynamic_cast<IntElement *>(e);
        ASSERT_NE(i, nullptr);
        EXPECT_EQ(i->value, 9);
    }
    StreamPair pair;
    pair.closeFar();
    LogCapture log(D::ALWAYS);
    pair.near->encode();
    EXPECT_EQ(LmDaemon::sendEndingInteger(*pair.near), 0);
    // Where the broken socket is noticed depends on when buffered data is really written, so the
    // message of either step is accepted.
    EXPECT_TRUE(log.has("sendEndingInteger: Error routing end of record.\n") ||
                log.has("sendEndingInteger: Error routing ending integer.\n"));
}

// The first line at or after from that holds text, or -1.
int indexOf(const std::vector<std::string> &lines, const std::string &text, int from = 0) {
    // A result of -1 may be passed on as the start of the next search and yields -1 again, so a
    // missing line carries through a chain of lookups.
    if (from < 0) return -1;
    auto it = std::find_if(lines.begin() + from, lines.end(),
                           [&](const std::string &l) { return l.find(text) != std::string::npos; });
    return it == lines.end() ? -1 : static_cast<int>(it - lines.begin());
}

TEST(ScheddContract, ADrainRunsUnderTheConfigurationWriteHoldAndEndsShared) {
    daemon();
    schedd_test::installModel();
    // The static keeps the registration to one run even if the test is repeated in the same
    // process.
    static const int entries = registerScheddCommands();
    ASSERT_EQ(entries, kScheddCommandCount);
    const CommandTable::Entry *drain = CommandTable::instance().find(45);
    ASSERT_NE(drain, nullptr);
    Machine *local = schedd_test::machine("localhost");
    auto stream = NetRecordStream::overMemory();
    stream->routeContext = RouteFlag::make(ZQ_ROUTE_MASTER, ZQ_ROUTE_SCHEDD, 45);
    LogCapture log(D::ALWAYS | D::LOCKS);
    drain->handler(*stream, local, drain->data);
    std::vector<std::string> lines = log.lines();
    int write = indexOf(lines, "Got Configuration write lock");
    int served = indexOf(lines, "DRAIN_COMMAND: Schedd is draining.");
    // The search starts at the line of the drain itself, so a read lock taken earlier cannot be
    // mistaken for the one that follows it.
    int shared = indexOf(lines, "Got Configuration read lock", served);
    std::string all;
    for (const std::string &l : lines) all += l;
    SCOPED_TRACE(all);
    // Only the first index needs its own check. A missing later line is -1 and fails the
    // comparison with the index before it.
    ASSERT_GE(write, 0);
    EXPECT_LT(write, served);
    EXPECT_LT(served, shared);
    EXPECT_EQ(SemaphoreConfig::sharedHolds(), 0);
    EXPECT_FALSE(SemaphoreConfig::holdsWrite());
    // The daemon object outlives this test, so the drain is taken back before other tests use it.
    LmDaemon::theLmDaemon->resumeCommand();
}

// A writer like the Drain whose work waits until another transaction has
// been started, then gives it time to queue behind the write hold.
std::atomic<bool> writerHeldWrite{false}, writerDone{false}, otherSawWriterDone{false};
// The writer posts writerEntered from inside its hold, and the main thread waits for it; the
// second thread posts otherStarted, and the writer waits for that.
Event otherStarted, writerEntered;

class BlockingWriter : public ConfigurationWriter<InboundTransAction, false> {
  public:
    using ConfigurationWriter<InboundTransAction, false>::ConfigurationWriter;
    void do_command() override {
        writerHeldWrite = SemaphoreConfig::holdsWrite();
        writerEntered.do_post(1);
        int v = 0;
        otherStarted.timedWait(kWaitMs, &v);
        // otherStarted is posted before the second command reaches the lock, hence the pause. A
        // thread slower than this still finds writerDone set, so a busy machine cannot make the
        // test fail.
        usleep(100000);
        writerDone = true;
    }
};

class Other : public WithoutThreadControl<InboundTransAction> {
  public:
    using WithoutThreadControl<InboundTransAction>::WithoutThreadControl;
    void do_command() override { otherSawWriterDone = writerDone.load(); }
};

TEST(ScheddContract, OtherTransactionsWaitWhileAWriterHoldsConfiguration) {
    daemon();
    auto writerStream = NetRecordStream::overMemory();
    auto otherStream = NetRecordStream::overMemory();
    Machine *local = schedd_test::machine("localhost");
    std::thread writer([&] { CommandDriver<BlockingWriter>::run(*writerStream, local, nullptr); });
    int v = 0;
    ASSERT_TRUE(writerEntered.timedWait(kWaitMs, &v));
    std::thread other([&] {
        otherStarted.do_post(1);
        CommandDriver<Other>::run(*otherStream, local, nullptr);
    });
    writer.join();
    other.join();
    EXPECT_TRUE(writerHeldWrite);
    EXPECT_TRUE(otherSawWriterDone);
}
}  // namespace
