// The machine's region manager: which one watches this machine's
// adapters, and the hand-over when the master announces another.
#include "runtime/base/Log.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/config/ZqMachineStanza.h"
#include "runtime/config/ZqRegion.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/process/ManagerSilence.h"
#include "runtime/process/Routes.h"
#include "startd/Startd.h"
#include "startd/commands/RemoveStartdMonitoringOutbound.h"

namespace {
constexpr uint64_t kFlow = 0x100000;

// The region of this machine with a reference, or null.
ZqRegion *myRegion(const string &regionName) {
    // The cluster is consulted only while a configuration is loaded. A caller that gets a region
    // must release it with rel_ref().
    ZqCluster *c = ZqConfig::current() ? ZqConfig::this_cluster : nullptr;
    return c && !regionName.empty() ? c->getRegion(regionName) : nullptr;
}

bool knownMachine(const string &host) {
    // Only existence matters here, so the reference that came with the machine is given back at
    // once. An empty host counts as unknown without a lookup.
    ZqMachine *m = host.empty() ? nullptr : Machine::find_machine(host, 1);
    if (m) m->rel_ref("bool knownMachine(const string&)");
    return m != nullptr;
}

// Logs the advice to the administrator; it starts no reconfiguration itself.
void verifyConfiguration(const char *program) {
    dprintfx(D::CATALOG | D::ALWAYS, 28, 20,
             "%1$s: Verify configuration files and reconfigure this daemon.\n", program);
}
}  // namespace

void Startd::init_regional_manager() {
    static const char *const label = "virtual void Startd::init_regional_manager()";
    string regionName;
    {
        // The name is copied under the lock so that the region lookup and the logging below run
        // without holding it.
        std::lock_guard<std::mutex> guard(localMachineLock_);
        regionName = regionName_;
    }
    ZqRegion *region = myRegion(regionName);
    if (!region) {
        adapterHeartbeats_.reset(false);
        return;
    }
    // The list is a copy and the time-out is computed before rel_ref(), because the region must
    // not be used once its reference is gone.
    const std::vector<string> managers = region->regionManagers();
    setRegionManagerTimeout(heartbeatTimeout(region->heartbeatInterval(), region->heartbeatRetries()));
    region->rel_ref(label);
    if (managers.empty()) {
        dprintfx(D::CATALOG | D::ALWAYS, 26, 0,
                 "%1$s: 7613-644 No region manager was defined for region %2$s. The region is "
                 "ignored.\n",
                 myName(), regionName.c_str());
        adapterHeartbeats_.reset(false);
        return;
    }
    // The first manager in the region's list is the one chosen; later entries are not tried, even
    // when this one turns out to be unknown.
    const string &manager = managers[0];
    dprintfx(D::ALWAYS, "region manager will run on %s\n", manager.c_str());
    if (!knownMachine(manager)) {
        adapterHeartbeats_.reset(false);
        dprintfx(D::ALWAYS, "Error: cannot find machine %s, Ignored!\n", manager.c_str());
        verifyConfiguration(myName());
        return;
    }
    // The qualified call goes straight to the base version and bypasses Startd::regmgrChange(), so
    // no notice is sent to an earlier manager from here.
    if (!(manager == regionalManager())) ZqNetProcess::regmgrChange(manager);
    adapterHeartbeats_.reset(true);
}

void Startd::regmgrChange(const string &host) {
    static const char *const label = "virtual void Startd::regmgrChange(const string&)";
    // A copy, since the base call at the end changes the current manager while the old name is
    // still needed for the notice and the log.
    const string previous = regionalManager();
    dprintfx(kFlow, "%s: old region manager is %s, new region manager is %s\n", label,
             previous.c_str(), host.c_str());
    if (!(host == previous)) {
        dprintfx(kFlow, "%s: the old region manager will be notified.\n", label);
        if (!previous.empty()) {
            // Its own route: the region-manager queue follows the new one
            // before this notice would have left.
            auto *t = new RemoveStartdMonitoringOutboundTransaction();
            // Holding a reference of its own across the queueing keeps the transaction alive until
            // the release below, whether or not the queue accepts it.
            t->get_ref(label);
            if (!Routes::queueToDaemon(previous, ZQ_ROUTE_REGMGR, t))
                dprintfx(D::ALWAYS, "%s: RemoveStartdMonitoring cannot be queued to %s.\n", label,
                         previous.c_str());
            t->rel_ref(label);
        } else {
            dprintfx(0x20000,
                     "%s: No previous region manager found; therefore, do not need to stop "
                     "previous region manager from monitoring. \n",
                     label);
        }
        if (!knownMachine(host)) {
            verifyConfiguration(myName());
            return;
        }
        string regionName;
        {
            std::lock_guard<std::mutex> guard(localMachineLock_);
            regionName = regionName_;
        }
        if (ZqRegion *region = myRegion(regionName)) {
            region->setActiveRegionManager(host);
            region->rel_ref(label);
        }
        // The new region manager's map has yet to come.
        if (adapterHeartbeats_.exists()) adapterHeartbeats_.reset(true);
    }
    // Also reached when the host is unchanged; in that case the notice, the region update and the
    // heartbeat reset are all skipped.
    ZqNetProcess::regmgrChange(host);
}
