// Preempt and resume orders of the job-queue daemon carried to the step's
// starter. The starter stops and continues the step's tasks on Preempt
// (95) and Unpreempt (96); a step that has ended or is ending is left
// alone.
#include "runtime/base/Log.h"
#include "runtime/model/Status.h"
#include "startd/StartdStep.h"
#include "startd/commands/StarterOrdersOutbound.h"

namespace {
bool ending(int state) {
    return state == StartdStep::STARTD_JOB_TERMINATING || state == StartdStep::STARTD_JOB_VACATING ||
           state == StartdStep::STARTD_JOB_COMPLETED || state == StartdStep::STARTD_JOB_TASKS_ENDED;
}

}  // namespace

int StartdStep::preempt() {
    if (statusFile_ &&
        statusFile_->saveInt(REC_ADAPTER_PREEMPTABLE, adapterPreemptable_) == StatusFile::IO_ERROR)
        dprintfx(D::ALWAYS, "JOB_PREEMPT: %s can't write status file, errno = %d\n", id().c_str(),
                 errno);
    if (!machineStatus_ || !machineStatus_->isPreemptable() || ending(startdState())) {
        dprintfx(D::ALWAYS,
                 "Step %s is either terminated or in the process of termination. Skipping "
                 "preemption.\n",
                 id().c_str());
        return 1;
    }
    dprintfx(D::ALWAYS, "Sending preempt trans to starter\n");
    enQueue(new PreemptOutboundTransaction(adapterPreemptable_));
    return 0;
}

int StartdStep::unpreempt() {
    if (!machineStatus_ || !machineStatus_->isPreemptable() || ending(startdState())) {
        dprintfx(D::ALWAYS,
                 "Step %s is either terminated or in the process of termination. Skipping "
                 "unpreemption\n",
                 id().c_str());
        return 1;
    }
    dprintfx(D::ALWAYS, "Sending unpreempt trans to starter\n");
    enQueue(new UnpreemptOutboundTransaction());
    return 0;
}
