// ClusterInfo: what a job of a multicluster configuration carries about
// the clusters it came from and goes to. The job owns it once attached.
#pragma once

#include "lib/Vector.h"
#include "runtime/model/Context.h"

class ClusterInfo : public Context {
  public:
    ClusterInfo() = default;
    ~ClusterInfo() override = default;

    // Appends a copy of the name to the job-queue daemon history.
    void appendScheddHistory(const string &name) { scheddHistory.insert(name); }

    Semaphore lock{1, 0};
    string schedulingCluster;
    string submittingCluster;
    string sendingCluster;
    string targetCluster;
    string fifthName;
    string sixthName;
    string outboundScheddHost;
    string originalScheddHost;
    string submittingUser;
    int metricRequest = 0;
    int moved = 0;
    Vector<string> requestedClusters;
    Vector<string> outboundSchedds;
    Vector<string> scheddHistory;
    Vector<string> moreClusters;
};
