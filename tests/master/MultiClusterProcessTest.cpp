// Two clusters on one site (tests/master/MultiClusterFixture.h): each runs
// its jobs under its own central manager, on its own machines, with its
// own configuration naming the other cluster.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "testing/LogFileLines.h"
#include "tests/master/MultiClusterFixture.h"

namespace {
using multihost::MultiCluster;
using multihost::fileText;

// Follows each job from its submission through its own manager's log to its output file, and
// checks that the other manager's log lacks its id.
TEST_F(MultiCluster, EachClusterRunsItsJobsUnderItsOwnManager) {
    standin::MultiHostSite &site = *site_;
    const std::string script = site.dir + "/job.sh";
    // The temporary stream closes at the end of the statement, so the script is complete before a
    // job runs it.
    std::ofstream(script) << "#!/bin/sh\necho \"out on $(uname -n)\"\n";
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    for (const char *name : {"e1", "w1"})
        EXPECT_EQ(countOf(site.log(host(name), "MasterLog"), "Tarv_startd started"), 0) << name;
    for (const char *name : {"e2", "w2"}) {
        EXPECT_EQ(countOf(site.log(host(name), "MasterLog"), "Tarv_negotiator started"), 0)
            << name;
        EXPECT_EQ(countOf(scheddLog(name), "machine authentication is off"), 0) << name;
    }
    EXPECT_EQ(site.masterOf(host("x1")), -1) << "the host of neither cluster runs nothing";
    EXPECT_EQ(site.clusterOf(host("w2")), "west");

    // The third case submits on w2, which runs no negotiator: its report must turn up in w1's log,
    // and the job runs on the submitting host itself.
    struct Case {
        const char *submitHost;
        const char *machine;
        const char *cluster;
        const char *other;
    } cases[] = {
        {"e1", "e2", "east", "west"},
        {"w1", "w2", "west", "east"},
        {"w2", "w2", "west", "east"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.submitHost);
        const std::string job = submitOn(c.submitHost, c.machine, {script});
        ASSERT_FALSE(job.empty());
        // rfind from position 0 is a prefix test: the id starts with the submitting host's name
        // and a dot.
        EXPECT_EQ(job.rfind(std::string(c.submitHost) + ".", 0), 0u) << job;
        const std::string id = job + ".0";
        // A job e1.5 has the step e1.5.0. Waiting for its report first gives the zero count on the
        // other manager's log a meaning.
        ASSERT_TRUE(waitFor(events(c.cluster), "report 10 " + id + " "));
        EXPECT_EQ(countOf(events(c.other), id), 0) << "the other cluster's manager never hears it";
        // The part after the last dot names the output: e1.5 writes 5.0.out.
        const std::string number = job.substr(job.rfind('.') + 1);
        EXPECT_TRUE(waitFor(site.dir + "/stdio/" + number + ".0.out",
                            std::string("out on ") + c.machine));
        // The file name leaves out the host, so w1.5 and w2.5 would share 5.0.out; a leftover from
        // one could satisfy the wait for the other.
        std::remove((site.dir + "/stdio/" + number + ".0.out").c_str());
    }
    // Each configuration names both clusters, this one local.
    const std::string east = fileText(site.hostDir(host("e2")) + "/Tarv_admin");
    EXPECT_NE(east.find("east: type = cluster\n    local = true\n"), std::string::npos);
    EXPECT_NE(east.find("west: type = cluster\n    inbound_schedd_hosts = w1 w2\n"
                        "    outbound_schedd_hosts = e1 e2\n"),
              std::string::npos);
    // The stray cluster is in the shape with listed = false, so its name must not reach the
    // configuration.
    EXPECT_EQ(east.find("north"), std::string::npos);
}

}  // namespace
