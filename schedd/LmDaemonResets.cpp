// The resets that tell the central manager and the resource manager that
// this daemon has (re)started or that their view of its jobs is wrong.
#include "runtime/base/Log.h"
#include "schedd/LmDaemon.h"
#include "schedd/commands/ResetOutbound.h"

namespace {
constexpr const char *kLabel = "queueReset";

// Hands t to queue under a reference of our own, so that t is freed
// whether the queue takes it or refuses it (no manager known yet).
void queueReset(LmDaemon &daemon, int (ZqNetProcess::*queue)(OutboundTransAction *),
                OutboundTransAction *t, const char *manager) {
    t->get_ref(kLabel);
    if (!(daemon.*queue)(t))
        dprintfx(D::ALWAYS, "%s: Unable to queue transaction %d: no %s is known.\n", programName(),
                 t->number(), manager);
    t->rel_ref(kLabel);
}
}  // namespace

void LmDaemon::resetCM() {
    queueReset(*this, &ZqNetProcess::queueNegotiator, new ResetCMOutboundTransaction,
               "central manager");
}

void LmDaemon::resetResMgr() {
    queueReset(*this, &ZqNetProcess::queueResourceManager,
               new ResetResMgrOutboundTransaction(jobKeys_), "resource manager");
}
