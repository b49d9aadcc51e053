// Job arrival from submit clients.
#include "runtime/base/Log.h"
#include "runtime/net/TransAction.h"
#include "schedd/LmDaemon.h"

void LmDaemon::jobArrivedFromSubmit(ZqStream &) {}
void LmDaemon::putJobOnUserHold(Job *) {}
int LmDaemon::queueJobUpdateToNegotiator(OutboundTransAction *) { return 0; }
