/*
 * Writes the orders that go to a step's starter, each as one encoded record closed by endofrecord.
 * A failed write sets the status to 0, and reInit then decides what follows. Signal, preempt and
 * unpreempt orders are tried again a few times and then dropped; the master port and the start of
 * the executable get one try, after which the step is vacated.
 */
#include "startd/commands/StarterOrdersOutbound.h"

#include <cerrno>

#include "runtime/base/Log.h"
#include "runtime/stream/ZqStream.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "startd/StarterTable.h"

namespace {
constexpr uint64_t kJobFlow = 0x100000;

// A starter that cannot be given what its parallel step needs cannot run
// the step.
void vacateStep(StartdStep *step) {
    // Does nothing without a daemon object or a step.
    if (Startd::theStartd && step) Startd::theStartd->starterTable().vacate_order(step, nullptr);
}
}  // namespace

// retries_ starts at 3, so three calls answer kRetry (3 to 2, 2 to 1, 1 to 0) and the fourth gives
// up: four tries with the first one.
int StarterOrderOutbound::reInit(int) {
    if (retries_ <= 0) return kGiveUp;
    --retries_;
    return kRetry;
}

// The pointer is read here and not kept. A null signal travels as 0 with signalGiven_ 0, which
// sets it apart from an order that really carries the value 0.
SignalJobOutboundTransaction::SignalJobOutboundTransaction(const int *signal,
                                                           const string &stepId, int command,
                                                           int mode)
    : StarterOrderOutbound(219, ZQ_SOCKET_STREAM),
      signal_(signal ? *signal : 0),
      stepId_(stepId),
      command_(command),
      mode_(mode),
      signalGiven_(signal ? 1 : 0) {}

void SignalJobOutboundTransaction::do_command() {
    stream_->encode();
    // The order of the fields is the record's layout, and the first one that fails stops the rest.
    if (!stream_->route(signal_) || !stream_->route(stepId_) || !stream_->route(command_) ||
        !stream_->route(mode_) || !stream_->route(signalGiven_) || !stream_->endofrecord(1)) {
        dprintfx(D::ALWAYS, "Cannot send signal command data to starter\n");
        setStatus(0);
    }
}

PreemptOutboundTransaction::PreemptOutboundTransaction(int adapterPreemptable)
    : StarterOrderOutbound(95, ZQ_SOCKET_STREAM), adapterPreemptable_(adapterPreemptable) {}

void PreemptOutboundTransaction::do_command() {
    stream_->encode();
    if (!stream_->route(adapterPreemptable_) || !stream_->endofrecord(1)) {
        dprintfx(D::ALWAYS, "Cannot send preempt command data to starter\n");
        setStatus(0);
    }
}

UnpreemptOutboundTransaction::UnpreemptOutboundTransaction()
    : StarterOrderOutbound(96, ZQ_SOCKET_STREAM) {}

void UnpreemptOutboundTransaction::do_command() {
    stream_->encode();
    if (!stream_->endofrecord(1)) setStatus(0);
}

SendMasterPortOutboundTransaction::SendMasterPortOutboundTransaction(StartdStep *step, int port,
                                                                     const string &host)
    : StartdOutboundTransaction(163, ZQ_SOCKET_STREAM, step), port_(port), host_(host) {}

void SendMasterPortOutboundTransaction::do_command() {
    const char *prog = programName();
    stream_->encode();
    dprintfx(kJobFlow, "%s: Sending Master port to Starter.\n", prog);
    // The port goes before the host name. Each has its own check, so the log tells which one
    // failed and errno is still that of the failed call.
    if (!stream_->route(port_)) {
        dprintfx(D::ALWAYS, "%s: Could not send Master port to Starter, errno=%d.\n", prog, errno);
        setStatus(0);
        return;
    }
    if (!stream_->route(host_)) {
        dprintfx(D::ALWAYS, "%s: Could not send Master host name to Starter, errno=%d.\n", prog,
                 errno);
        setStatus(0);
        return;
    }
    if (!stream_->endofrecord(1)) setStatus(0);
}

// Giving up alone would leave the parallel step without its master's address, so the step is
// vacated first.
int SendMasterPortOutboundTransaction::reInit(int) {
    dprintfx(kJobFlow, "Unable to pass Master port and host to starter for step %s. Vacating step.\n",
             step_->id().c_str());
    vacateStep(step_);
    return kGiveUp;
}

InitiateExecOutboundTransaction::InitiateExecOutboundTransaction(StartdStep *step)
    : StartdOutboundTransaction(64, ZQ_SOCKET_STREAM, step) {}

void InitiateExecOutboundTransaction::do_command() {
    stream_->encode();
    if (!stream_->endofrecord(1)) setStatus(0);
}

// The record has no fields: its arrival is the order. When it cannot be delivered the step is
// vacated, as for the master port.
int InitiateExecOutboundTransaction::reInit(int) {
    dprintfx(kJobFlow,
             "Unable to pass start executable order to starter for step %s. Vacating step.\n",
             step_->id().c_str());
    vacateStep(step_);
    return kGiveUp;
}
