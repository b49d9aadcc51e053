/*
 * Sends the region manager command 201 as an empty record, so the end of record is the whole
 * message and its success alone decides status_; no answer is read.
 */
#include "startd/commands/RemoveStartdMonitoringOutbound.h"

#include "runtime/base/Log.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/stream/ZqStream.h"

RemoveStartdMonitoringOutboundTransaction::RemoveStartdMonitoringOutboundTransaction()
    : OutboundTransAction(201, ZQ_SOCKET_STREAM) {
    setRouteSource(ZQ_ROUTE_STARTD);
    setRouteTarget(ZQ_ROUTE_REGMGR);
}

void RemoveStartdMonitoringOutboundTransaction::do_command() {
    stream_->encode();
    status_ = stream_->endofrecord(1) ? 1 : 0;
    if (!status_) dprintfx(D::ALWAYS, "RemoveStartdMonitoring: Failed to send endofrecord to Region Manager.\n");
}
