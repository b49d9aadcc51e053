// The status of a step as its starter reports it, the step state it moves
// to, and the flat report to the step's job-queue daemon.
#include <ctime>

#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "runtime/model/Status.h"
#include "startd/ProcessTable.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"
#include "startd/commands/StatusOutbound.h"

namespace {
constexpr uint64_t kJobFlow = 0x100000;

const char *scheddHostOf(StartdStep &step) {
    // The empty string is static so that the pointer returned for a step without a job stays valid
    // after the return.
    static const string none;
    return step.job() ? step.job()->scheddHost().c_str() : none.c_str();
}

long usageSeconds(const timeval &t) {
    return static_cast<long>(t.tv_sec);
}
long usageMicros(const timeval &t) {
    return static_cast<long>(t.tv_usec);
}

}  // namespace

// A terminated step has its usage scaled and kept, then ends in step_dies. Another status is first
// sent on by processStatus and then applied to the step state, so processStatus still sees the
// step state from before this report.
void StartdStep::receive_status() {
    Status *s = machineStatus_;
    if (!s) return;
    if (isTerminated()) {
        {
            // The guard's block ends before step_dies, which runs without the lock taken here.
            SemaphoreWriteGuard stepLock(this->stepLock());
            float factor = Startd::theStartd ? Startd::theStartd->machine_factor : 1.0f;
            // Scales the usages inside the status itself, so a second pass over the same status
            // would scale them again. stepRusage and starterRusage are copied after this and hold
            // scaled times.
            cpuscaleRusage(s->jobUsage(), factor);
            cpuscaleRusage(s->starterUsage(), factor);
            const auto &st = s->starterUsage().ru;
            const auto &jb = s->jobUsage().ru;
            dprintfx(0x8020000000ULL,
                     "STARTD: cpu usage after scaling received from starter for %s\n starter "
                     "stime = %ld.%06ld, utime = %ld.%06ld\n job stime = %ld.%06ld, utime = "
                     "%ld.%06ld\n",
                     id().c_str(), usageSeconds(st.ru_stime), usageMicros(st.ru_stime),
                     usageSeconds(st.ru_utime), usageMicros(st.ru_utime), usageSeconds(jb.ru_stime),
                     usageMicros(jb.ru_stime), usageSeconds(jb.ru_utime), usageMicros(jb.ru_utime));
            stepRusage = s->jobUsage();
            starterRusage = s->starterUsage();
        }
        step_dies();
        return;
    }
    dprintfx(kJobFlow, "receive_status: process status\n");
    processStatus();
    // Taken after processStatus, which does its sending without this lock; handle_state_change
    // runs under it.
    SemaphoreWriteGuard stepLock(this->stepLock());
    handle_state_change(s->state());
}

void StartdStep::handle_state_change(int code) {
    // Codes numbered above STATUS_PREEMPTED change nothing here and bring no early report.
    if (code > Status::STATUS_PREEMPTED) return;
    // A preempted step's initiators are free for other steps meanwhile.
    const bool preempted = code == Status::STATUS_PREEMPTED;
    // initiatorsFreed_ remembers what was last counted, so repeats do not count twice: PREEMPTED,
    // PREEMPTED, RUNNING calls countPreempted once with true and once with false.
    if (preempted != initiatorsFreed_ && Startd::theStartd) {
        initiatorsFreed_ = preempted;
        Startd::theStartd->starterTable().countPreempted(this, preempted);
    }
    if (code == Status::STATUS_READY && preemptPending_) {
        // Cleared before the call, so one pending request leads to one preempt().
        preemptPending_ = false;
        preempt();
    }
    if (stopDeferred_ && (code == Status::STATUS_READY || code == Status::STATUS_RUNNING))
        stopStepProcesses();
    switch (code) {
        case Status::STATUS_RUNNING:
            // RUNNING and STARTED both lead to STARTD_JOB_RUNNING; runningReports_ counts the
            // RUNNING ones alone.
            ++runningReports_;
            [[fallthrough]];
        case Status::STATUS_STARTED:
            change_state(STARTD_JOB_RUNNING);
            break;
        case Status::STATUS_COMPLETED:
            change_state(STARTD_JOB_COMPLETED);
            break;
        case Status::STATUS_REJECTED:
        case Status::STATUS_REMOVED:
            change_state(STARTD_JOB_TERMINATING);
            break;
        case Status::STATUS_VACATED:
            change_state(STARTD_JOB_VACATING);
            break;
        case Status::STATUS_PREEMPTED:
            // No change_state here: the switch leaves a preempted step in the step state it had.
            // countPreempted has run above, so the pool is updated after the initiators were
            // counted free.
            if (Startd::theStartd)
                Startd::theStartd->starterTable().postPrestarters(StarterTable::POST_UPDATE);
            break;
        default:
            break;
    }
    if (Startd::theStartd) Startd::theStartd->reportSoon();
}

void StartdStep::processStatus() {
    Status *s = machineStatus_;
    if (!s) return;
    // Every status this machine forwards carries the node's SMT state.
    if (StartdMachine *m = StartdMachine::local("void StartdStep::processStatus()")) {
        s->setSmtState(m->smtState());
        m->rel_ref("void StartdStep::processStatus()");
    }
    // This stands before the tree test, so a change from RUNNING back to READY goes neither up the
    // tree nor directly to the schedd.
    if (s->previousState() == Status::STATUS_RUNNING && s->state() == Status::STATUS_READY) {
        dprintfx(D::ALWAYS,
                 "JOB_STATUS: Job %s had status->old_state = RUNNING so not sending to schedd at "
                 "%s.\n",
                 id().c_str(), scheddHostOf(*this));
        return;
    }
    if (!inTree()) {
        processStatusAlways();
        return;
    }
    {
        // Held over both the choice and the tree update, so that they work on the same hier state;
        // processStatusAlways runs after it is released.
        Hold children(*this, Lock::ChildrenStatus, "void StartdStep::processStatus()");
        const int flags = startdFlags();
        const int state = s->state();
        // One true condition is enough to send the status up the tree; otherwise it goes straight
        // to the schedd. The last one leaves out a terminated step whose two hier states are both
        // unset.
        const bool upTheTree =
            hierVerify_ == 1 ||
            (s->previousState() == Status::STATUS_PENDING && !(flags & SF_RECONSTRUCTED)) ||
            state == Status::STATUS_RUNNING || (flags & SF_HIC_LIST) ||
            state == hierOrderedState_ ||
            (isTerminated() && (hierOrderedState_ != Status::STATUS_UNSET ||
                                hierState_ != Status::STATUS_UNSET));
        if (upTheTree) {
            dprintfx(kJobFlow, "The Status::STATE_%s is sent using Hierarchical Communication.\n",
                     Status::stateName(state));
            // The accounting goes first, so that it stands ahead of the
            // status on every queue up the tree.
            if ((isTerminated() && !(flags & SF_RECONSTRUCTED)) || (flags & SF_HIC_LIST))
                updateHierarchicalAcct(*s);
            updateHierarchicalStatus(*s);
            return;
        }
    }
    processStatusAlways();
}


void StartdStep::processStatusAlways() {
    Status *s = machineStatus_;
    const string host = job() ? job()->scheddHost() : string();
    dprintfx(D::ALWAYS, "JOB_STATUS: Job %s Status = %s\n", id().c_str(),
             Status::stateName(s ? s->state() : 0));
    // Without a host nothing is queued, and a terminated step is not taken out of the starter
    // table here.
    if (host.empty()) {
        dprintfx(D::ALWAYS, "QUEUED_STATUS: Job %s unable locate schedd on %s.\n", id().c_str(),
                 host.c_str());
        return;
    }
    const int flags = startdFlags();
    const bool terminated = isTerminated();
    // Queued ahead of the status for the same host. A step with SF_RECONSTRUCTED sends accounting
    // only if SF_SCHEDD_MOVED is set too.
    if (terminated && (!(flags & SF_RECONSTRUCTED) || (flags & SF_SCHEDD_MOVED))) {
        auto *acct = new AcctUpdateCommand(this);
        acct->setRouteSource(ZQ_ROUTE_STARTD);
        acct->setRouteTarget(ZQ_ROUTE_SCHEDD);
        queueStatusTo(host, acct);
    }
    dprintfx(D::ALWAYS, "QUEUED_STATUS: Step %s queueing status to schedd at %s\n", id().c_str(),
             host.c_str());
    auto *t = new SendStatusOutboundTransaction(id(), dispatchTime());
    if (s) {
        auto *copy = new Status();
        copy->update(*s);
        // Changed in the copy, so the step's own status keeps READY: status READY with step state
        // STARTD_JOB_RUNNING is reported as RUNNING.
        if (copy->state() == Status::STATUS_READY && startdState() == STARTD_JOB_RUNNING)
            copy->state(Status::STATUS_RUNNING);
        t->setReport(copy);
    } else {
        dprintfx(D::ALWAYS, "JOB_CLEAN: Step %s cannot find status object for %s.\n", id().c_str(),
                 Startd::theStartd ? Startd::theStartd->localMachineName().c_str() : "");
    }
    // The end counts only if removeEntry succeeds and SF_STARTED is set, so a step no longer in
    // the table is not counted again. The mark is set before queueStatusTo hands the transaction
    // over.
    if (!(flags & SF_RECONSTRUCTED) && terminated && Startd::theStartd) {
        // The shutdown waits for a started step until its end is sent.
        if (Startd::theStartd->starterTable().removeEntry(this) && (flags & SF_STARTED))
            t->setCountsActiveStep();
    }
    t->setRouteSource(ZQ_ROUTE_STARTD);
    t->setRouteTarget(ZQ_ROUTE_SCHEDD);
    queueStatusTo(host, t);
}
