/*
 * Brings up a two-cluster site for each test and returns to the test body only after log lines
 * show the daemons ready, so a job can be submitted at once. SetUp fills user_, site_ and keep_,
 * and TearDown releases the last two in reverse order. Submission goes through site_ with the user
 * chosen in SetUp, so it needs a SetUp that ran to its end.
 */
#include "tests/master/MultiClusterFixture.h"

#include <sstream>

#include "runtime/security/test/SecurityTestUsers.h"
#include "testing/LogFileLines.h"

namespace multihost {

standin::MultiHostShape twoClusters() {
    // The host count stays 0 because the clusters below name the hosts; hostsOf is used for its
    // program table and debug flags.
    standin::MultiHostShape shape = hostsOf(0);
    standin::ClusterShape east{"east", {"e1", "e2"}};
    standin::ClusterShape west{"west", {"w1", "w2"}};
    standin::ClusterShape stray{"north", {"x1"}};
    stray.listed = false;
    stray.daemons = false;
    shape.clusters = {east, west, stray};
    // This replaces the value hostsOf set, so D_JOBFLOW has to be repeated.
    shape.overrides["SCHEDD_DEBUG"] = "D_JOBFLOW D_MULTICLUSTER";
    return shape;
}

void MultiCluster::SetUp() {
    TestUsers &users = TestUsers::get();
    if (!users.made) GTEST_SKIP() << users.why;
    user_ = users.first;
    site_ = std::make_unique<standin::MultiHostSite>(TARV_SAMPLE_CONFIG, twoClusters());
    if (site_->namespacesRefused()) GTEST_SKIP() << "no multi-host site here: " << site_->why();
    // Made before the first ASSERT, so that a site that fails to start also keeps its logs.
    keep_ = std::make_unique<KeepSiteOnFailure>(KeepSiteOnFailure{*site_});
    ASSERT_TRUE(site_->made()) << site_->why();
    ASSERT_TRUE(site_->startMasters()) << site_->why();
    for (const char *manager : {"e1", "w1"}) {
        const std::string masterLog = site_->log(host(manager), "MasterLog");
        for (const char *daemon : {"Tarv_negotiator", "Tarv_schedd", "Tarv_resource_mgr"})
            ASSERT_TRUE(waitFor(masterLog, std::string(daemon) + " started, pid = "))
                << manager << " " << daemon;
        ASSERT_TRUE(waitFor(site_->log(host(manager), "NegotiatorLog"), "ready")) << manager;
    }
    for (const char *name : {"e2", "w2"})
        ASSERT_TRUE(waitFor(site_->log(host(name), "StartdLog"), "Listening on stream port"))
            << name;
    for (const char *name : {"e1", "e2", "w1", "w2"})
        ASSERT_TRUE(waitFor(scheddLog(name), "Setting job key range to")) << name;
}

void MultiCluster::TearDown() {
    // keep_ holds a reference to the site and may write to it while being destroyed, so it must go
    // first. After a skipped SetUp these pointers can be null, and reset does nothing.
    keep_.reset();
    site_.reset();
}

std::string MultiCluster::submitOn(const std::string &name, const std::string &machine,
                                   const std::vector<std::string> &program) {
    std::vector<std::string> options = {"--program", program[0], "--stdio",
                                        site_->dir + "/stdio"};
    for (size_t i = 1; i < program.size(); ++i) {
        options.push_back("--arg");
        options.push_back(program[i]);
    }
    // The placement applies to the next job, so it has to be set before the submission.
    site_->placeNextJob({machine});
    int status = -1;
    std::vector<std::string> lines = site_->submitAs(
        SUBMIT_STANDIN, user_, options, {user_, "1", "0", "0", "1"}, &status, host(name));
    std::string word, job;
    // Accepted means exit status 0 and exactly one output line of at least two words, the second
    // being the job's id.
    if (status != 0 || lines.size() != 1 || !(std::istringstream(lines[0]) >> word >> job))
        return std::string();
    return job;
}

}  // namespace multihost
