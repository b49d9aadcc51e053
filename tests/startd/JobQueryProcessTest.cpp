// The job query by process id through the real execution daemon: a step's
// starter and a process below it name the step, any other process names
// none, and every answer ends with the end marker.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/model/Element.h"
#include "runtime/model/Job.h"
#include "runtime/model/QueryParms.h"
#include "runtime/model/Step.h"
#include "runtime/net/Connection.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/store/StatusFile.h"
#include "testing/JobStartStandin.h"
#include "testing/ProcTree.h"
#include "testing/StartdSite.h"
#include "testing/StatusSinkStandin.h"

namespace {
constexpr long kWaitMs = 20000;

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class JobQueryProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(site.ready());
        site.useStarter(STARTER_STANDIN);
        site.configure();
        ASSERT_TRUE(sink.listening());
        daemon = site.start(TARV_STARTD, {"Tarv_startd", "-f", "-c", site.comm().c_str()},
                            site.daemonEnv());
        ASSERT_TRUE(standin::waitForLines(site.log(), "Listening on stream port", 1, kWaitMs))
            << readFile(site.log());
    }
    void TearDown() override {
        // gtest calls TearDown even when an ASSERT ended SetUp early, and then there may be no
        // daemon yet.
        if (daemon) daemon->signal(SIGTERM);
    }

    // The step ids of the jobs the daemon answers a query for these
    // process ids with, from this machine's master; false when the answer
    // did not end with the end marker.
    bool query(const std::vector<std::string> &pids, std::vector<std::string> &steps) {
        int error = 0;
        auto c = Connection::openUnix(site.unixPath().c_str(), SOCK_STREAM, &error);
        if (!c) return false;
        QueryParms p;
        p.flags = QueryParms::BY_PROCESS_ID;
        for (const std::string &pid : pids) p.processIds.emplace_back(pid.c_str());
        c->encode();
        if (!Connection::writeHeader(*c, RouteFlag::make(ZQ_ROUTE_MASTER, ZQ_ROUTE_STARTD, 31),
                                     210) ||
            !c->route(static_cast<Element *>(&p)) || !c->endofrecord(1))
            return false;
        c->decode();
        if (!c->skiprecord()) return false;
        steps.clear();
        // The answer is a run of elements: any number of jobs, then an int. The first element that
        // converts to an int ends the loop, and only the value 9 counts as a proper end; anything
        // that is neither an int nor a Job fails the query.
        for (;;) {
            Element *e = nullptr;
            if (!Element::route_decode(*c, e) || !e) return false;
            int value = 0;
            if (e->to_int(value)) {
                e->deallocate();
                return value == 9;
            }
            auto *job = dynamic_cast<Job *>(e);
            if (!job) {
                e->deallocate();
                return false;
            }
            JobStep::Cursor cursor = nullptr;
            for (Step *s = job->getFirstJobStep(cursor); s; s = job->getNextJobStep(cursor))
                steps.push_back(s->id().c_str());
            e->deallocate();
        }
    }

    std::string events() const { return site.dir() + "/schedd-events"; }
    std::string all() const {
        return "--- schedd\n" + readFile(events()) + "--- starter\n" +
               readFile(site.starterEvents()) + "--- log\n" + readFile(site.log());
    }

    standin::StartdSite site;
    // The sink is built from the site's port and directory, so site has to be declared before it.
    standin::StatusSink sink{site.scheddPort(), site.dir() + "/schedd-events"};
    std::unique_ptr<standin::SiteProgram> daemon;
};

TEST_F(JobQueryProcess, AProcessNamesTheStepItBelongsTo) {
    standin::StartOrder order;
    order.machine = ".";
    const std::string id = standin::stepIdOf(order);
    site.writeScript(id, "state 4\nchild\nwait\nstate 11\nexit 0\n");
    ASSERT_EQ(standin::sendJobStart(site.streamPort(), order), 1) << all();
    ASSERT_TRUE(standin::waitForLines(events(), "63 " + id + " RUNNING", 1, kWaitMs)) << all();
    // The script creates the child after it reports state 4, so RUNNING alone does not prove that
    // the child exists yet.
    ASSERT_TRUE(standin::waitForLines(site.starterEvents(), "child ", 1, kWaitMs)) << all();
    StatusFile file(string(site.execute().c_str()), string(id.c_str()));
    int starter = 0;
    ASSERT_EQ(file.restoreInt(6, starter), 0);
    const std::vector<int> below = standin::treeOf(starter);
    ASSERT_FALSE(below.empty()) << all();
    const std::string child = std::to_string(below.front());
    // The steps are listed once per matching process id, without merging: the child, this test and
    // the starter give {id, id}, as the test's own pid adds nothing. Texts that are not a usable
    // pid, such as "12x" or the too large "99999999999", match no step and must not spoil the end
    // marker.
    const struct {
        const char *name;
        std::vector<std::string> pids;
        std::vector<std::string> steps;
    } cases[] = {
        {"the starter", {std::to_string(starter)}, {id}},
        {"a process of the step", {child}, {id}},
        {"both, and another", {child, std::to_string(getpid()), std::to_string(starter)}, {id, id}},
        {"processes of no step", {std::to_string(getpid()), "1"}, {}},
        {"texts that are no process id", {"", "12x", "-5", "99999999999"}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> steps;
        ASSERT_TRUE(query(c.pids, steps)) << all();
        EXPECT_EQ(steps, c.steps);
    }
    // This releases the script from its wait, and it goes on to state 11 and exit 0.
    EXPECT_EQ(standin::sendCompleteJob(site.streamPort(), id), 1);
    EXPECT_TRUE(standin::waitForLines(events(), "63 " + id + " COMPLETED", 1, kWaitMs)) << all();
    // The step's process outlives its starter.
    for (int pid : below) ::kill(pid, SIGKILL);
}
}  // namespace
