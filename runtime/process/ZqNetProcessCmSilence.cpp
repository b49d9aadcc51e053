// A central manager or region manager that has fallen silent: past its
// time-out the local master hears of it, and may pick another.
#include "runtime/base/Log.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/config/ZqMachineStanza.h"
#include "runtime/model/Machine.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/net/Socket.h"
#include "runtime/process/CMtimeoutOutbound.h"
#include "runtime/process/ZqNetProcess.h"

namespace {
struct SilenceTexts {
    const char *timedOut, *unableToQueue, *stillWaiting;
};
const SilenceTexts kCmTexts = {"cmRecovery: CM \"%s\" timed out after %d seconds.\n",
                               "cmRecovery: Unable to queue CMtimeout to %s.\n",
                               "cmRecovery: A CMtimeout to %s is still waiting to be sent.\n"};
const SilenceTexts kRegMgrTexts = {
    "regmgrRecovery: Region Manager \"%s\" timed out after %d seconds.\n",
    "regmgrRecovery: Unable to queue RegMgrTimeout to %s.\n",
    "regmgrRecovery: A RegMgrTimeout to %s is still waiting to be sent.\n"};

// This machine's object: by the host's name, else by the name of the
// stanza that has the host's name as an alias; with a reference, or null.
ZqMachine *localMachine(const string &host) {
    if (ZqMachine *m = Machine::find_machine(host, 1)) return m;
    ZqConfig *config = ZqConfig::current();
    ZqMachineStanza *stanza = config ? config->findMachine(host) : nullptr;
    if (!stanza) return nullptr;
    ZqMachine *m = Machine::find_machine(stanza->name(), 1);
    stanza->rel_ref("ZqMachine* localMachine(const string&)");
    return m;
}

void tellMasterSilent(const SilenceTexts &texts, int timeout, const std::atomic<int> &waiting,
                      const string &manager, int seconds,
                      const std::function<OutboundTransAction *()> &notice) {
    static const char *const label = "void ZqNetProcess::tellMasterSilent(const string&, int)";
    if (seconds <= timeout) return;
    dprintfx(D::ALWAYS, texts.timedOut, manager.c_str(), seconds);
    const string host = Socket::localHostName();
    ZqMachine *local = localMachine(host);
    if (!local) {
        dprintfx(D::ALWAYS, texts.unableToQueue, host.c_str());
        return;
    }
    // While a notice waits for the master (which is not answering either)
    // no more pile up behind it.
    if (waiting.load() > 0) {
        dprintfx(D::JOBFLOW, texts.stillWaiting, host.c_str());
        local->rel_ref(label);
        return;
    }
    // A notice that finds no route goes with this reference.
    OutboundTransAction *t = notice();
    t->get_ref(label);
    if (!local->queueStreamMaster(t)) dprintfx(D::ALWAYS, texts.unableToQueue, host.c_str());
    t->rel_ref(label);
    local->rel_ref(label);
}
}  // namespace

void ZqNetProcess::tellMasterCmSilent(const string &cm, int seconds,
                                      const std::function<OutboundTransAction *()> &notice) {
    tellMasterSilent(kCmTexts, centralManagerTimeout(), cmTimeoutsWaiting_, cm, seconds, notice);
}

void ZqNetProcess::tellMasterRegMgrSilent(const string &regmgr, int seconds) {
    tellMasterSilent(kRegMgrTexts, regionManagerTimeout(), regmgrTimeoutsWaiting_, regmgr, seconds,
                     [this, &regmgr] {
                         return new RegMgrtimeoutOutboundTransaction(regmgr, regmgrTimeoutsWaiting_);
                     });
}
