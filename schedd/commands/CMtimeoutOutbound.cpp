/*
 * Leaves the retry decision to retryUntilShutdown(), whatever the attempt count.
 */
#include "schedd/commands/CMtimeoutOutbound.h"

#include "schedd/commands/ResetOutbound.h"

int ScheddCMtimeoutOutboundTransaction::reInit(int) {
    return retryUntilShutdown();
}
