// A local client that sends the start of a JobArrived and then stays silent
// (or trickles the rest) must not stall the real job-queue daemon: other
// clients are served while its transaction waits for the rest, also during a
// reconfiguration; SIGTERM does not wait for it; the request deadline cuts
// a trickling client off.
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "runtime/model/Job.h"
#include "runtime/model/Machine.h"
#include "runtime/net/Connection.h"
#include "runtime/net/RouteFlag.h"
#include "testing/SubmitStandin.h"
#include "testing/SubmitStandinSite.h"

namespace {
constexpr long kWaitMs = 20000;
constexpr int kJobArrived = 34;

std::string currentUser() {
    passwd *pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "root";
}

// The framed bytes of a whole JobArrived request (header and job record).
std::vector<char> jobArrivedRequest(const standin::JobShape &shape,
                                    const standin::JobNumber &number) {
    Job *job = standin::buildJob(shape, number.host, number.number);
    auto memory = NetRecordStream::overMemory();
    memory->encode();
    Element *element = job;
    bool made = Connection::writeHeader(*memory,
                                        RouteFlag::make(ZQ_ROUTE_API, ZQ_ROUTE_SCHEDD, kJobArrived),
                                        Machine::kProtocolVersion) &&
                memory->route(element) && memory->endofrecord(1);
    job->rel_ref("standin job");
    EXPECT_TRUE(made);
    return made ? memory->buffer() : std::vector<char>();
}

// The real daemon on a site of its own, and a client connection that sent
// the first half of a JobArrived and has been taken up by the daemon.
class StalledClientProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        // The daemon would wait a minute for a silent client; the other
        // clients give up after kWaitMs.
        Connection::Limits limits;
        limits.receiveTimeoutMs = kWaitMs;
        limits.sendTimeoutMs = kWaitMs;
        limits.connectTimeoutMs = 5000;
        Connection::setLimits(limits);
        shape.owner = currentUser();
        shape.executableSizes = {2048};
        shape.jcfSize = 2048;
    }

    // Starts the daemon (extra configuration lines appended) and stalls a
    // client inside JobArrived; what is left of its request is kept.
    void startAndStall(const std::string &extra = "") {
        ASSERT_TRUE(site.ready());
        site.configure(extra, "0x120000");  // with the transactions' start lines
        daemon = standin::startScheddOn(TARV_SCHEDD, site);
        ASSERT_TRUE(daemon->started());
        ASSERT_TRUE(standin::waitUntilAnswering(site, kWaitMs));
        {
            auto session = standin::Session::overUnix(site.unixPath());
            ASSERT_NE(session, nullptr);
            stalledNumber = session->getJobid();
            ASSERT_EQ(stalledNumber.failure, "");
        }
        std::vector<char> request = jobArrivedRequest(shape, stalledNumber);
        ASSERT_GT(request.size(), 64u);
        const char *started = "Transaction 34 started.";
        int startedBefore = standin::countLines(site.log(), started);
        int error = 0;
        stalled = Connection::openUnix(site.unixPath().c_str(), SOCK_STREAM, &error);
        ASSERT_NE(stalled, nullptr) << error;
        size_t half = request.size() / 2;
        ASSERT_EQ(::write(stalled->get_fd(), request.data(), half), static_cast<ssize_t>(half));
        rest.assign(request.begin() + static_cast<long>(half), request.end());
        ASSERT_TRUE(standin::waitForLines(site.log(), started, startedBefore + 1, kWaitMs));
    }

    standin::SubmitSite site{"stalled-client"};
    std::unique_ptr<standin::SiteProgram> daemon;
    standin::JobShape shape;
    standin::JobNumber stalledNumber;
    std::unique_ptr<ConnectionStream> stalled;
    std::vector<char> rest;
};

TEST_F(StalledClientProcess, AClientStalledInsideJobArrivedDoesNotStopOtherClients) {
    ASSERT_NO_FATAL_FAILURE(startAndStall());
    // The stalled transaction now waits for the rest of its job record.
    standin::JobNumber number;
    standin::ArrivalAnswer answer = standin::submitOnce(site.unixPath(), shape, &number);
    EXPECT_EQ(number.failure, "");
    EXPECT_TRUE(answer.stored()) << "accepted " << answer.accepted << " done " << answer.done << " "
                                 << answer.failure;
    EXPECT_NE(number.number, stalledNumber.number);

    // Once the stalled client goes, its job is refused and the daemon goes
    // on serving.
    const char *refused = "JOB_ARRIVED: Cannot receive job from submit process.";
    int refusedBefore = standin::countLines(site.log(), refused);
    stalled.reset();
    EXPECT_TRUE(standin::waitForLines(site.log(), refused, refusedBefore + 1, kWaitMs));
    EXPECT_TRUE(standin::submitOnce(site.unixPath(), shape).stored());
}

// The reconfiguration waits for "Configuration" for write; the stalled
// transaction must not keep its shared hold meanwhile, or the writer would
// shut every new transaction out until the client goes.
TEST_F(StalledClientProcess, DuringASighupAnotherClientIsAnswered) {
    ASSERT_NO_FATAL_FAILURE(startAndStall());
    const char *reread = "SIGHUP occurred. Rereading configuration files.";
    int rereadBefore = standin::countLines(site.log(), reread);
    ASSERT_EQ(daemon->signal(SIGHUP), 0);
    ASSERT_TRUE(standin::waitForLines(site.log(), reread, rereadBefore + 1, kWaitMs));
    auto session = standin::Session::overUnix(site.unixPath());
    ASSERT_NE(session, nullptr);
    standin::JobNumber number = session->getJobid();
    EXPECT_EQ(number.failure, "");
    EXPECT_NE(number.number, stalledNumber.number);
}

TEST_F(StalledClientProcess, SigtermEndsTheDaemonWithoutWaitingForTheClient) {
    ASSERT_NO_FATAL_FAILURE(startAndStall());
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    // The client stays connected and silent all along (the daemon would
    // wait a minute for it).
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0);
}

// A client that keeps sending, a byte at a time, never waits long enough
// for a read to time out; the deadline on the whole request cuts it off.
TEST_F(StalledClientProcess, ATricklingClientIsCutOffAtTheRequestDeadline) {
    ASSERT_NO_FATAL_FAILURE(startAndStall("INBOUND_REQUEST_TIMEOUT = 2\n"));
    ASSERT_GT(rest.size(), 100u);  // more than the deadline lets through
    bool closed = false;
    for (size_t k = 0; k < rest.size() && !closed; ++k) {
        if (::send(stalled->get_fd(), &rest[k], 1, MSG_NOSIGNAL) != 1) {
            closed = true;
            break;
        }
        // The pause between two bytes; the daemon's close ends it early.
        pollfd p{stalled->get_fd(), POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char byte;
            closed = ::recv(stalled->get_fd(), &byte, 1, MSG_DONTWAIT) <= 0;
        }
    }
    EXPECT_TRUE(closed) << "the whole request was taken";
    EXPECT_TRUE(standin::waitForLines(site.log(), "did not end within 2 seconds", 1, kWaitMs));
    EXPECT_TRUE(standin::submitOnce(site.unixPath(), shape).stored());
}
}  // namespace
