/*
 * Sends the periodic machine report to the central or the resource manager. The marks are copied
 * when the transaction is made, but the fields they name are read from the local machine in
 * do_command(), so a retry carries the values of that later moment.
 */
#include "startd/commands/SendContextOutbound.h"

#include "runtime/base/Log.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/stream/ZqStream.h"
#include "startd/StartdMachine.h"

SendContextOutboundTransaction::SendContextOutboundTransaction(int target, const BitVector &marks)
    : OutboundTransAction(20, ZQ_SOCKET_STREAM), marks_(marks) {
    setRouteSource(ZQ_ROUTE_STARTD);
    setRouteTarget(target == 0 ? ZQ_ROUTE_CM : ZQ_ROUTE_RESMGR);
    dprintfx(0x100000, "SEND_CONTEXT: Preparing machine context buffer to send to %s.\n",
             target == 0 ? "central manager" : "resource manager");
}

void SendContextOutboundTransaction::do_command() {
    static const char *const label = "virtual void SendContextOutboundTransaction::do_command()";
    stream_->encode();
    StartdMachine *machine = StartdMachine::local(label);
    // A missing local machine counts as a failed send and so goes through the same retries.
    const int routed = machine ? machine->routeStartdInfo(*stream_, marks_) : 0;
    if (machine) machine->rel_ref(label);
    if (!routed) {
        dprintfx(D::ALWAYS, "SEND_CONTEXT: Failed to send machine context.\n");
        status_ = 0;
        return;
    }
    if (!stream_->endofrecord(1)) {
        dprintfx(D::ALWAYS, "SEND_CONTEXT: Failed to send endofrecord.\n");
        status_ = 0;
        return;
    }
    status_ = 1;
}

int SendContextOutboundTransaction::reInit(int) {
    // Three calls return kRetry, taking the count from 3 to 0; the fourth gives up.
    if (retriesLeft_ <= 0) return kGiveUp;
    --retriesLeft_;
    return kRetry;
}
