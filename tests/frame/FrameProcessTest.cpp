// The process frame with real processes on loopback: test daemons built on
// the frame (frame_test_daemon) are started, sent transactions and
// signals, and read back through the events they log.
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "runtime/net/Connection.h"
#include "runtime/net/Socket.h"
#include "runtime/process/Process.h"
#include "runtime/sync/Semaphore.h"
#include "tests/frame/FrameTestDaemon.h"

namespace {
// The upper bound for one wait on a daemon. Waits end as soon as their condition holds, so only a
// failing test takes this long.
constexpr long kWaitMs = 20000;

// Lets the system choose a port, then closes the listener again. Nothing holds the port
// afterwards, which the tests use in two ways: to start a daemon on it, or as a port where nobody
// answers.
int freePort(const char *address) {
    int fd = Socket::listenInet(address, 0, SOCK_STREAM);
    EXPECT_GE(fd, 0);
    int port = Socket::localPort(fd);
    close(fd);
    return port;
}

// One daemon process with its own scratch directory. The daemon appends to the events file there,
// and the tests learn what it did by reading that file; touch() goes the other way and puts a file
// there that the daemon waits for.
class Daemon {
  public:
    // A port of 0 picks a free one. A test passes a port when other daemons must be told of it
    // before this one starts.
    Daemon(const char *address, std::vector<std::string> extra = {}, int port = 0,
           const char *program = FRAME_TEST_DAEMON)
        : address_(address), port_(port ? port : freePort(address)) {
        char dir[] = "/tmp/frame-daemon-XXXXXX";
        EXPECT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        std::vector<string> argv = {
            "frame_test_daemon", "-f", "-a",         address, "-p",
            string(port_),       "-o", dir_.c_str(), "-l",    (dir_ + "/log").c_str()};
        for (const std::string &e : extra) argv.emplace_back(e.c_str());
        // process_ keeps working with the address of exited_, so the object must stay where it is
        // for as long as the child runs.
        EXPECT_GT(process_.spawnv(&exited_, program, argv), 0);
        // The constructor returns only after the daemon has logged that it is ready, so tests may
        // connect at once. A failed start is recorded as a test failure and the object still
        // exists.
        ready_ = waitFor("ready");
        EXPECT_TRUE(ready_) << "daemon at " << address << " did not start";
    }
    ~Daemon() {
        // A reaped pid may already belong to another process, so only a child that is still ours
        // is killed. The wait follows so that the child is gone before its directory is removed
        // and the members are destroyed.
        if (!process_.reaped()) {
            process_.kill(SIGKILL);
            process_.waitForExit(kWaitMs);
        }
        std::string cmd = "rm -rf " + dir_;
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    std::vector<std::string> lines(const char *file = "events") const {
        std::vector<std::string> out;
        std::ifstream in(dir_ + "/" + file);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    int count(const std::string &prefix, const char *file = "events") const {
        int n = 0;
        for (const std::string &l : lines(file))
            if (l.find(prefix) != std::string::npos) ++n;
        return n;
    }
    // Bounded wait for a line that contains text.
    bool waitFor(const std::string &text, const char *file = "events") const {
        // At most 2000 rounds of 10 ms. The whole file is read again in each round, so lines
        // logged before the call count as well.
        for (long waited = 0; waited < kWaitMs; waited += 10) {
            if (count(text, file) > 0) return true;
            usleep(10000);
        }
        return false;
    }
    // Index of the first line holding text, -1 when none.
    int indexOf(const std::string &text) const {
        // Events are in the order the daemon logged them, so comparing two indexes tells which
        // came first.
        std::vector<std::string> all = lines();
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].find(text) != std::string::npos) return static_cast<int>(i);
        return -1;
    }
    void touch(const char *name) const { std::ofstream(dir_ + "/" + name) << ""; }
    int signal(int sig) { return process_.kill(sig); }
    bool waitExit(int *status) {
        if (!exited_.timedWait(kWaitMs, status)) return false;
        return true;
    }
    // Signal 0 delivers nothing and only checks that the process exists. The reaped() test comes
    // first because the pid means nothing after that.
    bool alive() const { return !process_.reaped() && ::kill(process_.pid(), 0) == 0; }

    std::unique_ptr<ConnectionStream> connect() const {
        int error = 0;
        auto c = Connection::open(address_.c_str(), port_, SOCK_STREAM, &error);
        EXPECT_NE(c, nullptr) << "connect: " << strerror(error);
        return c;
    }
    int port() const { return port_; }
    const std::string &address() const { return address_; }

  private:
    std::string address_;
    int port_;
    std::string dir_;
    Process process_;
    Event exited_;
    bool ready_ = false;
};

// The assertion macros return without a value, so this helper and requestInts() are void; answer()
// has to report failure through its value instead.
void header(ConnectionStream &c, int number) {
    ASSERT_TRUE(
        Connection::writeHeader(c, RouteFlag::make(ZQ_ROUTE_API, ZQ_ROUTE_SCHEDD, number), 210));
}

void requestInts(ConnectionStream &c, int number, std::initializer_list<int> values) {
    header(c, number);
    for (int v : values) {
        // route() takes a reference because the same call stores into its argument when decoding,
        // and the elements of the list are const.
        int x = v;
        ASSERT_TRUE(c.route(x));
    }
    ASSERT_TRUE(c.endofrecord(1));
}

// The daemon's one-int answer; -1000 when none came.
int answer(ConnectionStream &c) {
    // The stream was last used for sending and must be turned round before skiprecord() can move
    // to the start of the reply. A closed connection or a receive time-out ends in -1000, a value
    // no test expects as a real answer.
    c.decode();
    int v = 0;
    if (!c.skiprecord() || !c.route(v)) return -1000;
    return v;
}

// The peer name a daemon gives a connection from address.
std::string nameSeenFor(const char *address) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, address, &sa.sin_addr);
    // Asks the same function for the name instead of writing "localhost", so the test holds
    // whatever the machine's resolver calls the address.
    return Socket::hostNameOf(reinterpret_cast<sockaddr *>(&sa), sizeof sa).c_str();
}

class FrameProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        Connection::Limits l;
        // These limits apply to the test's own connections. A daemon that stays silent makes
        // answer() fail after 10 seconds instead of hanging the test.
        l.receiveTimeoutMs = 10000;
        l.sendTimeoutMs = 10000;
        l.connectTimeoutMs = 5000;
        Connection::setLimits(l);
    }
};

TEST_F(FrameProcess, ARequestIsAnsweredAndAcknowledgedAndAnUnknownNumberIsNotServed) {
    Daemon d("127.0.0.1");
    auto c = d.connect();
    requestInts(*c, FrameTest::kEcho, {41});
    // Echo answers its value plus one, so 41 gives 42. A reply that merely copied the request
    // would not pass.
    EXPECT_EQ(answer(*c), 42);
    EXPECT_TRUE(d.waitFor("echo 41"));
    // The same connection carries the next request.
    requestInts(*c, FrameTest::kEcho, {1});
    EXPECT_EQ(answer(*c), 2);

    auto unknown = d.connect();
    requestInts(*unknown, 99, {1});
    EXPECT_EQ(answer(*unknown), -1000);  // the daemon ended the connection unanswered
    // A fresh connection shows that only the one with the unknown number was ended, not the
    // daemon.
    auto after = d.connect();
    requestInts(*after, FrameTest::kEcho, {5});
    EXPECT_EQ(answer(*after), 6);
    EXPECT_EQ(d.count("echo 1\n"), 0);
}

TEST_F(FrameProcess, TheSenderFilterRefusesARequestAndTheConnectionStaysUsable) {
    Daemon other("127.0.0.1", {"-m", "not.this.machine"});
    auto c = other.connect();
    requestInts(*c, FrameTest::kCmOnly, {5});
    requestInts(*c, FrameTest::kEcho, {6});
    // Two requests were sent and one answer is read. It is 7, from the echo of 6; had the filtered
    // request been served, its 6 would have come first.
    EXPECT_EQ(answer(*c), 7);
    EXPECT_TRUE(other.waitFor("echo 6"));
    EXPECT_EQ(other.count("echo 5"), 0);

    // The same request passes when the daemon is given the name under which it sees this peer: 5
    // is answered with 6.
    Daemon accepting("127.0.0.1", {"-m", nameSeenFor("127.0.0.1")});
    auto a = accepting.connect();
    requestInts(*a, FrameTest::kCmOnly, {5});
    EXPECT_EQ(answer(*a), 6);
}

TEST_F(FrameProcess, AnOutboundTransactionIsRetriedUntilAListenerAppears) {
    Daemon sender("127.0.0.1");
    int port = freePort("127.0.0.1");
    auto c = sender.connect();
    header(*c, FrameTest::kSend);
    string host("127.0.0.1");
    int p = port, tries = 0, value = 7;
    // The daemon reads these fields in this order: host, port, tries, value. In this test tries is
    // 0 and the sender goes on past its failures; the next test passes 3 and sees it give up.
    ASSERT_TRUE(c->route(host) && c->route(p) && c->route(tries) && c->route(value));
    ASSERT_TRUE(c->endofrecord(1));
    // This answers the request to send and not the outbound transaction, whose receiver does not
    // run yet.
    EXPECT_EQ(answer(*c), 1);
    // The receiver is started only after two failures, which proves that the later success came
    // from a retry.
    ASSERT_TRUE(sender.waitFor("attempt 2 failed"));
    Daemon receiver("127.0.0.1", {}, port);
    // The receiver's answer to 7 is 8, logged by the sender, so the transaction made the whole
    // trip.
    EXPECT_TRUE(sender.waitFor("answer 8"));
    EXPECT_TRUE(receiver.waitFor("echo 7"));
    EXPECT_EQ(sender.count("gaveup"), 0);
}

TEST_F(FrameProcess, AnOutboundTransactionIsGivenUpAfterItsLimitWithItsGiveUpAction) {
    Daemon sender("127.0.0.1");
    auto c = sender.connect();
    header(*c, FrameTest::kSend);
    string host("127.0.0.1");
    int p = freePort("127.0.0.1"), tries = 3, value = 1;
    ASSERT_TRUE(c->route(host) && c->route(p) && c->route(tries) && c->route(value));
    ASSERT_TRUE(c->endofrecord(1));
    EXPECT_EQ(answer(*c), 1);
    // Waiting for the give-up line first makes the counts below final: attempts are over by then,
    // so exactly 3 and no answer can be checked without another wait.
    EXPECT_TRUE(sender.waitFor("gaveup 3"));
    EXPECT_EQ(sender.count("attempt"), 3);
    EXPECT_EQ(sender.count("answer"), 0);
}

TEST_F(FrameProcess, ReInitAnsweringTwoSendsTheTransactionThroughAnotherQueue) {
    Daemon sender("127.0.0.1");
    Daemon receiver("127.0.0.1");
    auto c = sender.connect();
    header(*c, FrameTest::kSendElsewhere);
    string host("127.0.0.1");
    // The request carries two ports, first one without a listener and then the receiver's. The
    // value 20 comes back as 21 only if the transaction moved on to the second port.
    int dead = freePort("127.0.0.1"), live = receiver.port(), value = 20;
    ASSERT_TRUE(c->route(host) && c->route(dead) && c->route(live) && c->route(value));
    ASSERT_TRUE(c->endofrecord(1));
    EXPECT_EQ(answer(*c), 1);
    EXPECT_TRUE(sender.waitFor("answer 21"));
    EXPECT_TRUE(receiver.waitFor("echo 20"));
    EXPECT_EQ(sender.count("attempt"), 1);  // the dead port was tried once
}

TEST_F(FrameProcess, SighupReconfiguresUnderTheWriteLockWhileTransactionsWait) {
    Daemon d("127.0.0.1", {"-d", "0x21"});
    ASSERT_EQ(d.signal(SIGHUP), 0);
    // The request must not be sent before the reconfiguration holds the lock, or it could be
    // served at once and the test would show nothing.
    ASSERT_TRUE(d.waitFor("reconfig holding"));
    auto c = d.connect();
    requestInts(*c, FrameTest::kEcho, {11});
    // The request's thread waits for its shared hold on "Configuration".
    EXPECT_TRUE(d.waitFor("Attempting to lock Configuration for read", "log"));
    // Meaningful only after the wait above: the request's thread has reached the lock, so a
    // missing echo means it is blocked and not merely late.
    EXPECT_EQ(d.count("echo 11"), 0);
    d.touch("release-hup");
    EXPECT_EQ(answer(*c), 12);
    int end = d.indexOf("reconfig end");
    int echo = d.indexOf("echo 11");
    ASSERT_GE(end, 0);
    // If the echo were missing, its index would be -1 and fail here too, since end is at least 0.
    EXPECT_GT(echo, end);
}

TEST_F(FrameProcess, SigtermRunsTheShutdownOnce) {
    Daemon d("127.0.0.1");
    ASSERT_EQ(d.signal(SIGTERM), 0);
    // The shutdown now waits for the file "release-term", which keeps it running while the second
    // signal and the listener are checked.
    ASSERT_TRUE(d.waitFor("shutdown begin"));
    ASSERT_EQ(d.signal(SIGTERM), 0);  // a second request while the first runs
    // The listener is closed once the shutdown has begun.
    for (int i = 0; i < 2000; ++i) {
        // A connection that still succeeds is closed and tried again, because the listener may
        // close a little after "shutdown begin" is logged.
        int fd = Socket::connectInet("127.0.0.1", d.port(), SOCK_STREAM, 1000);
        if (fd < 0) break;
        close(fd);
        usleep(10000);
    }
    EXPECT_LT(Socket::connectInet("127.0.0.1", d.port(), SOCK_STREAM, 1000), 0);
    d.touch("release-term");
    int status = -1;
    ASSERT_TRUE(d.waitExit(&status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Counted after the process has exited, when no further line can appear. The second SIGTERM
    // must have added neither a begin nor an end.
    EXPECT_EQ(d.count("shutdown begin"), 1);
    EXPECT_EQ(d.count("shutdown end"), 1);
}

TEST_F(FrameProcess, AChildIsReapedAndItsExitHandlerGetsItsStatus) {
    Daemon d("127.0.0.1");
    auto c = d.connect();
    // A nonzero and a zero status are both tried, so a handler that always reported one fixed
    // value would fail. The pid from the answer ties the logged line to the child of this request.
    for (int code : {7, 0}) {
        requestInts(*c, FrameTest::kSpawn, {code});
        int pid = answer(*c);
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(d.waitFor("child " + std::to_string(pid) + " exit " + std::to_string(code)));
    }
}

TEST_F(FrameProcess, ACommuniqueReachesEveryNodeOfATreeAndDeadNodesAreReportedBack) {
    // The nodes share one port and differ only in their loopback address. The originator's port is
    // chosen beforehand as well, since the nodes are started first and need it for their reports.
    int nodePort = freePort("127.0.0.2");
    int originPort = freePort("127.0.0.9");
    std::vector<std::string> nodeArgs = {
        "-k", "4", "-P", "2=" + std::to_string(originPort), "-P", "4=" + std::to_string(nodePort)};
    std::vector<std::unique_ptr<Daemon>> nodes;
    // Away from the addresses of the execution-daemon tests, which may run
    // beside this one.
    const char *live[] = {"127.0.0.2",  "127.0.0.3",  "127.0.0.4",  "127.0.0.5",  "127.0.0.6",
                          "127.0.0.7",  "127.0.0.8",  "127.0.0.50", "127.0.0.51", "127.0.0.52",
                          "127.0.0.53", "127.0.0.54", "127.0.0.55", "127.0.0.56"};
    for (const char *a : live) nodes.push_back(std::make_unique<Daemon>(a, nodeArgs, nodePort));
    Daemon origin("127.0.0.9", {"-k", "2", "-P", "4=" + std::to_string(nodePort)}, originPort);
    // The tree (fan-out 2): the originator sends to 0 and 1, node i to
    // 2i+2 and 2i+3. A dead node's sender takes its children over, beside
    // its other child, and reports it back.
    struct Case {
        const char *name;
        int destinations;
        // Positions in the destination list, not addresses.
        std::set<int> dead;
    } cases[] = {
        // The originator finds 1 and takes over 4 and 5; node 0 finds 2.
        {"nine, two dead below the originator", 9, {1, 2}},
        // Node 1 finds 5 and sends to 12 and 13 itself; node 3 finds 8.
        {"sixteen, one dead in the middle, one leaf", 16, {5, 8}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> destinations, dead;
        std::vector<Daemon *> reached;
        for (int i = 0, next = 0; i < c.destinations; ++i) {
            if (c.dead.count(i)) {
                dead.push_back("127.0.0." + std::to_string(20 + i));
                destinations.push_back(dead.back());
            } else {
                reached.push_back(nodes[static_cast<size_t>(next++)].get());
                destinations.push_back(reached.back()->address());
            }
        }
        // Each flag gets its own step name, such as step.9.1 and step.9.0, so deliveries of one
        // send are not counted for the other.
        for (int flag : {1, 0}) {
            std::string step =
                "step." + std::to_string(c.destinations) + "." + std::to_string(flag);
            // The failure lines name no step: those of this send are counted.
            std::map<std::string, int> failedBefore;
            for (const std::string &d : dead) failedBefore[d] = origin.count("failed " + d + " ");
            auto conn = origin.connect();
            header(*conn, FrameTest::kCommunique);
            string stepId(step.c_str());
            int f = flag, count = c.destinations;
            ASSERT_TRUE(conn->route(stepId) && conn->route(f) && conn->route(count));
            for (const std::string &dest : destinations) {
                string name(dest.c_str());
                ASSERT_TRUE(conn->route(name));
            }
            ASSERT_TRUE(conn->endofrecord(1));
            EXPECT_EQ(answer(*conn), 1);
            // Failures and exact counts are looked at after every reached node has its delivery,
            // which gives the tree time to be walked to its leaves.
            for (Daemon *n : reached) EXPECT_TRUE(n->waitFor("delivered " + step)) << n->address();
            for (const std::string &d : dead) {
                bool reported = false;
                for (long waited = 0; !reported && waited < kWaitMs; waited += 10) {
                    // The log keeps the lines of earlier sends, so the count has to grow. On the
                    // second flag of a case it starts at 1 and must reach 2.
                    reported = origin.count("failed " + d + " 4") > failedBefore[d];
                    if (!reported) usleep(10000);
                }
                EXPECT_TRUE(reported) << d;
            }
            for (auto &n : nodes) {
                bool used = std::count(reached.begin(), reached.end(), n.get()) > 0;
                // Exactly one delivery for a node in the list, which rules out that a takeover
                // reached a child twice, and none for a node outside it.
                EXPECT_EQ(n->count("delivered " + step), used ? 1 : 0) << n->address();
            }
            // The search text leaves out the code after the address, so a second report of the
            // same dead node would show up whatever code it carried.
            for (const std::string &d : dead)
                EXPECT_EQ(origin.count("failed " + d + " "), failedBefore[d] + 1) << d;
            EXPECT_EQ(origin.count("delivered"), 0);
        }
    }
    // A node that has no data for the step the command names tells the
    // originator, each node for itself, and still passes the command on.
    {
        SCOPED_TRACE("no data for the step");
        auto conn = origin.connect();
        header(*conn, FrameTest::kCommunique);
        string stepId("nodata.step");
        // Five destinations are enough to need forwarding: the originator sends to 0 and 1, node 0
        // to 2 and 3, node 1 to 4.
        int f = 0, count = 5;
        ASSERT_TRUE(conn->route(stepId) && conn->route(f) && conn->route(count));
        for (int i = 0; i < count; ++i) {
            string name(nodes[static_cast<size_t>(i)]->address().c_str());
            ASSERT_TRUE(conn->route(name));
        }
        ASSERT_TRUE(conn->endofrecord(1));
        EXPECT_EQ(answer(*conn), 1);
        for (int i = 0; i < count; ++i) {
            const std::string failed =
                "failed " + nodes[static_cast<size_t>(i)]->address() + " 8";
            bool reported = false;
            for (long waited = 0; !reported && waited < kWaitMs; waited += 10) {
                // This step is sent once and no earlier send produced these lines, so the count is
                // compared with 1 and needs no earlier value.
                reported = origin.count(failed) == 1;
                if (!reported) usleep(10000);
            }
            EXPECT_TRUE(reported) << failed;
            EXPECT_EQ(nodes[static_cast<size_t>(i)]->count("delivered nodata.step"), 1);
        }
    }
}

TEST_F(FrameProcess, GarbageTruncatedRecordsAndSilentPeersNeverStopTheDaemon) {
    Daemon d("127.0.0.1", {"-t", "500"});
    struct Case {
        const char *what;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"garbage", std::vector<unsigned char>(64, 0x41)},
        {"closed inside a record", {0x80, 0, 0, 100, 0x20, 0, 0, 0x32, 0, 0, 0}},
        {"silent", {}},
    };
    for (const Case &k : cases) {
        int fd = Socket::connectInet("127.0.0.1", d.port(), SOCK_STREAM, 5000);
        ASSERT_GE(fd, 0) << k.what;
        // Bounds the read below: if the daemon kept the connection open, read() would fail after
        // 10 seconds with -1 instead of blocking for good.
        Socket::setTimeouts(fd, 10000, 10000);
        if (!k.bytes.empty()) {
            ssize_t put = write(fd, k.bytes.data(), k.bytes.size());
            ASSERT_EQ(put, static_cast<ssize_t>(k.bytes.size())) << k.what;
        }
        // Only the sending half is closed. The daemon sees the end of the data inside a record,
        // while the test can still read how the daemon ends the connection.
        if (std::string(k.what) == "closed inside a record") shutdown(fd, SHUT_WR);
        // While that connection is held, others are served.
        auto c = d.connect();
        requestInts(*c, FrameTest::kEcho, {3});
        EXPECT_EQ(answer(*c), 4) << k.what;
        // The daemon ends the bad connection by itself, within its time-out.
        char buf[16];
        ssize_t n = read(fd, buf, sizeof buf);
        // Zero means that the daemon closed its side in order and sent nothing; a time-out or a
        // reset would give -1.
        EXPECT_EQ(n, 0) << k.what;
        close(fd);
        EXPECT_TRUE(d.alive()) << k.what;
    }
}
TEST_F(FrameProcess, ASingleThreadedProgramDoesAllItsWorkOnTheDispatcher) {
    // The same daemon class runs another program here, on a port of its own choosing. Its events
    // name the thread, and each kind of work is expected on thread 0.
    Daemon d("127.0.0.1", {}, 0, FRAME_SINGLE_DAEMON);
    EXPECT_TRUE(d.waitFor("timer fired on thread 0"));
    EXPECT_TRUE(d.waitFor("interval action ran on thread 0"));
    auto c = d.connect();
    requestInts(*c, FrameTest::kEcho, {8});
    EXPECT_EQ(answer(*c), 9);
    requestInts(*c, FrameTest::kSpawn, {5});
    int pid = answer(*c);
    ASSERT_GT(pid, 0);
    c.reset();  // the dispatcher serves one connection at a time
    EXPECT_TRUE(d.waitFor("child " + std::to_string(pid) + " exit 5 on thread 0"));
    // The signals are sent one after another, each only when the event of the one before has been
    // logged, so a missing line points to the signal that was not handled.
    ASSERT_EQ(d.signal(SIGHUP), 0);
    EXPECT_TRUE(d.waitFor("hup on thread 0"));
    ASSERT_EQ(d.signal(SIGUSR1), 0);
    EXPECT_TRUE(d.waitFor("usr1 on thread 0"));
    EXPECT_EQ(d.count("echo 8 on thread 0"), 1);
    ASSERT_EQ(d.signal(SIGTERM), 0);
    int status = -1;
    // SIGTERM needs no release file here, unlike in the shutdown test above: the program is
    // expected to exit with 0 by itself.
    ASSERT_TRUE(d.waitExit(&status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(d.count("term on thread 0"), 1);
}
}  // namespace
