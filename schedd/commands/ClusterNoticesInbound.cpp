/*
 * Handles two central manager notices by reading the whole request, updating the up state of
 * remote clusters and acknowledging with 1. A request that cannot be read sets status_ to 0 and
 * gets no answer. The refetch answers after its work; the cluster failure answers first and then
 * hands the listed steps to a separate thread, so the vacating does not hold up the connection.
 */
#include "schedd/commands/ClusterNoticesInbound.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "lib/Vector.h"
#include "runtime/base/Log.h"
#include "runtime/sync/Thread.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/config/ZqMCluster.h"
#include "runtime/model/Machine.h"
#include "runtime/stream/ZqStream.h"
#include "schedd/LmDaemon.h"

namespace {
constexpr const char *kRefetchFn = "virtual void RefetchJobsInboundTx::do_command()";
constexpr const char *kFailureFn = "virtual void ClusterFailureInboundTransaction::do_command()";
// Set once this cluster's central manager has been in contact with it.
constexpr int kContacted = 0x8;

const char *peerName(InboundTransAction &t) { return t.peer() ? t.peer()->name().c_str() : ""; }

// The match is exact, and an empty list names no cluster, so a refetch with an empty list touches
// none.
bool named(const Vector<string> &names, const string &name) {
    for (int i = 0; i < names.size(); ++i)
        if (names[i] == name) return true;
    return false;
}

// One other cluster as the central manager's refetch request concerns it.
// This daemon keeps no contact or report queue to other clusters' central
// managers, so what would go there is logged as not done.
void refetchFrom(ZqMCluster &cluster, bool withList, const Vector<string> &names) {
    const string &name = cluster.name();
    // A list picks clusters by name and marks them up. Without one, only clusters flagged
    // RUNS_OTHER_MAIN are considered, and their up state is left as it was.
    if (withList) {
        if (!named(names, name)) return;
        if (!cluster.set_cluster_up(true))
            dprintfx(D::MULTICLUSTER,
                     "%s: A contact with the central manager of cluster %s is not requested by "
                     "this daemon.\n",
                     kRefetchFn, name.c_str());
    } else if (!cluster.flagIsSet(ZqMCluster::RUNS_OTHER_MAIN)) {
        return;
    }
    if (cluster.flagIsSet(ZqMCluster::UP) && cluster.flagIsSet(kContacted))
        dprintfx(D::MULTICLUSTER, "%s: A reset to cluster %s is not sent by this daemon.\n",
                 kRefetchFn, name.c_str());
}
}  // namespace

void RefetchJobsInboundTx::do_command() {
    dprintfx(D::COMMAND, "@@@ RefetchJobsTx\n");
    ZqStream &s = stream();
    s.decode();
    int withList = 0;
    Vector<string> names;
    // The names follow only when the first value is exactly 1; any other value is taken as a
    // request without a list.
    if (!s.route(withList) || (withList == 1 && !s.route(names))) {
        dprintfx(D::ALWAYS, "%s: Error encountered receiving cluster list.\n", kRefetchFn);
        status_ = 0;
        return;
    }
    ZqCluster *c = ZqConfig::current() ? ZqConfig::this_cluster : nullptr;
    ZqMCluster *mc = c ? c->getMCluster() : nullptr;
    if (!mc) {
        dprintfx(D::GENERAL, "%s: Multi-cluster environment is not configured.\n", kRefetchFn);
    } else {
        for (const ZqMCluster::Remote &r : mc->remoteClusters())
            refetchFrom(*r.cluster, withList == 1, names);
        // Released only after the loop, which walks the clusters that mc lists.
        mc->rel_ref(kRefetchFn);
    }
    status_ = send_ack(1) ? 1 : 0;
}

void ClusterFailureInboundTransaction::do_command() {
    dprintfx(D::COMMAND, "@@@ ClusterFailure\n");
    ZqStream &s = stream();
    s.decode();
    string name;
    Vector<string> ids;
    if (!s.route(name) || !s.route(ids)) {
        dprintfx(D::ALWAYS, "%s: Error receiving transaction from Central Manager on %s.\n",
                 kFailureFn, peerName(*this));
        status_ = 0;
        return;
    }
    dprintfx(D::JOBFLOW, "%s: Received cluster name %s from Central Manager on %s.\n", kFailureFn,
             name.c_str(), peerName(*this));
    // A failed acknowledgement is logged and kept in status_, but the cluster is still marked down
    // and its steps are still vacated.
    status_ = send_ack(1) ? 1 : 0;
    if (!status_)
        dprintfx(D::ALWAYS, "%s: Error sending acknowledgement for cluster %s.\n", kFailureFn,
                 name.c_str());
    ZqCluster *c = ZqConfig::current() ? ZqConfig::this_cluster : nullptr;
    // A cluster name that is not found skips only this part; the steps are vacated all the same.
    if (ZqMCluster *failed = c ? c->getRemoteCluster(name) : nullptr) {
        failed->set_cluster_up(false);
        failed->rel_ref(kFailureFn);
    }
    // The steps are vacated on a thread of their own, which owns the list.
    auto steps = std::make_unique<std::vector<string>>();
    for (int i = 0; i < ids.size(); ++i) steps->push_back(ids[i]);
    const int rc =
        Thread::start(LmDaemon::forceVacatesThread, steps.get(), "LmDaemon::forceVacatesThread");
    // The list still belongs to this function here, so a failed start frees it on return.
    if (rc < 0) {
        dprintfx(D::ALWAYS, "%s: Cannot start new thread to vacate steps. rc = %d.\n", kFailureFn,
                 rc);
        return;
    }
    // The thread may already have deleted the list; release() only gives up the pointer and does
    // not touch what it points to.
    steps.release();
}
