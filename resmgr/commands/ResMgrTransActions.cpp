/*
 * Decides whether a peer may use a command meant for a configured daemon, and marks a sending
 * machine as reported. The filter template calls configuredToRun, whose false becomes a nonzero
 * filter result; log_trans_start sets the flag on what machine() finds.
 */
#include "resmgr/commands/ResMgrTransActions.h"

#include "resmgr/ResMgrMachine.h"
#include "runtime/base/Log.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/net/CommandTable.h"
#include "runtime/process/NetProcess.h"

namespace ResMgrFilter {
bool configuredToRun(Machine *peer, Runs daemon) {
    ZqConfig *config = ZqConfig::current();
    // No peer, no configuration or a name the configuration lacks all answer false.
    if (!peer || !config) return false;
    ZqMachineStanza *stanza = config->findMachine(peer->name());
    if (!stanza) return false;
    bool runs = daemon == Runs::Schedd ? stanza->scheddRunsHere() : stanza->startdRunsHere();
    // The reference from findMachine is given back only after the answer is copied out of the
    // stanza.
    stanza->rel_ref("bool ResMgrFilter::configuredToRun(Machine*, Runs)");
    return runs;
}
}  // namespace ResMgrFilter

void traceTransaction(const char *name, Machine *peer, uint64_t flags) {
    dprintfx(flags, "%s: Got %s transaction from %s\n", programName(), name,
             peer ? peer->name().c_str() : "an unknown machine");
}

void InboundColTransAction::log_trans_start() {
    static const char *const label = "virtual void InboundColTransAction::log_trans_start()";
    InboundTransAction::log_trans_start();
    ResMgrMachine *m = machine();
    if (!m) {
        dprintfx(D::ALWAYS, "InboundColTransAction created with zqmachine NULL.\n");
        return;
    }
    m->lock(label);
    m->setFlag(ResMgrMachine::kReported, true);
    m->unlock(label);
}

// Null when there is no peer or it is another kind of machine, so callers must test it.
ResMgrMachine *InboundColTransAction::machine() const {
    return dynamic_cast<ResMgrMachine *>(peer());
}

