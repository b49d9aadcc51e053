/*
 * Sends the manager's name as one record; status 1 means it went out.
 */
#include "runtime/process/CMtimeoutOutbound.h"

#include "runtime/stream/ZqStream.h"

void ManagerTimeoutOutbound::do_command() {
    stream_->encode();
    status_ = stream_->route(manager_) && stream_->endofrecord(1) ? 1 : 0;
}
