/*
 * Acts on the report that a hierarchical command did not reach some machines. A report about a
 * kill that was already being sent again only schedules the next try. Any other report is matched
 * to the step's record and its sender is checked; then each failed machine is handled in turn
 * under the step's lock. Depending on the command, the machine is removed by force, reported as
 * unverified or given the status the order aimed at, or the failure is just logged. The reference
 * from findStep spans all of this.
 */
#include "schedd/ScheddJobCmd.h"

#include "runtime/base/Log.h"
#include "runtime/model/Machine.h"
#include "schedd/KillRedelivery.h"
#include "schedd/LmDaemon.h"
#include "schedd/OrderedStatus.h"
#include "schedd/LmStep.h"
#include "schedd/ScheddJobStartOrder.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddStep.h"
#include "schedd/TimeText.h"

namespace {
constexpr const char *kLookupLabel = "HierarchicalJobStartFailed";
constexpr const char *kLockLabel = "ScheddJobCmd::reportFailure";
// Either bit is enough: the machine could not be connected to, or it sent no data.
constexpr int kUnreachable = HIC_CANNOT_CONNECT | HIC_NO_DATA;

// Finds the machine's position in the record by pointer; -1 when the record does not hold it.
int machineIndex(ScheddStep *record, ZqMachine *m) {
    for (int i = 0; i < record->machineCount(); ++i)
        if (record->machine(i) == m) return i;
    return -1;
}
}  // namespace

HierJobCmd *ScheddJobCmd::allocScheddJobCmd() { return new ScheddJobCmd; }

void ScheddJobCmd::reportFailure() {
    LmDaemon *daemon = LmDaemon::theLmDaemon;
    if (!daemon) return;
    // Null means the command carried no value, which keeps that case apart from a value of 0.
    const int *signal = valuePresent ? &value : nullptr;
    if (redelivery > 0) {
        // A kill sent again that still did not get through: once more,
        // whatever became of the step here.
        string name;
        int code = 0;
        // Only machines that could not be connected to are tried again, each with the count raised
        // by one: a report with redelivery 1 schedules number 2. The step's record is not needed,
        // so this works after the step is gone.
        for (int i = 0; getErrorMachine(i, name, code); ++i)
            if (code & HIC_CANNOT_CONNECT)
                KillRedelivery::schedule(stepId, dispatchTime, signal, name, redelivery + 1);
        return;
    }
    // A record found here carries a reference that each way out below must release.
    ScheddStep *record = daemon->registry().findStep(stepId, kLookupLabel);
    if (!record) {
        dprintfx(D::ALWAYS, "H_FAILURE: The schedd Step is not found for the step (%s).\n",
                 stepId.c_str());
        return;
    }
    LmStep *step = record->step();
    // Guards the actions below: a machine that is known to the daemon but has no status in this
    // step is logged and otherwise left alone.
    auto listed = [&](ZqMachine *m) { return step && m && step->machineStatus(m) != nullptr; };
    string sender;
    if (!step || !failureReportFromStepMachine(step, sender)) {
        // A report from a node counts only when the node is one of the
        // step's machines.
        dprintfx(D::ALWAYS, "H_FAILURE: A failure report for step %s from %s is ignored.\n",
                 stepId.c_str(), sender.c_str());
        record->rel_stepRef(kLookupLabel);
        return;
    }
    const string sent = timeText(dispatchTime);
    string name;
    int code = 0;
    for (int i = 0; getErrorMachine(i, name, code); ++i) {
        ZqMachine *m = Machine::get_machine(name);
        if (!m) {
            dprintfx(D::ALWAYS, "H_FAILURE:The Machine object for machine(%s) is NOT found.\n",
                     name.c_str());
            // This skips the machine before the lock is taken, so there is nothing to unlock.
            continue;
        }
        string error;
        HierarchicalData::hicErrorString(code, error);
        dprintfx(D::ALWAYS,
                 "H_FAILURE:The Hierarchical communication failed on node %s for step %s with error %s.Error code(%d)\n",
                 name.c_str(), stepId.c_str(), error.c_str(), code);
        const char *id = stepId.c_str(), *host = name.c_str();
        // The lock is taken for each machine separately and is free between two of them. The
        // dispatch time and the statuses are read and changed under it, so they belong together.
        record->Lock(kLockLabel);
        // A command without a dispatch time (0) matches any dispatch. One sent for dispatch 1000
        // does not match a step since dispatched at 2000, and its failure says nothing about the
        // present run.
        const bool sameDispatch = dispatchTime == 0 || dispatchTime == step->dispatchTime();
        const string stepTime = timeText(step->dispatchTime());
        // A vacate or complete that did not arrive: the machine's status is
        // what the order was to lead to.
        auto settle = [&](int statusCode) {
            if (!listed(m)) return;  // only the step's machines
            // An error with neither bit set does not show that the order failed to arrive, so the
            // status stays.
            if (!(code & kUnreachable)) return;
            Status *status = step->machineStatus(m);
            if (!status) {
                dprintfx(D::ALWAYS,
                         "H_FAILURE: Status requested for machine %s not allocated to step %s.\n",
                         host, id);
            } else if (!OrderedStatus::isFinal(*status)) {
                // A machine still at 8 or 10 is not final and is settled here; one that has ended
                // otherwise keeps its state. The new state is set before jobStatusCommand, which
                // is handed the record that contains it.
                status->state(statusCode);
                daemon->jobStatusCommand(m, record);
            }
        };
        switch (command) {
            case 17:
                dprintfx(D::HIERARCHICAL, "H_FAILURE: RmStartdFiles for for step %s at machine (%s).\n",
                         id, host);
                break;
            case 53:
                // Forced removal follows from either bit, but the kill is sent again only when the
                // connection failed.
                if (listed(m) && (code & kUnreachable)) daemon->forceRemoveByMachine(record, m);
                // The machine counts as removed, but its task runs on until
                // the kill reaches it.
                if (listed(m) && (code & HIC_CANNOT_CONNECT))
                    KillRedelivery::schedule(stepId, dispatchTime, signal, name, 1);
                dprintfx(D::HIERARCHICAL, "H_FAILURE: Remove failed for step %s at machine (%s).\n",
                         id, host);
                break;
            case 55:
                if (!sameDispatch) {
                    dprintfx(D::HIERARCHICAL,
                             "H_FAILURE: Verify (dispatched at %s) does not match the step dispatch time(%s) for step (%s).\n",
                             sent.c_str(), stepTime.c_str(), id);
                    // Leaves only the switch, so the lock is still released below.
                    break;
                }
                // Missing data alone counts as a failed verification; a connection failure without
                // that bit is just logged.
                if (listed(m) && (code & HIC_NO_DATA))
                    daemon->noVerification(record, machineIndex(record, m));
                dprintfx(D::HIERARCHICAL,
                         "H_FAILURE: Verify (dispatched at %s) failed for step %s at machine (%s).\n",
                         sent.c_str(), id, host);
                break;
            case 56:
                if (!sameDispatch) {
                    dprintfx(D::HIERARCHICAL,
                             "H_FAILURE: Vacate (dispatched at %s) does not match the step dispatch time(%s) for step (%s).\n",
                             sent.c_str(), stepTime.c_str(), id);
                    break;
                }
                // Reached only for the current dispatch, so a late failure of an older vacate
                // cannot mark the machines of a new run as vacated.
                settle(Status::STATUS_VACATED);
                dprintfx(D::HIERARCHICAL,
                         "H_FAILURE: Vacate (dispatched at %s) failed for step %s at machine (%s).\n",
                         sent.c_str(), id, host);
                break;
            case 89:
                settle(Status::STATUS_COMPLETED);
                dprintfx(D::HIERARCHICAL, "H_FAILURE: Complete failed for step %s at machine (%s).\n",
                         id, host);
                break;
            case 95:
                dprintfx(D::HIERARCHICAL, "H_FAILURE: JobPreemptCmd for for step %s at machine (%s).\n",
                         id, host);
                break;
            case 96:
                dprintfx(D::HIERARCHICAL, "H_FAILURE: JobResumeCmd for for step %s at machine (%s).\n",
                         id, host);
                break;
            case 161:
                dprintfx(D::HIERARCHICAL,
                         "H_FAILURE: HierarchicalRemoveStepCmd for for step %s at machine (%s).\n",
                         id, host);
                break;
            case 219:
                dprintfx(D::HIERARCHICAL, "H_FAILURE: SignalJobCmd for for step %s at machine (%s).\n",
                         id, host);
                break;
            default:
                dprintfx(D::HIERARCHICAL,
                         "H_FAILURE: received unknown command code for step %s from machine (%s).\n",
                         id, host);
        }
        // Every case has to come through here: a return inside the switch would leave the step
        // locked.
        record->UnLock(kLockLabel);
    }
    // Gives back the reference from findStep; the record and its step must not be used after this.
    record->rel_stepRef("ScheddJobCmd::reportFailure");
}
