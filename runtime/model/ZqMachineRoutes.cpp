// The routes from a machine object to the daemons of that machine.
#include "runtime/model/ZqMachine.h"
#include "runtime/process/Routes.h"

int ZqMachine::queueStreamMaster(OutboundTransAction *t) {
    return Routes::queueStreamMaster(name(), t);
}
