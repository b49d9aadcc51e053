// Step reports to the central managers of the other clusters a
// scale-across step spans: the other clusters' codes of each state, one
// report per step cluster, sent only to a cluster that is up and in
// contact. This daemon has no connection to another cluster's central
// manager, so such a report is logged and dropped.
#include "runtime/base/Log.h"
#include "runtime/config/ZqMCluster.h"
#include "runtime/model/Job.h"
#include "schedd/LmDaemon.h"
#include "schedd/commands/StepReportOutbound.h"

namespace {
// kCompletedCode goes out in two kinds of transaction: a plain job status, or a completion report
// that also carries the completion code.
constexpr int kPendingCode = 179, kStartedCode = 175, kCompletedCode = 178, kRejectedCode = 174,
              kRemovedCode = 176, kVacatedCode = 177;
// The other cluster's central manager is in contact with this cluster.
constexpr int kCmContact = 0x8;

// Gate for the reports below. A record without a step fails it too, so once it returns true,
// callers may use record->step() without a null check.
bool fromBuiltInScheduler(ScheddStep *record, const char *method) {
    LmStep *step = record->step();
    if (step && ScheddRegistry::isBuiltInSchedulerJob(step->job())) return true;
    dprintfx(D::GENERAL, "%s: The step %s is not from Tarv scheduler.\n", method,
             record->stepId().c_str());
    return false;
}

// The step is used unchecked, so fromBuiltInScheduler must have passed first. The cursor starts
// null and keeps the position between calls; a null cluster ends the loop, so the callback gets
// only non-null clusters.
template <class Report>
void forEachStepCluster(ScheddStep *record, Report &&report) {
    LmStep *step = record->step();
    LmStep::ClusterCursor cursor = nullptr;
    for (ZqMCluster *c = step->firstStepCluster(cursor); c; c = step->nextStepCluster(cursor))
        report(c);
}
}  // namespace

// Takes over a newly made transaction: callers keep no pointer to it. The reference is held until
// after the log line because t->number() is read there. Both flags must be set for the line to
// appear; with UP set but 0x8 clear, the report is dropped silently.
void LmDaemon::queueClusterCM(ZqMCluster *cluster, OutboundTransAction *t) {
    t->get_ref(nullptr);
    if (cluster->flagIsSet(ZqMCluster::UP) && cluster->flagIsSet(kCmContact))
        dprintfx(D::MULTICLUSTER,
                 "%s: Report %d is not sent to cluster %s: no connection to its central manager.\n",
                 "void LmDaemon::queueClusterCM(ZqMCluster*, OutboundTransAction*)", t->number(),
                 cluster->name().c_str());
    t->rel_ref(nullptr);
}

void LmDaemon::tellCM(ScheddStep *record, int state, ZqMCluster *cluster) {
    static const char *const method = "void LmDaemon::tellCM(ScheddStep*, Step::state_code, ZqMCluster*)";
    // A null cluster means this cluster's own central manager, and it is handled before the
    // scheduler check, which applies only to reports for other clusters.
    if (!cluster) {
        tellCM(record, state);
        return;
    }
    if (!fromBuiltInScheduler(record, method)) return;
    LmStep *step = record->step();
    // A rejection needs the transaction that carries a machine name, so it takes the string
    // overload, with an empty name since none is known here.
    if (state == Step::STATE_REJECTED) {
        tellCM(record, state, string(), cluster);
        return;
    }
    // For example, STATE_RUNNING gives 175, sent with the step's id and dispatch time.
    // STATE_COMPLETED gives 178 here without a completion code; the int overload is the one that
    // carries it.
    int code = 0;
    switch (state) {
        case Step::STATE_PENDING: code = kPendingCode; break;
        case Step::STATE_RUNNING: code = kStartedCode; break;
        case Step::STATE_COMPLETED: code = kCompletedCode; break;
        case Step::STATE_REMOVED: code = kRemovedCode; break;
        case Step::STATE_VACATED: code = kVacatedCode; break;
        default:
            // Preempted and the like have no code for another cluster.
            dprintfx(D::ALWAYS,
                     "tellCM: Step %s: state %s is not reported to the central manager of cluster %s.\n",
                     record->stepId().c_str(), Step::stateName(state), cluster->name().c_str());
            return;
    }
    queueClusterCM(cluster, new JobStatusOutboundTransaction(code, step->id(), step->dispatchTime(),
                                                             step->vacateAndHold ? 1 : 0));
}

void LmDaemon::tellCM(ScheddStep *record, int state, int completionCode, ZqMCluster *cluster) {
    if (!cluster) {
        tellCM(record, state, completionCode);
        return;
    }
    static const char *const method = "void LmDaemon::tellCM(ScheddStep*, Step::state_code, int, ZqMCluster*)";
    if (!fromBuiltInScheduler(record, method)) return;
    // Only a completion has a completion code, so STATE_REMOVED with code 1, say, is logged and
    // nothing is queued.
    if (state != Step::STATE_COMPLETED) {
        dprintfx(D::ALWAYS,
                 "tellCM: ERROR JobCompleteCmd not sent. State parameter for step %s was not STATE_COMPLETED.\n",
                 record->stepId().c_str());
        return;
    }
    LmStep *step = record->step();
    queueClusterCM(cluster, new CMCompletionOutboundTransaction(kCompletedCode, step->id(),
                                                                step->dispatchTime(), completionCode));
}

void LmDaemon::tellCM(ScheddStep *record, int state, const string &machine, ZqMCluster *cluster) {
    if (!cluster) {
        tellCM(record, state, machine);
        return;
    }
    static const char *const method = "void LmDaemon::tellCM(ScheddStep*, Step::state_code, string&, ZqMCluster*)";
    if (!fromBuiltInScheduler(record, method)) return;
    // The machine name belongs to a rejection alone; other states are logged and dropped before a
    // transaction is made.
    if (state != Step::STATE_REJECTED) {
        dprintfx(D::ALWAYS,
                 "tellCM: ERROR JobRejectedCmd not sent. State parameter for step %s was not STATE_REJECTED.\n",
                 record->stepId().c_str());
        return;
    }
    LmStep *step = record->step();
    queueClusterCM(cluster, new CMRejectOutboundTransaction(kRejectedCode, step->id(),
                                                            step->dispatchTime(), machine));
}

void LmDaemon::tellClusterCMs(ScheddStep *record, int state) {
    // Checking here, although tellCM checks again, protects the walk from a null step and logs a
    // refused step once instead of once per cluster.
    if (!fromBuiltInScheduler(record, "void LmDaemon::tellClusterCMs(ScheddStep*, Step::state_code)"))
        return;
    forEachStepCluster(record, [&](ZqMCluster *c) { tellCM(record, state, c); });
}

// The state is not checked here but in tellCM, so a wrong state on a step with two clusters logs
// the error twice.
void LmDaemon::tellClusterCMs(ScheddStep *record, int state, int completionCode) {
    if (!fromBuiltInScheduler(record, "void LmDaemon::tellClusterCMs(ScheddStep*, Step::state_code, int)"))
        return;
    forEachStepCluster(record, [&](ZqMCluster *c) { tellCM(record, state, completionCode, c); });
}

void LmDaemon::tellClusterCMs(ScheddStep *record, int state, const string &machine) {
    if (!fromBuiltInScheduler(record, "void LmDaemon::tellClusterCMs(ScheddStep*, Step::state_code, string&)"))
        return;
    // Capturing by reference works because the callback runs before this method returns. A step
    // with no clusters reports nothing.
    forEachStepCluster(record, [&](ZqMCluster *c) { tellCM(record, state, machine, c); });
}
