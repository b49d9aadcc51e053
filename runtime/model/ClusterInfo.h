// ClusterInfo: what a job of a multicluster configuration carries about
// the clusters it came from and goes to. The job owns it once attached.
#pragma once

#include <vector>

#include "lib/Vector.h"
#include "runtime/model/Context.h"

inline constexpr int ZQ_TYPE_CLUSTER_INFO = 56;

// Specification codes of the fields, in declaration order from the
// scheduling cluster (23001) to the further clusters (23015).
inline constexpr int ZQ_ClusterInfoFirst = 23001;
inline constexpr int ZQ_ClusterInfoLast = 23015;

class ClusterInfo : public Context {
  public:
    ClusterInfo() = default;
    ~ClusterInfo() override = default;

    int sub_type() const override { return ZQ_TYPE_CLUSTER_INFO; }
    const char *type_name() const override { return "ClusterInfo"; }

    // Tagged form: every field under its code; untagged: the same order.
    int encode(ZqStream &s) override;
    Element *fetch(ZQ_Specification spec) override;
    int insert(ZQ_Specification spec, Element *v) override;
    int routeFastPath(ZqStream &s) override;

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

  private:
    string *textField(int spec);
    Vector<string> *listField(int spec);
};
