// The liveness monitor: once per machine update interval, the machines
// whose daemons have been silent for more than one interval are marked
// down, the regions whose region manager has been silent lose it ("None"),
// and the machines of such regions have their interfaces region-down.
// The scan takes only shared locks; changes are made under the Update
// Queues lock and the machine's own, deciding again on the same time.
#include <algorithm>
#include <ctime>
#include <vector>

#include "regmgr/HeartbeatStatus.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrLocks.h"
#include "resmgr/ResMgrMachine.h"
#include "runtime/base/Log.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/config/ZqMachineStanza.h"
#include "runtime/config/ZqRegion.h"
#include "runtime/model/RmEvents.h"

namespace {
constexpr const char *kLabel = "void ResMgrDaemon::monitor_machines(int)";
constexpr const char *kNoManager = "None";

// Null while no configuration is in force, which callers have to test for.
ZqCluster *cluster() { return ZqConfig::current() ? ZqConfig::this_cluster : nullptr; }

// The region of a configured machine; nothing for a machine the
// configuration in force does not hold.
bool configuredRegion(ZqMachine *m, string &region) {
    // The region is copied out before the stanza's reference is dropped. On false, region keeps
    // the value it had.
    ZqConfig *config = ZqConfig::current();
    ZqMachineStanza *stanza = config ? config->findMachine(m->name()) : nullptr;
    if (!stanza) return false;
    region = stanza->region();
    stanza->rel_ref(kLabel);
    return true;
}

// The region of that name with a reference, logged when missing.
ZqRegion *regionNamed(const string &name) {
    // A result that is not null carries a reference the caller must release.
    ZqCluster *c = cluster();
    ZqRegion *r = c ? c->getRegion(name) : nullptr;
    if (!r)
        dprintfx(D::ALWAYS, "%s: Cannot find region data for region '%s'. Ignored!\n", kLabel,
                 name.c_str());
    return r;
}

// References held for the pass.
class Held {
  public:
    // Runs on each return from the pass, the early one included. A machine kept twice, say as
    // stale and again for the report, took two references and gives back two.
    ~Held() {
        for (ResMgrMachine *m : all_) m->rel_ref(kLabel);
    }
    ResMgrMachine *keep(ResMgrMachine *m) {
        m->get_ref(kLabel);
        all_.push_back(m);
        return m;
    }

  private:
    std::vector<ResMgrMachine *> all_;
};
}  // namespace

void MonitorMachines::do_action() {
    // Whole seconds from milliseconds: 300000 becomes 300, and a remainder is dropped.
    if (ResMgrDaemon *d = ResMgrDaemon::theResMgr) d->monitor_machines(interval() / 1000);
}

void ResMgrDaemon::monitor_machines(int interval) {
    dprintfx(D::GENERAL, "Entering Monitor Machines interval - %d secs \n", interval);
    // Read once, so that the scan and the later check under the write lock measure against the
    // same moment.
    const int64_t now = static_cast<int64_t>(time(nullptr));
    ZqCluster *c = cluster();
    const bool regions = c && !c->regions().empty();
    Held held;
    std::vector<ResMgrMachine *> stale, silent, live, candidates, report;
    {
        // The walk ends with this block, before the Update Queues lock is taken for the changes;
        // the kept references carry the chosen machines across the gap.
        MachineWalk walk(*this, kLabel);
        for (ZqMachine *zm : walk.machines()) {
            auto *m = dynamic_cast<ResMgrMachine *>(zm);
            string region;
            if (!m || !configuredRegion(m, region)) continue;
            m->readLock(kLabel);
            if (m->flags() & (ResMgrMachine::kConnected | ResMgrMachine::kStartdUp)) {
                dprintfx(D::GENERAL, "DEBUG resd_machine %s current time - time_stamp %d, update %d \n",
                         m->name().c_str(), static_cast<int>(now - m->reportTime()), interval);
                // Strictly more than the interval: with 300 seconds, a report 300 seconds old
                // passes and one 301 seconds old makes the machine stale.
                if (now - m->reportTime() > interval) stale.push_back(held.keep(m));
            }
            // Judged apart from the daemon's own report, so one machine can be both stale and
            // silent. Silent and live exclude each other.
            if (regions && m->has(ResMgrMachine::kRegionMgrAlive)) {
                dprintfx(D::GENERAL, "DEBUG regmgr_machine %s current time - time_stamp %d, update %d \n",
                         m->name().c_str(), static_cast<int>(now - m->regionMgrTime()), interval);
                (now - m->regionMgrTime() > interval ? silent : live).push_back(held.keep(m));
            }
            m->unlock(kLabel);
        }
    }
    // The down list counts here too: even with nothing else to do, its machines must be looked at
    // in case one has come back.
    if (stale.empty() && silent.empty() && live.empty() && machineDownList_.count() == 0) return;
    ResMgrLocks::writeLock(updateQueuesLock_, kUpdateQueuesLock, "monitor_machines");
    for (ResMgrMachine *m : stale) {
        m->lock(kLabel);
        const bool watched = m->flags() & (ResMgrMachine::kConnected | ResMgrMachine::kStartdUp);
        // Decides again because a report may have come in since the scan. With now 1000 and
        // interval 300, a time of 650 was stale (350); if it has become 1001, the difference is -1
        // and the machine stays up.
        if (watched && now - m->reportTime() > interval) {
            dprintfx(D::ALWAYS, "resd_machine %s down\n", m->name().c_str());
            m->machine_down();
        } else if (m->reportTime() == 0) {
            candidates.push_back(m);
            dprintfx(D::ALWAYS,
                     "resd_machine %s added to machine-down-candidate list because there is nostartd update\n",
                     m->name().c_str());
        }
        m->unlock(kLabel);
    }
    for (ResMgrMachine *m : silent) {
        string region;
        m->lock(kLabel);
        // Cleared before the configuration is asked, so a machine dropped from it since the scan
        // loses the flag too. Without the flag, later passes leave the machine out of this check
        // until it is set again.
        m->setFlag(ResMgrMachine::kRegionMgrAlive, false);
        m->unlock(kLabel);
        if (!configuredRegion(m, region)) continue;
        dprintfx(D::ALWAYS, "%s: The region manager on %s of region %s is silent.\n", kLabel,
                 m->name().c_str(), region.c_str());
        if (ZqRegion *r = regionNamed(region)) {
            r->setActiveRegionManager(kNoManager);
            r->rel_ref(kLabel);
        }
    }
    // Must follow the silent loop. If a region has one silent and one live manager, the first loop
    // writes "None" and this one puts the live name over it; the other order would leave the
    // region without a manager. With two live ones, the later in the list wins.
    for (ResMgrMachine *m : live) {
        string region;
        if (!configuredRegion(m, region)) continue;
        if (ZqRegion *r = regionNamed(region)) {
            r->setActiveRegionManager(m->name());
            r->rel_ref(kLabel);
        }
    }
    {
        // Machines to remove are gathered first and deleted after the walk, so the cursor never
        // stands on an element that has just been taken out.
        std::vector<ResMgrMachine *> upAgain;
        UiList<ResMgrMachine>::cursor_t cursor = nullptr;
        for (ResMgrMachine *m = machineDownList_.next(cursor); m; m = machineDownList_.next(cursor)) {
            m->lock(kLabel);
            if (m->has(ResMgrMachine::kStartdUp)) upAgain.push_back(m);
            m->unlock(kLabel);
        }
        for (ResMgrMachine *m : upAgain) machineDownList_.delete_elem(m);
    }
    for (ResMgrMachine *m : candidates) {
        // Compared by pointer, so that a machine is not listed a second time.
        bool listed = false;
        UiList<ResMgrMachine>::cursor_t cursor = nullptr;
        for (ResMgrMachine *l = machineDownList_.next(cursor); l && !listed; l = machineDownList_.next(cursor))
            listed = l == m;
        if (listed) continue;
        dprintfx(D::ALWAYS, "resd_machine %s is to be added to machine_down_list, found %d\n",
                 m->name().c_str(), 0);
        machineDownList_.insert_last(m);
    }
    // Runs after both region loops, so that a region taken over by a live manager is not counted
    // as managerless. The test is on the region's present state, so one left at "None" by an
    // earlier pass is included whenever some manager fell silent in this one.
    if (!silent.empty()) {
        {
            MachineWalk walk(*this, kLabel);
            for (ZqMachine *zm : walk.machines()) {
                auto *m = dynamic_cast<ResMgrMachine *>(zm);
                string region;
                // An empty region is skipped before the lookup, which would otherwise log it as
                // missing.
                if (!m || !configuredRegion(m, region) || region.empty()) continue;
                ZqRegion *r = regionNamed(region);
                if (!r) continue;
                const bool managerless = r->activeRegionManager() == kNoManager;
                r->rel_ref(kLabel);
                if (!managerless) continue;
                m->lock(kLabel);
                m->setInterfaceStates(HB_REGION_DOWN, false);
                m->traceInterfaceStates();
                m->unlock(kLabel);
                // Only noted here; the events are queued once the walk is over.
                report.push_back(held.keep(m));
            }
        }
        for (ResMgrMachine *m : report) {
            dprintfx(D::GENERAL,
                     "Send ZQR_MACHINE_UPDATE_ADAPTER_EVENT for machine %s to all registered processes.\n",
                     m->name().c_str());
            // One event for each machine, naming that machine alone.
            auto *e = new MachineUpdateAdapterRmEvent;
            e->machines.addHost(m->name());
            queueResMgrEvent(e);
        }
    }
    // Held until the events are queued, so the changes and their announcement fall under one hold.
    ResMgrLocks::release(updateQueuesLock_, kUpdateQueuesLock, "monitor_machines");
}
