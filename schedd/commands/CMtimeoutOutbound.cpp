#include "schedd/commands/CMtimeoutOutbound.h"

#include "runtime/stream/ZqStream.h"
#include "schedd/commands/ResetOutbound.h"

void CMtimeoutOutboundTransaction::do_command() {
    stream_->encode();
    status_ = stream_->route(centralManager_) && stream_->endofrecord(1) ? 1 : 0;
}

int CMtimeoutOutboundTransaction::reInit(int) {
    return retryUntilShutdown();
}
