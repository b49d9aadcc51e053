// The routes from a machine object to the daemons of that machine.
#include "runtime/model/ZqMachine.h"
#include "runtime/net/TransAction.h"
#include "runtime/process/Routes.h"

int ZqMachine::queueStreamMaster(OutboundTransAction *t) {
    return Routes::queueStreamMaster(name(), t);
}

int ZqMachine::queueStatus(OutboundTransAction *t) {
    // Peers of protocol versions 2 and below read status only among their
    // other transactions.
    const int kind = t->routeTarget();
    if (getLastKnownVersion() > 2) return Routes::queueStatusToDaemon(name(), kind, t);
    return Routes::queueToDaemon(name(), kind, t);
}
