// The manager stand-ins as real processes: what each answers, and that a
// request cut short never holds them.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <sys/socket.h>

#include "runtime/model/Types.h"
#include "runtime/net/Connection.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/net/Socket.h"
#include "runtime/process/Process.h"
#include "runtime/sync/Semaphore.h"
#include "testing/ManagerStandin.h"
#include "testing/ReservedPort.h"

namespace {
constexpr long kWaitMs = 20000;
constexpr const char *kAddress = "127.0.0.1";

int countOf(const std::string &path, const std::string &line) {
    int n = 0;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);)
        if (l == line) ++n;
    return n;
}

bool waitForLine(const std::string &path, const std::string &line, int times = 1) {
    for (long waited = 0; waited < kWaitMs; waited += 10) {
        if (countOf(path, line) >= times) return true;
        usleep(10000);
    }
    return false;
}

class StandinProcess {
  public:
    StandinProcess(const char *path, const std::vector<string> &argv, const std::string &events) {
        EXPECT_GT(process_.spawnv(&exited_, path, argv), 0) << path;
        EXPECT_TRUE(waitForLine(events, "ready")) << path << " did not start";
    }
    ~StandinProcess() {
        process_.kill(SIGKILL);
        process_.waitForExit(kWaitMs);
    }

  private:
    Process process_;
    Event exited_;
};

class Standins : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/standin-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        for (const standin::ReservedPort &p : ports_) ASSERT_GT(p.port(), 0);
        std::ofstream(dir_ + "/binding") << "4242\n";
        cm_ = std::make_unique<StandinProcess>(
            CM_STANDIN,
            std::vector<string>{"cm_standin", kAddress, std::to_string(negotiatorPort()).c_str(),
                                std::to_string(collectorPort()).c_str(), cmEvents().c_str(),
                                "--binding-id-file", (dir_ + "/binding").c_str()},
            cmEvents());
        rm_ = std::make_unique<StandinProcess>(
            RM_STANDIN,
            std::vector<string>{"rm_standin", kAddress, std::to_string(resmgrPort()).c_str(),
                                rmEvents().c_str(), "--job-key-base", "0x2a0000"},
            rmEvents());
    }
    void TearDown() override {
        cm_.reset();
        rm_.reset();
        EXPECT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }

    int negotiatorPort() const { return ports_[0].port(); }
    int collectorPort() const { return ports_[1].port(); }
    int resmgrPort() const { return ports_[2].port(); }
    std::string cmEvents() const { return dir_ + "/cm-events"; }
    std::string rmEvents() const { return dir_ + "/rm-events"; }

    std::string dir_;
    standin::ReservedPort ports_[3];
    std::unique_ptr<StandinProcess> cm_, rm_;
};

std::unique_ptr<ConnectionStream> connectTo(int port) {
    auto c = standin::connectFrom(kAddress, kAddress, port);
    EXPECT_NE(c, nullptr) << "port " << port;
    return c;
}

enum class Body { Empty, Job, JobWithoutEnding };

// One request: the header, then the body as the daemon writes it.
bool sendRequest(ConnectionStream &c, int target, int number, Body body) {
    c.encode();
    if (!Connection::writeHeader(c, RouteFlag::make(ZQ_ROUTE_SCHEDD, target, number), 210))
        return false;
    if (body != Body::Empty) {
        // A job stands in as a few words of context; the real job ends
        // with the integer element 9.
        std::vector<int> words = {17, 5, 1, 2, 3};
        if (body == Body::Job) words.insert(words.end(), {ZQ_TYPE_INT, 9});
        for (int w : words)
            if (!c.route(w)) return false;
    }
    return c.endofrecord(1);
}

// The ints of the reply record; empty when none arrived.
std::vector<int> replyInts(ConnectionStream &c, int count) {
    std::vector<int> out;
    c.decode();
    if (!c.skiprecord()) return out;
    for (int i = 0; i < count; ++i) {
        int v = 0;
        if (!c.route(v)) return {};
        out.push_back(v);
    }
    return out;
}

TEST_F(Standins, AnswerWhatTheDaemonWaitsFor) {
    struct Case {
        const char *name;
        bool resmgr;
        int number;
        Body body;
        std::vector<int> reply;  // empty: nothing is answered
    } cases[] = {
        {"JobArrived", false, 7, Body::Job, {1}},
        {"RecurringJobArrived", false, 171, Body::Job, {4242, 1}},
        {"ResetCM", false, 22, Body::Empty, {}},
        {"CMtimeout", false, 66, Body::Empty, {}},
        {"ResetResMgr", true, 22, Body::Empty, {0x2a0000}},
        {"ScheddShutdown", true, 24, Body::Empty, {}},
    };
    // All on one connection per manager, as a daemon's queue sends them:
    // a request answered with nothing leaves the connection for the next.
    auto negotiator = connectTo(negotiatorPort());
    auto resmgr = connectTo(resmgrPort());
    ASSERT_NE(negotiator, nullptr);
    ASSERT_NE(resmgr, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionStream &s = c.resmgr ? *resmgr : *negotiator;
        ASSERT_TRUE(sendRequest(s, c.resmgr ? ZQ_ROUTE_RESMGR : ZQ_ROUTE_CM, c.number, c.body));
        if (!c.reply.empty()) {
            EXPECT_EQ(replyInts(s, static_cast<int>(c.reply.size())), c.reply);
        }
        std::string line =
            std::string(c.resmgr ? "resmgr " : "negotiator ") + std::to_string(c.number);
        EXPECT_TRUE(waitForLine(c.resmgr ? rmEvents() : cmEvents(), line));
    }
    // The answers above came in order, so the silent requests were read
    // to their end: a last JobArrived on each connection is still answered.
    ASSERT_TRUE(sendRequest(*negotiator, ZQ_ROUTE_CM, 7, Body::Job));
    EXPECT_EQ(replyInts(*negotiator, 1), std::vector<int>{1});
}

TEST_F(Standins, AJobWithoutItsEndingIntegerGetsNoAcknowledgement) {
    auto c = connectTo(negotiatorPort());
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(sendRequest(*c, ZQ_ROUTE_CM, 7, Body::JobWithoutEnding));
    EXPECT_TRUE(replyInts(*c, 1).empty());
}

TEST_F(Standins, ABindingIdFileWithoutANumberGetsNoAnswer) {
    std::ofstream(dir_ + "/binding", std::ios::trunc) << "none\n";
    auto c = connectTo(negotiatorPort());
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(sendRequest(*c, ZQ_ROUTE_CM, 171, Body::Job));
    EXPECT_TRUE(replyInts(*c, 2).empty());
    EXPECT_TRUE(waitForLine(cmEvents(), "no binding id in " + dir_ + "/binding"));
}

// Raw bytes on a new connection, then the connection closed.
void sendRawAndClose(int port, const std::vector<uint32_t> &words) {
    int fd = Socket::connectInet(kAddress, port, SOCK_STREAM, 5000);
    ASSERT_GE(fd, 0);
    std::vector<uint32_t> wire;
    for (uint32_t w : words) wire.push_back(htonl(w));
    ssize_t n = write(fd, wire.data(), wire.size() * sizeof(uint32_t));
    EXPECT_EQ(n, static_cast<ssize_t>(wire.size() * sizeof(uint32_t)));
    close(fd);
}

TEST_F(Standins, ARequestCutShortIsDroppedAndTheStandinServesOn) {
    const uint32_t jobArrived = RouteFlag::make(ZQ_ROUTE_SCHEDD, ZQ_ROUTE_CM, 7);
    struct Case {
        const char *name;
        std::vector<uint32_t> words;
    } cases[] = {
        // A fragment that promises more than arrives.
        {"short fragment", {0x80000000u | 40, jobArrived, 210, 17}},
        // A fragment that is not the last, with nothing after it.
        {"record without its end", {12, jobArrived, 210, 17}},
        {"half a header", {0x80000000u | 8, jobArrived}},
        {"nothing at all", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sendRawAndClose(negotiatorPort(), c.words);
        // Whatever arrived of it, the stand-in still answers a whole one.
        auto whole = connectTo(negotiatorPort());
        ASSERT_NE(whole, nullptr);
        ASSERT_TRUE(sendRequest(*whole, ZQ_ROUTE_CM, 7, Body::Job));
        EXPECT_EQ(replyInts(*whole, 1), std::vector<int>{1});
    }
}
}  // namespace
