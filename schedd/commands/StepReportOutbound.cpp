/*
 * Sends a step's report to the central manager as one record: step id, dispatch time, whatever
 * sendBody adds, end of record. The subclasses replace just sendBody and the name used in
 * messages. do_command runs either as a whole or split into a request and an answer part, and
 * status_ tells how the part that ran came out, 0 for failure and 1 for success.
 */
#include "schedd/commands/StepReportOutbound.h"

#include "runtime/base/Log.h"
#include "runtime/model/Machine.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/stream/ZqStream.h"
#include "schedd/LmDaemon.h"
#include "schedd/TimeText.h"
#include "schedd/commands/ResetOutbound.h"

namespace {
constexpr int kVacated = 12;
// The first central-manager release that reads the vacate-and-hold mark.
constexpr int kHoldMarkProtocol = 201;
}  // namespace

JobStatusOutboundTransaction::JobStatusOutboundTransaction(int code, const string &stepId,
                                                           int64_t dispatchTime, int vacateAndHold)
    : OutboundTransAction(code, ZQ_SOCKET_STREAM), stepId_(stepId), dispatchTime_(dispatchTime),
      vacateAndHold_(vacateAndHold) {
    setRouteSource(ZQ_ROUTE_SCHEDD);
    setRouteTarget(ZQ_ROUTE_CM);
    dprintfx(D::JOBFLOW,
             "JobStatusOutboundTransAction instantiated with ScheddStep object, step id = %s, "
             "dispatched at %s.\n",
             stepId_.c_str(), timeText(dispatchTime_).c_str());
}

JobStatusOutboundTransaction::JobStatusOutboundTransaction(const string &stepId, int code)
    : OutboundTransAction(code, ZQ_SOCKET_STREAM), stepId_(stepId), dispatchTime_(0),
      vacateAndHold_(0) {
    setRouteSource(ZQ_ROUTE_SCHEDD);
    setRouteTarget(ZQ_ROUTE_CM);
    dprintfx(D::JOBFLOW, "JobStatusOutboundTransAction instantiated with STRING step id = %s.\n",
             stepId_.c_str());
}

bool JobStatusOutboundTransaction::sendBody() {
    // True with nothing sent means there is nothing to add, not a failure: for a code other than
    // 12, or a manager whose machine is not known, the record ends after the dispatch time.
    if (number() != kVacated) return true;
    LmDaemon *daemon = LmDaemon::theLmDaemon;
    Machine *peer = daemon ? Machine::get_machine(daemon->centralManager()) : nullptr;
    if (!peer || peer->getLastKnownVersion() <= kHoldMarkProtocol) return true;
    return stream_->route(vacateAndHold_);
}

bool CMCompletionOutboundTransaction::sendBody() {
    if (stream_->route(completionCode_)) return true;
    dprintfx(D::ALWAYS,
             "CMCompletionOutTx: Cannot send completion, %d, for step id %s to central manager. "
             "Will retry.\n",
             completionCode_, stepId_.c_str());
    return false;
}

bool CMRejectOutboundTransaction::sendBody() {
    if (stream_->route(machine_)) return true;
    dprintfx(D::ALWAYS,
             "CMRejectOutTx: Cannot send reject machine, %s, for step id %s to central manager. "
             "Will retry.\n",
             machine_.c_str(), stepId_.c_str());
    return false;
}

void JobStatusOutboundTransaction::do_command() {
    const char *tx = txName();
    const char *id = stepId_.c_str();
    if (part() == Part::Answer) {
        receiveAcknowledgement();
        return;
    }
    const string when = timeText(dispatchTime_);
    dprintfx(D::JOBFLOW,
             "%s: Sending status update for step %s, dispatched at %s, to central manager.\n", tx,
             id, when.c_str());
    // Set before the first send so that each early return below counts as a failure.
    status_ = 0;
    stream_->encode();
    if (!stream_->route(stepId_)) {
        dprintfx(D::ALWAYS, "%s: Cannot send step id %s to central manager. Will retry.\n", tx, id);
        return;
    }
    // The record carries the time as an int, so the 64-bit value is narrowed here.
    int dispatched = static_cast<int>(dispatchTime_);
    if (!stream_->route(dispatched)) {
        dprintfx(D::ALWAYS,
                 "%s: Cannot send dispatch time, %s, for step id %s to central manager. Will "
                 "retry.\n",
                 tx, when.c_str(), id);
        return;
    }
    if (!sendBody()) return;
    if (!stream_->endofrecord(1)) {
        dprintfx(D::ALWAYS,
                 "%s: Cannot send endofrecord for step %s to central manager. Will retry.\n", tx,
                 id);
        return;
    }
    if (part() == Part::Request) {
        // This only says that the request went out; the answer part sets status_ again.
        status_ = 1;
        return;
    }
    receiveAcknowledgement();
}

void JobStatusOutboundTransaction::receiveAcknowledgement() {
    // Cleared again because the request part may have left a 1, which must not stand for an
    // acknowledgement that never came.
    status_ = 0;
    int ack = -1;
    if (!receive_ack(ack)) {
        dprintfx(D::ALWAYS,
                 "%s: Cannot receive acknowledgement for step %s from central manager. Will "
                 "retry.\n",
                 txName(), stepId_.c_str());
        return;
    }
    // The value of ack is not looked at: its arrival is enough, even if it is -1.
    status_ = 1;
}

int JobStatusOutboundTransaction::reInit(int) {
    // The number of attempts plays no part, so no count of failures ends the retries.
    return retryUntilShutdown();
}
