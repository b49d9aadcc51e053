// A local client that sends the start of a JobArrived and then stays silent
// must not stall the real job-queue daemon: other clients are served while
// its transaction waits for the rest.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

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

TEST(StalledClientProcess, AClientStalledInsideJobArrivedDoesNotStopOtherClients) {
    // The daemon would wait a minute for the silent client; the other
    // client gives up after kWaitMs.
    Connection::Limits limits;
    limits.receiveTimeoutMs = kWaitMs;
    limits.sendTimeoutMs = kWaitMs;
    limits.connectTimeoutMs = 5000;
    Connection::setLimits(limits);
    standin::SubmitSite site("stalled-client");
    ASSERT_TRUE(site.ready());
    site.configure("", "0x120000");  // with the transactions' start lines
    auto daemon = standin::startScheddOn(TARV_SCHEDD, site);
    ASSERT_TRUE(daemon->started());
    ASSERT_TRUE(standin::waitUntilAnswering(site, kWaitMs));

    standin::JobShape shape;
    shape.owner = currentUser();
    shape.executableSizes = {2048};
    shape.jcfSize = 2048;
    standin::JobNumber stalledNumber;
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
    auto stalled = Connection::openUnix(site.unixPath().c_str(), SOCK_STREAM, &error);
    ASSERT_NE(stalled, nullptr) << error;
    size_t half = request.size() / 2;
    ASSERT_EQ(::write(stalled->get_fd(), request.data(), half), static_cast<ssize_t>(half));
    ASSERT_TRUE(standin::waitForLines(site.log(), started, startedBefore + 1, kWaitMs));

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
}  // namespace
