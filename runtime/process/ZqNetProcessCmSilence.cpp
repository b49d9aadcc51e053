// A central manager that has fallen silent: past its time-out the local
// master hears of it, and may pick another.
#include "runtime/base/Log.h"
#include "runtime/model/Machine.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/net/Socket.h"
#include "runtime/process/CMtimeoutOutbound.h"
#include "runtime/process/ZqNetProcess.h"

void ZqNetProcess::tellMasterCmSilent(const string &cm, int seconds,
                                      const std::function<OutboundTransAction *()> &notice) {
    static const char *const label = "void ZqNetProcess::tellMasterCmSilent(const string&, int)";
    if (seconds <= centralManagerTimeout()) return;
    dprintfx(D::ALWAYS, "cmRecovery: CM \"%s\" timed out after %d seconds.\n", cm.c_str(), seconds);
    const string host = Socket::localHostName();
    ZqMachine *local = Machine::find_machine(host, 1);
    if (!local) {
        dprintfx(D::ALWAYS, "cmRecovery: Unable to queue CMtimeout to %s.\n", host.c_str());
        return;
    }
    // While a notice waits for the master (which is not answering either)
    // no more pile up behind it.
    if (cmTimeoutsWaiting_.load() > 0) {
        dprintfx(D::JOBFLOW, "cmRecovery: A CMtimeout to %s is still waiting to be sent.\n",
                 host.c_str());
        local->rel_ref(label);
        return;
    }
    // A notice that finds no route goes with this reference.
    OutboundTransAction *t = notice();
    t->get_ref(label);
    if (!local->queueStreamMaster(t))
        dprintfx(D::ALWAYS, "cmRecovery: Unable to queue CMtimeout to %s.\n", host.c_str());
    t->rel_ref(label);
    local->rel_ref(label);
}
