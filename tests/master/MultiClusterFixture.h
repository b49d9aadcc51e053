// Two clusters of two hosts on one multi-host site, their masters started
// and their daemons up, machine authentication on: east (e1, e2) and west
// (w1, w2). Each cluster's first host runs its central manager's stand-in
// and its resource manager; every host runs a job-queue daemon, the second
// host of each cluster an execution daemon. The job-queue daemons of each
// cluster accept the other cluster's jobs and send to it. Host x1 belongs
// to neither cluster (its configuration is a cluster of its own that
// neither names) and runs nothing: its certificate is authorized on every
// host, so a peer there proves its name and still is no daemon of a
// configured cluster.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/MultiHostSite.h"
#include "tests/master/MultiHostFixture.h"

namespace multihost {

// The site's programs, clusters and debug flags.
standin::MultiHostShape twoClusters();

class MultiCluster : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The host's number on the site.
    int host(const std::string &name) const { return site_->hostNumber(name); }
    std::string scheddLog(const std::string &name) const {
        return site_->log(host(name), "ScheddLog");
    }
    std::string events(const std::string &cluster) const {
        return site_->log(host(cluster == "east" ? "e1" : "w1"), "NegotiatorLog");
    }
    // Submits on a host one job of one step that runs program with its
    // arguments, placed on machine; the job's id, empty when it was not
    // accepted.
    std::string submitOn(const std::string &name, const std::string &machine,
                         const std::vector<std::string> &program);

    std::string user_;
    std::unique_ptr<standin::MultiHostSite> site_;
    std::unique_ptr<KeepSiteOnFailure> keep_;
};

}  // namespace multihost
