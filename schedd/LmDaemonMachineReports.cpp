// This daemon's own machine as the managers hear of it: the record sent
// to the collector and to the resource manager at every context-timer
// tick (SendZqMachine, 19), and the fair-share interval the collector
// answers with.
#include "runtime/base/Log.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/model/Machine.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/net/Socket.h"
#include "schedd/LmDaemon.h"
#include "schedd/commands/SendZqMachineOutbound.h"

namespace {
// The name the configuration gives this machine, which is the name the
// managers know the sender by and need not be the host's own.
string ownMachineName() {
    string name = Socket::localHostName();
    ZqConfig *current = ZqConfig::current();
    if (ZqMachineStanza *stanza = current ? current->findMachine(name) : nullptr) {
        name = stanza->name();
        stanza->rel_ref("ZqConfig::findMachine");
    }
    return name;
}
}  // namespace

ZqMachine *LmDaemon::updateZqMachine() {
    ZqMachine *own = Machine::add_machine(ownMachineName());
    if (!own) return nullptr;
    const StepCounts counts = registry_.stepCounts();
    // The record says the daemon is up (0); the step counts are this
    // daemon's own business and travel with no field of it.
    own->set_schedd_state(0);
    const int live = counts.idle + counts.pending + counts.starting + counts.running +
                     counts.removePending + counts.state15 + counts.preempted +
                     counts.preemptPending + counts.resumePending;
    if (live != 0)
        dprintfx(D::JOBFLOW,
                 "updateZqMachine: Steps idle %d, pending %d, starting %d, running %d, remove "
                 "pending %d, held %d, drain state %d.\n",
                 counts.idle, counts.pending, counts.starting, counts.running,
                 counts.removePending, counts.held, drainState_.load());
    return own;
}

void LmDaemon::updateCentralManager() {
    if (shutdownBegun()) return;
    if (ZqMachine *own = updateZqMachine())
        queueCollector(new SendZqMachineOutboundTransaction(own, ZQ_ROUTE_CM));
}

void LmDaemon::updateResourceManager() {
    if (shutdownBegun()) return;
    if (ZqMachine *own = updateZqMachine())
        queueResourceManager(new SendZqMachineOutboundTransaction(own, ZQ_ROUTE_RESMGR));
}

void LmDaemon::takeFairShareInterval(int interval, const char *fn) {
    if (interval == 0) {
        if (fairShareOn_.exchange(false))
            dprintfx(D::ALWAYS, "FAIRSHARE_WARNING: %s: Turn off Fair Share Scheduling on this Schedd.\n",
                     fn);
        return;
    }
    if (interval < 0) {
        dprintfx(D::ALWAYS,
                 "FAIRSHARE_WARNING: %s: Failed to receive FAIR_SHARE_INTERVAL value from the CM.\n",
                 fn);
        if (fairShareOn()) sendFairShareTableIfWaiting();
        return;
    }
    const int was = fairShareInterval_.exchange(interval);
    if (was != interval)
        dprintfx(D::ALWAYS,
                 "FAIRSHARE_WARNING: %s: FAIR_SHARE_INTERVAL has been changed from %d to %d to be "
                 "consistent with the CM.\n",
                 fn, was, interval);
    if (!fairShareOn_.exchange(true))
        dprintfx(D::ALWAYS, "FAIRSHARE_WARNING: %s: Turn on Fair Share Scheduling on this Schedd.\n",
                 fn);
    sendFairShareTableIfWaiting();
}
