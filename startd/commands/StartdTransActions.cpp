#include "startd/commands/StartdTransActions.h"

#include "runtime/base/Log.h"
#include "runtime/model/Machine.h"
#include "runtime/net/CommandTable.h"
#include "startd/Startd.h"

int InboundStartd::commandFilter() {
    return Startd::theStartd && Startd::theStartd->shuttingDown() ? 1 : 0;
}

void failPendingCommand(InboundTransAction &t) {
    int number = t.transactionNumber();
    Machine *peer = t.peer();
    dprintfx(D::ALWAYS,
             "%s: %s (%d) from %s is not served by this daemon yet; the transaction fails.\n",
             Startd::theStartd ? Startd::theStartd->myName() : "Tarv_startd",
             transaction_name(number), number, peer ? peer->name().c_str() : "an unknown machine");
    t.setStatus(0);
}
