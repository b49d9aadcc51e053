// The central manager's full resend against the real daemon: SendAllJobs
// (25) answers every job of the built-in scheduler and holds the reports
// to the central manager; EnableNegotiatorQueue (118), from the central
// manager only, releases them, and the report of a job that arrived in
// between reaches the central manager's stand-in.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <set>
#include <string>

#include "runtime/model/Job.h"
#include "runtime/net/RouteFlag.h"
#include "schedd/ScheddModel.h"
#include "testing/ManagerStandin.h"
#include "testing/SubmitStandin.h"
#include "testing/SubmitStandinSite.h"

namespace {
using standin::SiteProgram;
using standin::SubmitSite;

constexpr long kWaitMs = 20000;
constexpr const char *kOtherAddress = "127.0.0.1";
constexpr int kSendAllJobs = 25;
constexpr int kEnableNegotiatorQueue = 118;

standin::JobShape jobOf(const std::string &schedulerId = "") {
    standin::JobShape shape;
    passwd *pw = getpwuid(geteuid());
    shape.owner = pw ? pw->pw_name : "root";
    shape.executableSizes = {1024};
    shape.jcfSize = 512;
    shape.schedulerId = schedulerId;
    return shape;
}

// Submits one job; its id (host.number), empty when it was not stored.
std::string submit(const SubmitSite &site, const standin::JobShape &shape) {
    standin::JobNumber number;
    if (!standin::submitOnce(site.unixPath(), shape, &number).stored()) return "";
    return number.host + "." + std::to_string(number.number);
}

std::unique_ptr<ConnectionStream> connectAs(const char *address, const SubmitSite &site) {
    int error = 0;
    auto c = standin::connectFrom(address, "127.0.0.1", site.streamPort(), &error);
    EXPECT_NE(c, nullptr) << "from " << address << ": " << error;
    return c;
}

// The job list of a SendAllJobs answer: the jobs' ids, and the count of
// its trailer (-1 when the answer did not come whole).
struct JobList {
    std::set<std::string> ids;
    int count = -1;
};

JobList sendAllJobs(ConnectionStream &c) {
    JobList list;
    if (!standin::sendRequest(c, ZQ_ROUTE_CM, ZQ_ROUTE_SCHEDD, kSendAllJobs)) return list;
    c.decode();
    if (!c.skiprecord()) return list;
    // Each job is an element; the trailer (int 29, the count) reads as an
    // integer element.
    for (;;) {
        Element *e = nullptr;
        if (!Element::route_decode(c, e)) return list;
        int count = 0;
        if (auto *job = dynamic_cast<Job *>(e)) {
            list.ids.insert(job->id().c_str());
        } else if (e->to_int(count)) {
            list.count = count;
            e->deallocate();
            return list;
        }
        e->deallocate();
    }
}

int enableNegotiatorQueue(ConnectionStream &c) {
    if (!standin::sendRequest(c, ZQ_ROUTE_CM, ZQ_ROUTE_SCHEDD, kEnableNegotiatorQueue)) return -1;
    c.decode();
    int v = -1;
    return c.skiprecord() && c.route(v) ? v : -1;
}

TEST(ManagerRequestsProcess, SendAllJobsHoldsTheReportsUntilEnableNegotiatorQueue) {
    installScheddModel();
    SubmitSite site("manager-requests");
    ASSERT_TRUE(site.ready());
    site.configure("", "0x120088");  // job flow, general lines, the filter message
    const std::string events = site.dir() + "/cm-events";
    SiteProgram cm(CM_STANDIN, {"cm_standin", standin::kSiteCmAddress,
                                std::to_string(site.negotiatorPort()).c_str(),
                                std::to_string(site.collectorPort()).c_str(), events.c_str()});
    ASSERT_TRUE(standin::waitForLines(events, "ready"));
    auto daemon = standin::startScheddOn(TARV_SCHEDD, site);
    ASSERT_TRUE(standin::waitUntilAnswering(site, kWaitMs));

    const std::string first = submit(site, jobOf());
    const std::string external = submit(site, jobOf("an_external_scheduler"));
    const std::string second = submit(site, jobOf());
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(external.empty());
    ASSERT_FALSE(second.empty());
    ASSERT_TRUE(standin::waitForLines(events, "negotiator 7", 2));

    auto asCm = connectAs(standin::kSiteCmAddress, site);
    ASSERT_NE(asCm, nullptr);
    JobList list = sendAllJobs(*asCm);
    EXPECT_EQ(list.count, 2);
    EXPECT_EQ(list.ids, (std::set<std::string>{first, second}));

    // A job arriving now is stored and answered, and its report waits.
    const std::string held = submit(site, jobOf());
    ASSERT_FALSE(held.empty());
    ASSERT_TRUE(standin::waitForLines(site.log(), "Send ZQR_JOB_ADD_EVENT for job " + held));
    EXPECT_EQ(standin::countLines(events, "negotiator 7"), 2);

    // Only the central manager releases the reports.
    auto other = connectAs(kOtherAddress, site);
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(standin::sendRequest(*other, ZQ_ROUTE_CM, ZQ_ROUTE_SCHEDD, kEnableNegotiatorQueue));
    ASSERT_TRUE(standin::waitForLines(site.log(), "Filter prevented transaction from executing"));
    EXPECT_EQ(standin::countLines(events, "negotiator 7"), 2);

    EXPECT_EQ(enableNegotiatorQueue(*asCm), 1);
    EXPECT_TRUE(standin::waitForLines(events, "negotiator 7", 3));
    // And a job arriving after the release is reported as ever.
    ASSERT_FALSE(submit(site, jobOf()).empty());
    EXPECT_TRUE(standin::waitForLines(events, "negotiator 7", 4));
    EXPECT_EQ(standin::countLines(site.log(), "SendAllJobs completed, sent 2 jobs."), 1);
}
}  // namespace
