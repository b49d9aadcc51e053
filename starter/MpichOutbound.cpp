/*
 * Sends the schedd one record holding a step id and then a message text; the constructor fixes the
 * command number and the schedd route, and do_command switches the stream to encoding before it
 * writes either string.
 */
#include "starter/MpichOutbound.h"

#include "runtime/base/Log.h"
#include "runtime/net/RouteFlag.h"
#include "starter/Starter.h"

MpichTerminateStepOutboundTransaction::MpichTerminateStepOutboundTransaction(
    const string &stepId, const string &message)
    : StarterOutboundTransaction(166, "MpichTerminateStep"), stepId_(stepId), message_(message) {
    setRouteTarget(ZQ_ROUTE_SCHEDD);
}

void MpichTerminateStepOutboundTransaction::do_command() {
    dprintfx(D::ALWAYS, "%s Sending MpichTerminateStepCmd to schedd.\n", Starter::step_id);
    stream_->encode();
    // The id goes first and the text second; a failure on the id ends the command before the text
    // is written.
    if (!stream_->route(stepId_)) return failed("%s Could not send step id to schedd, errno=%d.\n");
    if (!stream_->route(message_) || !stream_->endofrecord(1))
        return failed("%s Could not send error_msg  to schedd, errno=%d.\n");
}
