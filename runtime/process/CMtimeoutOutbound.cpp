#include "runtime/process/CMtimeoutOutbound.h"

#include "runtime/stream/ZqStream.h"

void CMtimeoutOutboundTransaction::do_command() {
    stream_->encode();
    status_ = stream_->route(centralManager_) && stream_->endofrecord(1) ? 1 : 0;
}
