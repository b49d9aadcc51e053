// The multi-host site with its masters started and its daemons up, for the
// tests of steps across hosts: host 1 runs the job-queue daemon, the
// resource manager and the central manager's stand-in as negotiator; the
// other hosts run execution daemons; machine authentication is on.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/MultiHostSite.h"

namespace multihost {

std::string fileText(const std::string &path);

// The site's programs and debug flags for hosts hosts.
standin::MultiHostShape hostsOf(int hosts);

// Keeps the site's directory when the test has failed, and says where
// the daemons' logs are.
struct KeepSiteOnFailure {
    standin::MultiHostSite &site;
    ~KeepSiteOnFailure();
};

class MultiHostCluster : public ::testing::Test {
  protected:
    explicit MultiHostCluster(int hosts = 3) : hosts_(hosts) {}
    void SetUp() override { makeSite(); }
    void TearDown() override;

    // A site of its own for the test (the one before it ended first),
    // once its daemons are up.
    void makeSite();
    // The site's shape; hostsOf(hosts) unless a test class says more.
    virtual standin::MultiHostShape shape() const { return hostsOf(hosts_); }

    std::string events() const { return site_->log(1, "NegotiatorLog"); }
    std::string scheddLog() const { return site_->log(1, "ScheddLog"); }
    // Submits one job of one step on host 1 that runs program with its
    // arguments; the job's id, empty when it was not accepted.
    std::string submit(const std::vector<std::string> &program);

    const int hosts_;
    std::string user_;
    std::unique_ptr<standin::MultiHostSite> site_;
    std::unique_ptr<KeepSiteOnFailure> keep_;
};

// A step on every execution host, in host order: the job-queue daemon's
// orders go to nodes 0 and 1 of the step's tree (host2, host3), node i
// passes them on to nodes 2i+2 and 2i+3 (with five hosts: host2 to host4
// and host5).
class TreeCluster : public MultiHostCluster {
  protected:
    explicit TreeCluster(int hosts) : MultiHostCluster(hosts) {}

    // host2 to the last host.
    std::vector<std::string> stepMachines() const;
    // Starts a step on every execution host that runs script (a shell
    // script's body, after a line that records where it started); its id,
    // once it runs on all of them.
    std::string startTreeStep(const std::string &script = "exec sleep 600\n");
    std::string ran() const { return site_->dir + "/stdio/ran"; }
    // The step's tree is told to kill it: a machine of the step (host3)
    // tells the job-queue daemon that the step cannot go on.
    bool killFromTheJobQueueDaemon(const std::string &id);
    // The step's dispatch time as host's execution daemon logged it, or 0.
    long long dispatchTimeOf(const std::string &id, int host = 2) const;
    // The tree order code (options: its signal value, its preempt flag)
    // from the job-queue daemon's host to machines (none: the step's
    // machines) in their order; whether the top nodes took it.
    bool treeOrder(const std::string &id, int code, const std::vector<std::string> &options = {},
                   const std::vector<std::string> &machines = {});
};

class FiveHostCluster : public TreeCluster {
  protected:
    FiveHostCluster() : TreeCluster(5) {}
};

}  // namespace multihost
