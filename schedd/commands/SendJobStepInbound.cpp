/*
 * Gives a starter the whole job of its step, in a three-part exchange: an ack of 1 or 0, the job,
 * and the starter's own ack. do_command routes the job as one element, while enableRoute filters
 * out the sibling steps by comparing ids with stepId_. routing_ links the two and is set only
 * while the job is being encoded.
 */
#include "schedd/commands/SendJobStepInbound.h"

#include <cerrno>

#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "runtime/model/Machine.h"
#include "runtime/model/RouteContexts.h"
#include "runtime/model/Step.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/stream/ZqStream.h"
#include "schedd/LmDaemon.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"
#include "schedd/StepTree.h"

namespace {
constexpr const char *kLabel = "SendJobStep::do_command->findStep";
constexpr const char *kJobLabel = "virtual void SendJobStepInboundTransaction::do_command()";
}  // namespace

// Returns 1 to let an element through and 0 to leave it out. For stepId_ "h.5.1" a job with steps
// h.5.0, h.5.1 and h.5.2 is sent with h.5.1 alone. Null elements and elements of other types pass,
// and the type test must come before the cast to Step.
int SendJobStepInboundTransaction::enableRoute(Element *element) {
    if (!routing_ || !element || element->sub_type() != ZQ_TYPE_STEP) return 1;
    if (!(static_cast<Step *>(element)->id() == stepId_)) return 0;
    dprintfx(D::JOBFLOW, "SEND_JOB_STEP: Sending step %s to Starter on %s.\n", stepId_.c_str(),
             peer() ? peer()->name().c_str() : "");
    return 1;
}

void SendJobStepInboundTransaction::do_command() {
    ZqStream &s = stream();
    s.decode();
    if (!s.route(stepId_)) {
        dprintfx(D::ALWAYS, "SEND_JOB_STEP: Error receiving step id from Starter. errno = %d.\n",
                 errno);
        status_ = 0;
        return;
    }
    const char *id = stepId_.c_str();
    dprintfx(D::COMMAND, "@@@ SEND_JOB_STEP to startd stepid %s\n", id);
    LmDaemon *daemon = LmDaemon::theLmDaemon;
    ScheddStep *record = daemon ? daemon->registry().findStep(stepId_, kLabel) : nullptr;
    Step *step = record ? record->step() : nullptr;
    ScheddJob *job = record ? record->job() : nullptr;
    // The machine the connection proved, not the name it came from: a
    // local process other than a privileged one proves none.
    ZqMachine *sender = StepTree::provenSender(peer());
    if (!step || !job || !job->job()) {
        dprintfx(D::ALWAYS, "SEND_JOB_STEP: Cannot find the data for step %s.\n", id);
    } else if (StepTree::indexOf(record, sender) < 0) {
        dprintfx(D::ALWAYS, "SEND_JOB_STEP: Step %s refused to %s: not a machine of the step.\n",
                 id, peer() ? peer()->name().c_str() : "an unknown machine");
        // From here a null step stands for refusal, and the starter gets the same 0 as for an
        // unknown step. record is left alone, as its reference must still be released.
        step = nullptr;
    }
    if (!send_ack(step ? 1 : 0)) {
        dprintfx(D::ALWAYS, "SEND_JOB_STEP: Error sending ack to Starter for step %s.\n", id);
        status_ = 0;
        step = nullptr;  // nothing more goes on a stream that failed
    }
    if (!step) {
        if (record) record->rel_stepRef(kLabel);
        return;
    }
    // Held while the job is encoded, so that the job stays consistent from its first part to its
    // last. Nothing between here and UnLock may return.
    job->ShareLock(kJobLabel);
    s.routeContext = RouteContext::JOB_TO_STARTER;
    s.transactionCode = RouteFlag::number(RouteContext::JOB_TO_STARTER);
    s.encode();
    Element *const element = job->job();
    // Set just for this call, so that elements routed at other times are not filtered.
    routing_ = true;
    const bool sent = s.route(element) && s.endofrecord(1);
    routing_ = false;
    // The starter's acknowledgement is waited for without the job's lock.
    job->UnLock(kJobLabel);
    if (!sent) {
        dprintfx(D::ALWAYS, "SEND_JOB_STEP: Error sending job to Starter for step %s.\n", id);
        status_ = 0;
    } else {
        int ack = 0;
        s.decode();
        // skiprecord moves on to the starter's record, then route reads it. The value of the ack
        // is not looked at; its arrival alone makes status_ 1.
        status_ = s.skiprecord() && s.route(ack) ? 1 : 0;
        if (!status_)
            dprintfx(D::ALWAYS, "SEND_JOB_STEP: cannot receive ack from Starter for step %s.\n", id);
    }
    record->rel_stepRef(kLabel);
}
