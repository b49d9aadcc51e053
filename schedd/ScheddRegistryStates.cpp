// Step state changes: the per-state counters and the entry actions of the
// states a step is requeued into.
#include <vector>

#include "runtime/base/Log.h"
#include "schedd/ScheddRegistry.h"
#include "schedd/ScheddServices.h"

namespace {
// Set while a scale-across dispatch waits for its clusters' machines.
constexpr int kScaleAcrossDispatchPending = 0x40000;

// States no step goes on from as work; entering one makes enqueueStep write history and advance
// the job's completed count.
bool isTerminal(int state) {
    return state == Step::STATE_COMPLETED || state == Step::STATE_REMOVED ||
           state == Step::STATE_NOT_RUN;
}

// State 15 gets the same entry actions as STATE_IDLE, so a step entering it also loses its
// dispatch data and transactions.
bool isIdle(int state) {
    return state == Step::STATE_IDLE || state == 15;
}
}  // namespace

// Adds delta to the counter of the step's present state and, for a user or system hold in a state
// where holds count, to the held counter as well. A -1 cancels an earlier +1 only if state and
// hold type are still the same, so callers must count the step out before they change either.
void ScheddRegistry::countStep(Step *step, int delta, const char *label) {
    const int state = step->state();
    const int holdType = step->stepVars().holdType;
    const bool held = (holdType == StepVars::USER_HOLD || holdType == StepVars::SYSTEM_HOLD) &&
                      StepCounts::holdCountsIn(state);
    // The semaphore's value is read only when the trace line will be written.
    if (logWants(D::LOCKS))
        dprintfx(D::LOCKS, "%s: Attempting to get count_lock, value = %d\n", label, count_lock.value());
    count_lock.p();
    if (logWants(D::LOCKS))
        dprintfx(D::LOCKS, "%s: Got count_lock, value = %d\n", label, count_lock.value());
    // A state without a counter gives null and is left out of the per-state figures; the held
    // figure below is adjusted independently of that.
    if (int *counter = counts_.counterOf(state)) *counter += delta;
    if (held) counts_.held += delta;
    if (logWants(D::LOCKS))
        dprintfx(D::LOCKS, "%s: Releasing count_lock, value = %d\n", label, count_lock.value());
    count_lock.v();
}

void ScheddRegistry::setStepCounts(Step *step) {
    countStep(step, 1, "LmDaemon::setStepCounts");
}

// Touches the counters only. The step stays in the tree and on its machines' queues, and must be
// counted in again through enqueueStep.
void ScheddRegistry::dequeueStep(ScheddStep *record) {
    countStep(record->step(), -1, "LmDaemon::dequeueStep");
}

StepCounts ScheddRegistry::stepCounts() {
    // The guard lasts until the returned copy is made, so the figures in it belong together.
    SemaphoreWriteGuard guard(count_lock);
    return counts_;
}

void ScheddRegistry::returnJobKeyOf(LmStep *step) {
    if (step->jobType() == Step::PARALLEL && !isBuiltInSchedulerJob(step->job()))
        services_.returnJobKey(step, step->jobKey());
}

// Runs again whenever a step is requeued into a terminal state, so the history mark and
// countedEnded keep the record and the count from being made twice.
void ScheddRegistry::enterTerminalState(ScheddStep *record, int state) {
    LmStep *step = record->step();
    if (services_.jobAccountingOn() && step->historyWritten() == 0) {
        services_.appendJobHistory(step);
        services_.storeCompleteStepStatus(step, state);
    }
    returnJobKeyOf(step);
    ScheddJob *job = record->job();
    // A step from the start-up scan is not counted yet; requeueAllSteps clears RECOVERY and
    // requeues it, and the count is made then.
    if (!job || (record->flags & ScheddStep::RECOVERY)) return;
    const bool interactive = job->job() && job->job()->isInteractive();
    // Leaves before countedEnded is set, so a later requeue can still count the step once
    // completion of the interactive job is requested.
    if (interactive && !job->completeRequested) return;
    if (record->countedEnded) return;
    record->countedEnded = true;
    // True from the increment means this step was the one that completes the job, and the job-end
    // thread is started from here.
    if (job->incrementCompletedCount()) services_.startStepsTerminatedThread(job);
}

void ScheddRegistry::enterIdleState(ScheddStep *record) {
    LmStep *step = record->step();
    step->setArrivalTime(0);
    // At start-up nothing is dispatched between the scan's insert and the
    // requeue of every step (start orders come only through the listeners,
    // which open after the requeue): the walk of the step's nodes, tasks
    // and instances is made once.
    if (!(record->flags & ScheddStep::DISPATCH_REMOVED)) step->removeDispatchData();
    // The mark spares one removal only. The scan's insert removes the data and sets it, the
    // requeue at the end of start-up skips the removal, and the next return to idle removes again.
    record->flags &= ~ScheddStep::DISPATCH_REMOVED;
    if (record->flags & ScheddStep::RECOVERY) record->flags |= ScheddStep::DISPATCH_REMOVED;
    step->setFlags(step->flags() & ~kScaleAcrossDispatchPending);
    step->cancelSATimer();
    // Any negative index becomes -1, while an index of 0 or more is kept.
    if (record->rejectMachineIndex < 0) record->rejectMachineIndex = -1;
    const int drain = services_.drainState();
    // A held step, or one on a drained or draining daemon, gives up its clusters. The report goes
    // to the managers of the step's clusters, so it must precede their removal.
    if ((step->flags() & Step::HOLD_MASK) || drain == 1 || drain == 2) {
        services_.tellClusterCMs(record, Step::STATE_REMOVED);
        step->removeAllStepClusters();
    }
    returnJobKeyOf(step);
    const int pending = record->activeTransactionCount();
    if (pending > 0) {
        dprintfx(D::JOBFLOW,
                 "enqueueStep: Step %s being moved to IDLE state, purging %d transactions.\n",
                 record->stepId().c_str(), pending);
        // PURGING is set only for the duration of this call, and purgeTransActions must run
        // without the transaction list's lock held.
        record->flags |= ScheddStep::PURGING;
        record->purgeTransActions();
        record->flags &= ~ScheddStep::PURGING;
    }
}

// Counts the step in under its present state, then runs that state's entry actions. It expects the
// step to be out of the counters, either new or just dequeued.
void ScheddRegistry::enqueueStep(ScheddStep *record) {
    LmStep *step = record->step();
    const int state = step->state();
    setStepCounts(step);
    if (isTerminal(state))
        enterTerminalState(record, state);
    else if (isIdle(state))
        enterIdleState(record);
    else if (state == Step::STATE_REJECT_PENDING)
        ++record->rejectCount;
    services_.writeGlobusLogFile(record, state);
}

// The old state must be counted out before it is overwritten, or the wrong counter would go down.
// A newState equal to the present one still runs the entry actions, which requeueAllSteps relies
// on.
void ScheddRegistry::requeueStep(ScheddStep *record, int newState) {
    LmStep *step = record->step();
    dequeueStep(record);
    step->state(newState);  // logs the change; nothing when the state stays
    enqueueStep(record);
    if (step->isScaleAcross()) step->markClusterStates(newState);
}

void ScheddRegistry::requeueStepFlags(ScheddStep *record, int flags, long userHoldTime,
                                      long lastHoldTime, long lastSystemHoldTime) {
    LmStep *step = record->step();
    // Out of the counters and back in the same state is no new rejection.
    const int rejects = record->rejectCount;
    dequeueStep(record);
    // Set before enqueueStep, whose idle entry tests the new hold bits: an idle step that is put
    // on hold here drops its clusters at once.
    step->setFlags(flags);
    step->setUserHoldTime(userHoldTime);
    step->setLastHoldTime(lastHoldTime);
    step->setLastSystemHoldTime(lastSystemHoldTime);
    enqueueStep(record);
    // For a step in STATE_REJECT_PENDING with a count of 2, enqueueStep has made it 3, and this
    // puts back 2.
    record->rejectCount = rejects;
}

std::vector<ScheddStep *> ScheddRegistry::referencedSteps(const char *label) {
    std::vector<ScheddStep *> records;
    lockTreeShared(label);
    SimpleVector<BT_Path::PList> path(0, 5);
    for (ScheddStep *record = steps_.locate_first(path); record;
         record = steps_.locate_next(path)) {
        // Taken while the tree lock still keeps the record in the tree; afterwards another thread
        // may delete the job, and the record must outlive that.
        record->get_stepRef(label);
        records.push_back(record);
    }
    unlockTree(label);
    return records;
}

void ScheddRegistry::requeueAllSteps() {
    static const char *const label = "void LmDaemon::requeueAllSteps()";
    for (ScheddStep *record : referencedSteps(label)) {
        record->Lock(label);
        // Cleared before the requeue, so that terminal steps now advance their job's completed
        // count and idle ones do not set DISPATCH_REMOVED again.
        record->flags &= ~ScheddStep::RECOVERY;
        requeueStep(record, record->step()->state());
        record->flags &= ~ScheddStep::DISPATCH_REMOVED;
        record->UnLock(label);
        // Comes after UnLock because the record may be deleted with this reference.
        record->rel_stepRef(label);
    }
}
