// The step work that the central manager's and the API clients' job
// control share: who cancelled a step, the terminate types, preempt and
// resume with their orders to the step's machines, and the store of a
// changed step whose result the caller acts on. The callers hold the step
// lock.
#include <ctime>

#include "runtime/base/Catalog.h"
#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "runtime/model/Machine.h"
#include "runtime/net/HierarchicalCommunique.h"
#include "schedd/JobQueueTrace.h"
#include "schedd/LmDaemon.h"
#include "schedd/StatusStoreScope.h"
#include "schedd/TimeText.h"
#include "schedd/commands/StartdOrders.h"

namespace {
// sendPreemptOrders picks the log tag, the adapter argument and the kind of flat order by
// comparing with kPreempt alone, so a code other than these two would be treated there as a
// resume.
constexpr int kPreempt = 95;
constexpr int kResume = 96;
// Machines below this protocol version take flat preempt and resume
// orders, one per machine.
constexpr int kTreeOrdersVersion = 140;

bool isInteractive(LmStep *step) { return step->job() && step->job()->isInteractive(); }

// The lowest protocol version the step's machines announced; those that
// announced none count as this system's own.
int lowestMachineVersion(LmStep *step) {
    // Starting at this system's own version makes it the ceiling: a step without machines, or
    // whose machines all report 0, yields kProtocolVersion, and a newer machine does not raise the
    // result.
    int lowest = Machine::kProtocolVersion;
    Step::MachineStatusList::cursor_t at = nullptr;
    for (ZqMachine *m = step->getFirstMachine(at); m; m = step->getNextMachine(at)) {
        const int v = m->getLastKnownVersion();
        if (v > 0 && v < lowest) lowest = v;
    }
    return lowest;
}
}  // namespace

const char *LmDaemon::terminateTypeName(int type) {
    switch (type) {
        case TERMINATE_REMOVE: return "REMOVE";
        case TERMINATE_VACATE: return "VACATE";
        case TERMINATE_USER_HOLD_VACATE: return "VACATE_AND_USER_HOLD";
        case TERMINATE_SYSTEM_HOLD_VACATE: return "VACATE_AND_SYSTEM_HOLD";
        case TERMINATE_SIGNAL: return "SIGNAL";
        default: return "UNKNOWN";
    }
}

// An interactive step gets a whole sentence with the time. A batch step gets only the bare user
// name, because mailJobCompletion later sets the step's messages into its own "canceled by" line.
// Without a name a batch step's messages stay as they are and noUserLine is logged; it must be a
// format that takes one string, the step id.
void LmDaemon::recordCanceller(ScheddStep *record, const string &user, const char *noUserLine) {
    LmStep *step = record->step();
    if (isInteractive(step)) {
        const time_t now = time(nullptr);
        char when[64] = "";
        ctime_r(&now, when);
        step->messages(string::format(
            Catalog::format(20, 47, "The job step was cancelled by %s at: %s\n"), user.c_str(),
            when));
    } else if (!user.empty()) {
        step->messages(user);
    } else {
        dprintfx(D::ALWAYS, noUserLine, step->id().c_str());
    }
}

void LmDaemon::storeUnlessEnded(ScheddStep *record, const char *label) {
    // The state is read here, after the terminate work, since that work may already have ended the
    // step; a step found ended is not written again from here.
    const int s = record->step()->state();
    if (s == Step::STATE_COMPLETED || s == Step::STATE_REMOVED || s == Step::STATE_NOT_RUN) return;
    storeStep(record, label);
}

// Only remove and plain vacate pass the signal on; the two hold types vacate with a null one. A
// type without a case of its own, TERMINATE_SIGNAL among them, returns before the store and leaves
// the step as it was.
void LmDaemon::terminateStep(ScheddStep *record, int type, int *signal) {
    LmStep *step = record->step();
    switch (type) {
        case TERMINATE_REMOVE: doJobRemoveCommand(record, signal); break;
        case TERMINATE_VACATE: vacateStep(record, signal); break;
        case TERMINATE_USER_HOLD_VACATE:
            // The hold goes on first, so that vacateStep and the store after it both see a held
            // step.
            step->setUserHold();
            vacateStep(record, nullptr);
            break;
        case TERMINATE_SYSTEM_HOLD_VACATE:
            step->setFlags(step->flags() | Step::SYSTEM_HOLD);
            step->setLastSystemHoldTime(time(nullptr));
            vacateStep(record, nullptr);
            break;
        default: return;
    }
    storeUnlessEnded(record, "void LmDaemon::terminateStep(ScheddStep*, int, int*)");
}

bool LmDaemon::controllableState(int state) {
    // The test works by exclusion: a state not listed, such as RUNNING or PREEMPT_PENDING, can be
    // controlled, and so can a newly added one until it is named here.
    return !(state == Step::STATE_IDLE || state == Step::STATE_COMPLETE_PENDING ||
             state == Step::STATE_REMOVE_PENDING || state == Step::STATE_VACATE_PENDING ||
             state == Step::STATE_COMPLETED || state == Step::STATE_REMOVED);
}

void LmDaemon::sendPreemptOrders(ScheddStep *record, int code, int adapterPreemptable) {
    LmStep *step = record->step();
    const char *tag = code == kPreempt ? "H_JOB_PREEMPT" : "H_JOB_RESUME";
    static const char *const fn = "void LmDaemon::sendPreemptOrders(ScheddStep*, int, int)";
    string id = step->id();
    // One old machine decides for all: with versions 150, 139 and 150 the 139 is below the limit,
    // and each machine gets its own flat order.
    if (lowestMachineVersion(step) >= kTreeOrdersVersion) {
        auto *communique = new HierarchicalCommunique(ZQ_ROUTE_SCHEDD, ZQ_ROUTE_STARTD, 0);
        dprintfx(D::HIERARCHICAL, "%s: %s: Instantiated Hierachical Communique for step %s.\n", tag,
                 fn, id.c_str());
        Step::MachineStatusList::cursor_t at = nullptr;
        for (ZqMachine *m = step->getFirstMachine(at); m; m = step->getNextMachine(at)) {
            communique->destination(m->name());
            dprintfx(D::HIERARCHICAL, "%s: %s: Added destination machine %s for step %s.\n", tag,
                     fn, m->name().c_str(), id.c_str());
        }
        // The caller's adapterPreemptable counts for a preempt only; a resume sends 1 in its
        // place. The communique is not touched again after this call.
        sendHierJobCmd(communique, id, code, nullptr, 0,
                       code == kPreempt ? adapterPreemptable : 1, nullptr);
        return;
    }
    for (int i = 0; i < record->machineCount(); ++i) {
        if (code == kPreempt)
            queueOrder(record, i, new StartdPreemptOutboundTransaction(record, i));
        else
            queueOrder(record, i, new StartdResumeOutboundTransaction(record, i));
    }
}

void LmDaemon::preemptStep(ScheddStep *record, const string &preempting, int adapterPreemptable) {
    LmStep *step = record->step();
    // The step changes state before the client is told and the orders are built, so both go out
    // for a step that is already PREEMPT_PENDING.
    registry_.requeueStep(record, Step::STATE_PREEMPT_PENDING);
    if (isInteractive(step)) tellAPI(record);
    sendPreemptOrders(record, kPreempt, adapterPreemptable);
    // Both fields are set before storeStep so that the stored step carries them. resumeOrderedStep
    // later empties the id but leaves the time.
    step->preemptingStepId = preempting;
    step->setPreemptTime(time(nullptr));
    storeStep(record, "void LmDaemon::jobPreemptCommand(ZqStream&)");
}

void LmDaemon::resumeOrderedStep(ScheddStep *record) {
    LmStep *step = record->step();
    registry_.requeueStep(record, Step::STATE_RESUME_PENDING);
    sendPreemptOrders(record, kResume, 1);
    // Emptied before the store, so that a step stored as RESUME_PENDING no longer names the step
    // that preempted it.
    step->preemptingStepId = string();
    storeStep(record, "void LmDaemon::jobResumeCommand(ZqStream&)");
}
