/*
 * Sends a step's state to the API listener of an interactive job and reads its answer. The
 * constructor takes references on the job and the submitting machine, do_command() makes one
 * attempt and leaves the result in status_, and reInit() decides whether another attempt follows.
 * On destruction the derived class first forces the step's removal, then the base class drops the
 * references.
 */
#include "schedd/commands/ApiNoticeOutbound.h"

#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/stream/ZqStream.h"
#include "schedd/LmDaemon.h"
#include "schedd/ScheddJob.h"
#include "schedd/StepTree.h"

namespace {
constexpr int kApiNotice = 29;
constexpr const char *kJobRefLabel =
    "QelEventOutboundTransaction::QelEventOutboundTransaction(ScheddStep*, LmDaemon&)";
}  // namespace

QelEventOutboundTransaction::QelEventOutboundTransaction(ScheddStep *step, LmDaemon &daemon,
                                                         ZqMachine *machine)
    : OutboundStepTransAction(kApiNotice, ZQ_SOCKET_STREAM, step, WithLimit),
      daemon_(daemon),
      job_(step->job()),
      machine_(machine),
      port_(step->step()->job() ? step->step()->job()->apiPort() : 0) {
    setRouteTarget(ZQ_ROUTE_API);
    // Both references last until the base destructor, so job_ and machine_ stay usable across
    // retries.
    if (job_) job_->get_ref(kJobRefLabel);
    if (machine_) machine_->get_ref(kJobRefLabel);
}

QelEventOutboundTransaction::~QelEventOutboundTransaction() {
    static const char *const label = "QelEventOutboundTransaction::~QelEventOutboundTransaction()";
    if (job_) job_->rel_jobRef(label);
    if (machine_) machine_->rel_ref(label);
}

void QelEventOutboundTransaction::do_command() {
    static const char *const label = "QelEventOutboundTransaction";
    const char *id = step_->stepId().c_str();
    const char *host = machine_ ? machine_->name().c_str() : "unknown";
    LmStep *step = step_->step();
    string jobId = step && step->job() ? step->job()->id() : string();
    string stepId = step_->stepId();
    stream_->encode();
    // Failure is assumed until the answer has been read; each early return below leaves it at 0.
    status_ = 0;
    if (!stream_->route(jobId)) {
        dprintfx(D::ALWAYS, "API_EVENT: Cannot send job id %s to API on %s.\n", jobId.c_str(),
                 host);
        return;
    }
    if (!stream_->route(stepId)) {
        dprintfx(D::ALWAYS, "API_EVENT: Cannot send step id %s to API on %s.\n", id, host);
        return;
    }
    // The shared lock covers only the sending of the step, so no exclusive holder changes it
    // midway. The wait for the listener's answer runs without the lock.
    step_->ShareLock(label);
    Element *element = step;
    const int sent = step && stream_->route(element);
    step_->UnLock(label);
    if (!sent || !stream_->endofrecord(1)) {
        dprintfx(D::ALWAYS, "API_EVENT: Cannot send step %s to API on %s.\n", id, host);
        return;
    }
    dprintfx(D::JOBFLOW, "API_EVENT: Sent step %s to API on %s successfully.\n", id, host);
    int answer = 0;
    stream_->decode();
    // The answer is not examined; a listener that closes before it only
    // loses its own notice.
    status_ = stream_->skiprecord() && stream_->route(answer) ? 1 : 0;
    if (status_) stream_->skiprecord();
}

int QelEventOutboundTransaction::reInit(int) {
    const char *id = step_->stepId().c_str();
    const char *host = machine_ ? machine_->name().c_str() : "unknown";
    // With tries_ at 0 before the first failure, the first two calls count 1 and 2 and retry; the
    // third counts 3, which is above kMaxTries, and gives up.
    if (++tries_ <= kMaxTries) {
        dprintfx(D::ALWAYS,
                 "API_EVENT: Step %s cannot notify API on %s port %d. Retrying notification.\n", id,
                 host, port_);
        return kRetry;
    }
    dprintfx(D::ALWAYS,
             "API_EVENT: Maximum retries exceeded for step %s on %s to port %d. Cancelling "
             "notification.\n",
             id, host, port_);
    return kGiveUp;
}

APINotifyOutboundTransaction::~APINotifyOutboundTransaction() {
    // The launcher has let go of the step: its own machine does not wait
    // for a report of its own.
    const int index = StepTree::indexOf(step_, machine_);
    // A negative index means machine_ is not one of the step's machines, so there is nothing to
    // remove for it.
    if (index < 0) return;
    if (job_) {
        // The job is still referenced here, since the base destructor runs after this one.
        job_->completeRequested = 1;
        job_->stopHeartbeat();
    }
    daemon_.forceRemove(step_, index);
}
