// Steps that span several hosts of a multi-host site (host 1 the job-queue
// daemon's, hosts 2 to 4 execution daemons, machine authentication on):
// the start order goes down the tree of execution daemons, and the status
// and accounting of every machine come back to the job-queue daemon once:
// a machine with a parent in the tree reports up the tree (158, 160), a
// node at the top of the tree reports its whole subtree, and a machine
// alone at the top reports for itself (63, 60). Each machine's usage ends
// in the step's record in the job history.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "runtime/model/DispatchUsage.h"
#include "runtime/model/Job.h"
#include "runtime/model/Machine.h"
#include "runtime/model/Status.h"
#include "runtime/model/Step.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/security/test/SecurityTestUsers.h"
#include "runtime/store/HistoryStream.h"
#include "testing/LogFileLines.h"
#include "testing/MultiHostSite.h"

namespace {

standin::MultiHostShape fourHosts() {
    standin::MultiHostShape shape;
    shape.hosts = 4;
    shape.programs = {{"Tarv_master", TARV_MASTER},   {"Tarv_schedd", TARV_SCHEDD},
                      {"Tarv_startd", TARV_STARTD},   {"Tarv_starter", TARV_STARTER},
                      {"Tarv_resource_mgr", TARV_RESMGR}, {"Tarv_negotiator", CM_STANDIN},
                      {"zqcheckpriv", ZQCHECKPRIV}};
    shape.overrides = {{"SCHEDD_DEBUG", "D_JOBFLOW D_COMMAND"},
                       {"STARTD_DEBUG", "D_JOBFLOW D_HIERARCHICAL"}};
    return shape;
}

// The job-history record of a step: for each machine, by name, whether its
// usage record holds the event of the machine's step end; empty when the
// record is not there.
std::vector<std::pair<std::string, bool>> historyUsage(const std::string &path,
                                                      const std::string &stepId) {
    std::vector<std::pair<std::string, bool>> usage;
    // The record names the cluster's machines, which this process has not
    // met.
    Machine::RegisterUnknownMachines names;
    auto stream = HistoryStream::open(path.c_str(), 0600);
    if (!stream) return usage;
    Element *e = nullptr;
    while (stream->next(e) == 1) {
        auto *job = dynamic_cast<Job *>(e);
        JobStep::Cursor cursor = nullptr;
        for (Step *step = job ? job->getFirstJobStep(cursor) : nullptr; step;
             step = job->getNextJobStep(cursor)) {
            if (std::string(step->id().c_str()) != stepId) continue;
            for (auto *link = step->machineList().associations.firstLink();
                 link && link->elem && link->elem->object; link = link->next) {
                Status *s = link->elem->attribute;
                const DispatchUsage *u = s ? s->dispatchUsage() : nullptr;
                bool ended = false;
                UiList<EventUsage>::cursor_t c = nullptr;
                while (const EventUsage *event = u ? u->events().next(c) : nullptr)
                    ended = ended || event->label == "completed";
                usage.emplace_back(link->elem->object->name().c_str(), ended);
            }
        }
        if (e) e->deallocate();
        e = nullptr;
    }
    return usage;
}

struct KeepSiteOnFailure {
    standin::MultiHostSite &site;
    ~KeepSiteOnFailure() {
        if (!::testing::Test::HasFailure() || site.dir.empty()) return;
        site.keep = true;
        std::fprintf(stderr, "The site is kept: each host's logs are in %s/hostN/run/log\n",
                     site.dir.c_str());
    }
};

class MultiHostTree : public ::testing::Test {
  protected:
    void SetUp() override {
        TestUsers &users = TestUsers::get();
        if (!users.made) GTEST_SKIP() << users.why;
        user_ = users.first;
        site_ = std::make_unique<standin::MultiHostSite>(TARV_SAMPLE_CONFIG, fourHosts());
        if (site_->namespacesRefused())
            GTEST_SKIP() << "no multi-host site here: " << site_->why();
        keep_ = std::make_unique<KeepSiteOnFailure>(KeepSiteOnFailure{*site_});
        ASSERT_TRUE(site_->made()) << site_->why();
        ASSERT_TRUE(site_->startMasters()) << site_->why();
        for (int host : {2, 3, 4})
            ASSERT_TRUE(waitFor(site_->log(host, "StartdLog"), "Listening on stream port")) << host;
        ASSERT_TRUE(waitFor(scheddLog(), "Setting job key range to"));
        ASSERT_TRUE(waitFor(events(), "ready"));
        script_ = site_->dir + "/job.sh";
        std::ofstream(script_) << "#!/bin/sh\nhostname\n";
        ASSERT_EQ(chmod(script_.c_str(), 0755), 0);
    }
    void TearDown() override {
        keep_.reset();
        site_.reset();
    }

    std::string events() const { return site_->log(1, "NegotiatorLog"); }
    std::string scheddLog() const { return site_->log(1, "ScheddLog"); }
    std::string submit() {
        int status = -1;
        std::vector<std::string> lines = site_->submitAs(
            SUBMIT_STANDIN, user_, {"--program", script_, "--stdio", site_->dir + "/stdio"},
            {user_, "1", "0", "0", "1"}, &status);
        std::string word, job;
        if (status != 0 || lines.size() != 1 || !(std::istringstream(lines[0]) >> word >> job))
            return std::string();
        return job;
    }

    std::string user_, script_;
    std::unique_ptr<standin::MultiHostSite> site_;
    std::unique_ptr<KeepSiteOnFailure> keep_;
};

// The tree of a step's machines in order: the job-queue daemon sends to
// the first two, and machine i passes the order on to machines 2i+2 and
// 2i+3. A machine with a parent reports its start up the tree; its end goes
// to the job-queue daemon itself unless a tree order is in force.
TEST_F(MultiHostTree, EveryMachinesStatusAndUsageComeBackOnce) {
    struct Machine {
        const char *host;
        const char *parent;  // empty: at the top of the tree
        int children;
    };
    struct Case {
        const char *name;
        std::vector<Machine> machines;
    } cases[] = {
        {"two machines, each alone at the top", {{"host3", "", 0}, {"host2", "", 0}}},
        {"three machines, the third below the first",
         {{"host2", "", 1}, {"host3", "", 0}, {"host4", "host2", 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> placement;
        for (const Machine &m : c.machines) placement.push_back(m.host);
        site_->placeNextJob(placement);
        const std::string job = submit();
        ASSERT_FALSE(job.empty());
        const std::string id = job + ".0";
        ASSERT_TRUE(waitFor(events(), "report 10 " + id + " "));
        EXPECT_EQ(countOf(events(), "report 10 " + id + " "), 1);
        ASSERT_TRUE(
            waitFor(scheddLog(), "Job " + job + ", jobRef count decremented to 0. Job deleted."));
        const std::string log = scheddLog();
        for (const Machine &m : c.machines) {
            SCOPED_TRACE(m.host);
            const std::string host = m.host;
            const std::string receiving = "STATUS_UPDATE: Step " + id + " receiving status ";
            const std::string on = " from Startd on machine " + host + ".";
            EXPECT_EQ(countOf(log, receiving + "COMPLETED" + on), 1) << "its end, once";
            EXPECT_GE(countOf(log, "ACCT_UPDATE: Step " + id + " received usage from Startd for " +
                                       host + "."),
                      1);
            const std::string flat = " stepid " + id + " from " + host;
            if (*m.parent) {
                EXPECT_EQ(countOf(log, "H_" + receiving + "RUNNING" + on) +
                              countOf(log, "H_" + receiving + "STARTING" + on),
                          countOf(log, receiving + "RUNNING" + on) +
                              countOf(log, receiving + "STARTING" + on))
                    << "its start comes up the tree";
                // (The job-queue daemon may take none of them: the
                // machine's own end, sent directly, can be there first.)
                EXPECT_EQ(countOf(log, "@@@ JobStatus RUNNING" + flat), 0);
                EXPECT_EQ(countOf(log, "@@@ JobStatus STARTING" + flat), 0);
                const std::string childLog = site_->log(std::stoi(host.substr(4)), "StartdLog");
                EXPECT_GE(countOf(childLog, "H_STATUS_SEND: Status update to parent Startd at (" +
                                                std::string(m.parent) + ")."),
                          1);
                EXPECT_EQ(countOf(childLog, "H_STATUS_SEND: Status update to schedd"), 0);
            } else if (m.children > 0) {
                EXPECT_GE(countOf(log, "@@@ HierarchicalStatusCmd stepid " + id), 1);
                EXPECT_EQ(countOf(log, "@@@ JobStatus RUNNING" + flat), 0);
            } else {
                EXPECT_EQ(countOf(log, "@@@ JobStatus COMPLETED" + flat), 1);
                EXPECT_EQ(countOf(log, "H_" + receiving + "COMPLETED" + on), 0);
            }
        }
        const auto usage = historyUsage(site_->hostDir(1) + "/run/spool/history", id);
        ASSERT_EQ(usage.size(), c.machines.size()) << "every machine in the history record";
        for (const auto &[machine, ended] : usage)
            EXPECT_TRUE(ended) << machine << ": the usage of its step end";
    }
}

}  // namespace
