/*
 * Sends a step's job to its starter and reads one int in return. The object keeps a reference on
 * the step from construction to destruction, so the step stays usable while the transaction waits
 * or is tried again. Only after the int has been read is the step flagged as known to its starter;
 * a failure before that leaves the flag alone, and reInit decides whether another attempt follows.
 */
#include "startd/commands/JobStepOutbound.h"

#include <cerrno>

#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "runtime/stream/ZqStream.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"

namespace {
constexpr const char *kLabel = "JobStepOutboundTransaction";
}

JobStepOutboundTransaction::JobStepOutboundTransaction(StartdStep *step)
    : OutboundTransAction(128, ZQ_SOCKET_STREAM), step_(step) {
    StartdStep::get_ref(step_, kLabel);
}

JobStepOutboundTransaction::~JobStepOutboundTransaction() {
    StartdStep::rel_ref(step_, kLabel);
}

void JobStepOutboundTransaction::do_command() {
    static const char *const label = "virtual void JobStepOutboundTransaction::do_command()";
    // Held across both the send and the wait for the ack, so other code that needs the step lock
    // waits for the starter's reply.
    StartdStep::Hold stepLock(*step_, StartdStep::Lock::Step, label);
    Element *element = step_->job();
    int ack = 0;
    stream_->encode();
    if (!stream_->route(element) || !stream_->endofrecord(1)) {
        dprintfx(D::ALWAYS, "%s: Cannot send job to Starter for step %s, errno = %d\n", label,
                 step_->id().c_str(), errno);
        status_ = 0;
        return;
    }
    stream_->decode();
    if (!stream_->route(ack)) {
        dprintfx(D::ALWAYS, "%s: Cannot receive ack from Starter for step %s, errno = %d\n", label,
                 step_->id().c_str(), errno);
        status_ = 0;
        return;
    }
    step_->addStartdFlags(StartdStep::SF_STARTER_HAS_JOB);
    dprintfx(D::ALWAYS, "JOB_START: Step %s was sent to its prestarted starter.\n",
             step_->id().c_str());
    status_ = 1;
}

// With maxRetries at 3, failures one to three return kRetry and the fourth returns kGiveUp. A
// shutdown gives up at once, without counting.
int JobStepOutboundTransaction::reInit(int) {
    if (Startd::theStartd && Startd::theStartd->shuttingDown()) return kGiveUp;
    ++retries;
    dprintfx(D::ALWAYS, "JobStep outbound transaction failed, retry_count=%d.\n", retries);
    return retries <= maxRetries ? kRetry : kGiveUp;
}
