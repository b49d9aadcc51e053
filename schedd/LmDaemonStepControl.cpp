// Taking a step off its machines: removal, vacate and rejection, each
// sending its order and finishing once no machine needs one; and the
// parallel step's move to starting when every machine took it. The
// callers hold the step lock.
#include <ctime>

#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "runtime/model/Status.h"
#include "runtime/config/Keyword.h"
#include "runtime/config/KeywordList.h"
#include "schedd/FairShareHashtable.h"
#include "schedd/LmDaemon.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddMachine.h"
#include "schedd/commands/StartdOrders.h"

namespace {
// Orders handed to sendCommands; kRmStartdFiles below goes out through sendHierJobCmd instead,
// once the step has left its machines.
constexpr int kKillJob = 53;
constexpr int kVacateJob = 56;
constexpr int kRmStartdFiles = 17;
constexpr int kNoApiNotice = 0x20000;
// The job type whose usage is charged when it is vacated.
constexpr int kFairShareJobType = 4;

// A step without a job counts as not interactive.
bool isInteractive(LmStep *step) { return step->job() && step->job()->isInteractive(); }

}  // namespace

// Filters repeated orders before removeStep: a step whose removal is pending or over is left as it
// is. removeStep itself accepts STATE_REMOVE_PENDING, so a removal under way is continued by
// calling that method directly.
void LmDaemon::doJobRemoveCommand(ScheddStep *record, int *signal) {
    LmStep *step = record->step();
    dprintfx(D::JOBFLOW, "REMOVE_STEP: Step %s starting remove.\n", step->id().c_str());
    const int s = step->state();
    if (s == Step::STATE_REMOVE_PENDING || s == Step::STATE_COMPLETED ||
        s == Step::STATE_REMOVED || s == Step::STATE_NOT_RUN) {
        dprintfx(D::ALWAYS, "REMOVE_STEP: Cannot remove step %s, remove already in progress.\n",
                 step->id().c_str());
        return;
    }
    if (isInteractive(step) && (step->flags() & kNoApiNotice)) tellISS(record);
    // Must come before removeStep, which changes the state. Any state but running sets the flag,
    // so a step still pending or starting counts as not started.
    if (s != Step::STATE_RUNNING) record->flags |= ScheddStep::REMOVED_BEFORE_START;
    removeStep(record, signal);
}

// Can be called again for the same step: each pass sends the kill order where one is needed, and
// the pass that finds no machine left completes the step.
void LmDaemon::removeStep(ScheddStep *record, int *signal) {
    LmStep *step = record->step();
    // The state on entry is kept because requeueStep changes it, and the idle test at the end
    // needs the old one.
    const int s = step->state();
    ZqMachine *first = record->machine(0);
    Status *fs = first ? step->machineStatus(first) : nullptr;
    // Only the first machine supplies the completion code, and only once it reports the step
    // removed; otherwise the code stays unchanged.
    if (fs && fs->state() == Status::STATUS_REMOVED) step->setCompletionCode(fs->completionCode());
    switch (s) {
        // A reject or vacate under way turns into a removal; transactions are purged only in the
        // default case.
        case Step::STATE_REJECT_PENDING:
        case Step::STATE_VACATE_PENDING:
            registry_.requeueStep(record, Step::STATE_REMOVE_PENDING);
            break;
        case Step::STATE_REMOVE_PENDING: break;
        case Step::STATE_REMOVED: return;
        // Ends here without kill orders and without completeStep.
        case Step::STATE_NOT_RUN:
            registry_.requeueStep(record, Step::STATE_REMOVED);
            return;
        default: {
            registry_.requeueStep(record, Step::STATE_REMOVE_PENDING);
            // PURGING is set only around purgeTransActions below. A call that gets here during the
            // purge stops, and the outer call goes on to send the orders.
            if (record->flags & ScheddStep::PURGING) return;
            const int pending = record->activeTransactionCount();
            if (pending > 0) {
                dprintfx(D::ALWAYS, "REMOVE_STEP: Step %s purging %d transactions before terminating.\n",
                         step->id().c_str(), pending);
                record->flags |= ScheddStep::PURGING;
                record->purgeTransActions();
                record->flags &= ~ScheddStep::PURGING;
            } else {
                dprintfx(D::ALWAYS, "REMOVE_STEP: Step %s no transactions to be purged.\n",
                         step->id().c_str());
            }
        }
    }
    // 0 means machines are still to be dealt with: the step waits in its pending state and a later
    // call has to finish the removal.
    if (sendCommands(record, step, kKillJob, signal) == 0) return;
    completeStep(record, Step::STATE_REMOVED);
    if (s == Step::STATE_IDLE) {
        dprintfx(D::GENERAL, "Send ZQR_JOB_STEP_STATE_CHANGE_EVENT for step %s, new state is REMOVED.\n",
                 step->id().c_str());
        queueStateChangeEvent(record);
    }
}

void LmDaemon::vacateStep(ScheddStep *record, int *signal) {
    LmStep *step = record->step();
    registry_.requeueStep(record, Step::STATE_VACATE_PENDING);
    if (sendCommands(record, step, kVacateJob, signal) == 0) return;
    // A step that cannot be restarted must not return to the queue, so it is completed here and
    // nothing below runs for it.
    if (!(step->stepVars().flags & StepVars::RESTARTABLE)) {
        completeNonRestartableJob(record, 0);
        return;
    }
    // Usage of a step that ran counts against its owner also when it is
    // vacated.
    if (step->startTime() != 0 && step->jobType() == kFairShareJobType && fairShareOn())
        chargeFairShare(getFairShareData(*step, "vacateStep"), "vacateStep", false);
    if (step->checkpointPort >= 0) tellCkptAPI(record);
    // Cleared so that requests tied to this run's checkpoint do not carry over to the next
    // dispatch.
    step->vacateAfterCkpt = false;
    step->holdAfterCkpt = false;
    notifyUser(record, MAIL_COMPLETION, Step::STATE_VACATED);
    // The file orders go to the machines of this dispatch, which the
    // return to the queue forgets.
    Vector<Vector<string>> groups;
    if (step->machineCount() > 0) step->getStartdNodes(groups);
    string id = step->id();
    const time_t dispatched = static_cast<time_t>(step->dispatchTime());
    registry_.requeueStep(record, Step::STATE_IDLE);
    // A held step also goes back to idle; the mark is set before the central manager is told and
    // the step is stored.
    if (step->flags() & Step::USER_HOLD) {
        step->vacateAndHold = true;
        dprintfx(D::ALWAYS, "Setting step %s to vacate and hold\n", step->id().c_str());
    }
    tellCM(record, Step::STATE_VACATED);
    storeStep(record, "void LmDaemon::vacateStep(ScheddStep*, int*)");
    // One order for each group that has machines: sizes 3, 0 and 2 give two orders. They carry the
    // dispatch time saved above.
    for (int g = 0; g < groups.size(); ++g)
        if (groups[g].size() > 0)
            sendHierJobCmd(id, kRmStartdFiles, groups[g], nullptr, dispatched, nullptr);
}

// The index names the rejecting machine; a negative one means none is known, and no reasons are
// logged.
void LmDaemon::rejectStep(ScheddStep *record, int index) {
    LmStep *step = record->step();
    ZqMachine *m = index >= 0 ? record->machine(index) : nullptr;
    Status *status = m ? step->machineStatus(m) : nullptr;
    if (status && status->messages().count() > 0) {
        string line = string::format("REJECT_STEP: Step %s reject_count=%d rejected for this reason: ",
                                     step->id().c_str(), record->rejectCount);
        for (auto *link = status->messages().firstLink(); link; link = link->next)
            if (link->elem) line += string::format("\t%s", link->elem->c_str());
        dprintfx(D::ALWAYS, "%s\n", line.c_str());
    }
    // The first known machine is kept through repeated calls: index 2 followed by 0 still reports
    // machine 2.
    if (record->rejectMachineIndex < 0) record->rejectMachineIndex = index;
    if (sendCommands(record, step, kVacateJob, nullptr) == 0) return;
    const int maximum = static_cast<int>(clusterInt(Kw::MAX_JOB_REJECT, -1));
    const string action = clusterText(Kw::ACTION_ON_MAX_REJECT);
    // A negative maximum, the default, turns the limit off. With 3, counts 1 and 2 just return the
    // step to idle, and 3 cancels or holds it.
    if (step->job() && ScheddRegistry::isBuiltInSchedulerJob(step->job()) && maximum >= 0 &&
        record->rejectCount >= maximum) {
        if (action == "CANCEL") {
            dprintfx(D::ALWAYS, "REJECT_STEP: Step %s canceled because it has been rejected %d times.\n",
                     step->id().c_str(), record->rejectCount);
            completeNonRestartableJob(record, 3);
            return;
        }
        // Any action other than CANCEL holds the step; SYSHOLD only selects the kind of hold.
        holdStep(record, action == "SYSHOLD" ? 1 : 0);
        dprintfx(D::ALWAYS, "REJECT_STEP: Step %s put on hold because it has been rejected %d times.\n",
                 step->id().c_str(), record->rejectCount);
        notifyUser(record, MAIL_MAX_REJECTS, Step::STATE_REJECTED);
        // Starts the count afresh, so that the next reject after the hold does not reach the limit
        // at once. The step then continues to idle below.
        record->rejectCount = 0;
    }
    // Groups, dispatch time and machine name are all read before requeueStep, as in vacateStep.
    Vector<Vector<string>> groups;
    if (step->machineCount() > 0) step->getStartdNodes(groups);
    string id = step->id();
    const time_t dispatched = static_cast<time_t>(step->dispatchTime());
    ZqMachine *rejecting = record->rejectMachineIndex >= 0 ? record->machine(record->rejectMachineIndex)
                                                           : nullptr;
    string machineName = rejecting ? rejecting->name() : string();
    registry_.requeueStep(record, Step::STATE_IDLE);
    tellCM(record, Step::STATE_REJECTED, machineName);
    if (step->checkpointPort >= 0) tellCkptAPI(record);
    storeStep(record, "void LmDaemon::rejectStep(ScheddStep*, int)");
    for (int g = 0; g < groups.size(); ++g)
        if (groups[g].size() > 0)
            sendHierJobCmd(id, kRmStartdFiles, groups[g], nullptr, dispatched, nullptr);
}

void LmDaemon::tryToEnqueue(ScheddStep *record) {
    LmStep *step = record->step();
    for (int i = 0; i < record->machineCount(); ++i) {
        ZqMachine *m = record->machine(i);
        Status *s = m ? step->machineStatus(m) : nullptr;
        // One machine that is missing, has no status or is not yet starting ends the call with
        // nothing changed; with two of three starting, the step waits for the third.
        if (!s || s->state() != Status::STATUS_STARTING) return;
    }
    // A step about to be preempted keeps that state, but still gets its order below and is stored.
    if (step->state() != Step::STATE_PREEMPT_PENDING)
        registry_.requeueStep(record, Step::STATE_STARTING);
    if (step->jobType() == 1 || step->jobType() == 2) {
        ZqMachine *first = record->machine(0);
        if (!first) {
            dprintfx(D::ALWAYS, "START_EXEC: Step %s cannot queue InitiateExecOutbound to %s.\n",
                     step->id().c_str(), "no machine");
            return;
        }
        // Only machine 0 gets this transaction, however many machines the step has.
        queueOrder(record, 0, new InitiateExecOutboundTransaction(record, 0));
        dprintfx(D::ALWAYS, "START_EXEC: Step %s InitiateExecOutbound sent to Startd on %s.\n",
                 step->id().c_str(), first->name().c_str());
    }
    storeStep(record, "void LmDaemon::tryToEnqueue(ScheddStep*)");
}
