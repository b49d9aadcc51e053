// Step dispatch: the central manager's start order (JobStart, 3, and
// ScaleAcrossDispatch, 110), the checks a step passes before it starts, its
// way to pending on all its machines and in the job queue, and the one
// start order that goes down the tree of its execution daemons. A step
// refused here goes back to idle through scheddRejectStep, which counts the
// rejects and cancels or holds the step at the configured limit.
#include <vector>

#include "runtime/base/Log.h"
#include "runtime/config/KeywordList.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/model/Job.h"
#include "runtime/model/RmEvents.h"
#include "runtime/model/Task.h"
#include "runtime/net/HierarchicalCommunique.h"
#include "runtime/net/Socket.h"
#include "runtime/store/JobQueue.h"
#include "runtime/stream/ZqStream.h"
#include "runtime/sync/Thread.h"
#include "schedd/JobQueueTrace.h"
#include "schedd/LmDaemon.h"
#include "schedd/ScheddJobStartOrder.h"
#include "schedd/ScheddMachine.h"
#include "schedd/TimeText.h"

namespace {
constexpr const char *kJobStartLabel = "LmDaemon::jobStartCommand";
constexpr int kScaleAcrossDispatch = 110;
// The lowest release of an execution daemon that runs MPICH steps.
constexpr int kMpichProtocol = 140;
// Set on the step when the cluster has a user-environment prolog or epilog.
constexpr int kUserEnvironmentFlag = 0x1;

ZqCluster *localCluster() { return ZqConfig::current() ? ZqConfig::this_cluster : nullptr; }

bool isExternalParallel(LmStep *step) {
    return step->jobType() == Step::PARALLEL && step->job() &&
           !ScheddRegistry::isBuiltInSchedulerJob(step->job());
}

bool isInteractive(LmStep *step) { return step->job() && step->job()->isInteractive(); }

// The machine of the master task's first instance, when it is one of the
// step's machines.
bool masterMachineListed(LmStep *step) {
    Task *master = step->masterTask();
    TaskInstance *first = master ? master->instances.first() : nullptr;
    ZqMachine *machine = first ? first->machine() : nullptr;
    return machine && step->machineStatus(machine) != nullptr;
}

void displayMachines(LmStep *step) {
    Step::MachineStatusList::cursor_t at = nullptr;
    for (ZqMachine *m = step->getFirstMachine(at); m; m = step->getNextMachine(at))
        dprintfx(D::ALWAYS, "JOB_START: Step %s machine list: %s.\n", step->id().c_str(),
                 m->name().c_str());
    Task *master = step->masterTask();
    TaskInstance *first = master ? master->instances.first() : nullptr;
    dprintfx(D::ALWAYS, "JOB_START: Step %s master task assigned to %s.\n", step->id().c_str(),
             first && first->machine() ? first->machine()->name().c_str() : "no machine");
}

// The lowest protocol version the step's machines announced; machines that
// never announced one are left out. 0 when none did.
int lowestMachineVersion(LmStep *step) {
    int lowest = 0;
    Step::MachineStatusList::cursor_t at = nullptr;
    for (ZqMachine *m = step->getFirstMachine(at); m; m = step->getNextMachine(at)) {
        int v = m->getLastKnownVersion();
        if (v > 0 && (lowest == 0 || v < lowest)) lowest = v;
    }
    return lowest;
}

// The next free key of the daemon's job-key range; -1 when it is used up.
int createJobKey(JobKeys &keys) {
    // The base takes the keys' lock itself, so it is read before the lock
    // is held for the key.
    const int base = keys.jobKeyBase();
    keys.lock().p();
    int key = -1;
    for (int i = 0; i < JobKeys::kKeyCount && key < 0; ++i)
        if (!keys.keys().test(i) && keys.keys().set(i)) key = base + i;
    keys.lock().v();
    return key;
}
}  // namespace

void LmDaemon::jobStartCommand(ZqStream &s, int code) {
    s.decode();
    string id;
    if (!s.route(id)) {
        dprintfx(D::ALWAYS, "JOB_START: Cannot receive step id from CM.\n");
        return;
    }
    Vector<string> clusters;
    if (code == kScaleAcrossDispatch && !s.route(clusters)) {
        dprintfx(D::ALWAYS, "JOB_START: Cannot receive cluster list for step %s from CM.\n",
                 id.c_str());
        return;
    }
    dprintfx(D::COMMAND | D::ALWAYS, "@@@ JOB_START: Step id %s received from CM.\n", id.c_str());
    int reply = -1;
    ScheddStep *record = registry_.findStep(id, "jobStartCommand->findStep");
    LmStep *step = record ? record->step() : nullptr;
    if (step) record->Lock(kJobStartLabel);
    if (!step) {
        dprintfx(D::ALWAYS, "JOB_START:  Step %s cannot be found in Schedd.\n", id.c_str());
        reportStepGone(id);
    } else if (step->state() != Step::STATE_IDLE) {
        dprintfx(D::ALWAYS, "JOB_START:  CM sent start order for Step %s whose state is %s.\n",
                 id.c_str(), Step::stateName(step->state()));
        dprintfx(D::ALWAYS, "JOB_START:  ScheddReset is being sent to CM.\n");
        resetCM();
    } else if (step->flags() & Step::HOLD_MASK) {
        // Held until released: the order is refused and counts as no
        // reject; the step record, whose flags would replace the hold, is
        // not read.
        dprintfx(D::ALWAYS, "JOB_START: Step %s is on hold; the start order is refused.\n",
                 id.c_str());
    } else {
        Element *into = step;
        if (!Element::route_decode(s, into)) {
            // A step read in part is no dispatch: it is answered as refused
            // and keeps nothing of what it read.
            dprintfx(D::ALWAYS, "JOB_START: Cannot receive step %s from CM.\n", id.c_str());
            step->removeDispatchData();
        } else if (code == kScaleAcrossDispatch || step->isScaleAcross()) {
            dprintfx(D::ALWAYS,
                     "JOB_START: Scale-across dispatch of step %s is not available in this "
                     "daemon.\n",
                     id.c_str());
            step->removeDispatchData();
        } else {
            reply = initiateStepStart(record, step);
        }
    }
    s.encode();
    if (s.route(reply)) s.endofrecord(1);
    if (step) record->UnLock(kJobStartLabel);
    if (record) record->rel_stepRef("jobStartCommand->findStep");
}

int LmDaemon::initiateStepStart(ScheddStep *record, LmStep *step) {
    const string &id = step->id();
    auto refuse = [&](bool userMessage) {
        dprintfx(D::GENERAL, "JOB_START: Removing dispatch data for Step %s.\n", id.c_str());
        step->removeDispatchData();
        if (userMessage)
            step->messages(string("The MPICH job step is not run because not all nodes allocated "
                                  "to it run a release that can run MPICH jobs.\n"));
        scheddRejectStep(record);
        return -1;
    };
    if (isExternalParallel(step)) {
        if (!jobKeys_.valid()) return -4;
        step->setJobKey(createJobKey(jobKeys_));
        if (step->accountingKey() == 0) step->setAccountingKey(step->jobKey());
    }
    if (!isInteractive(step) && !masterMachineListed(step)) {
        displayMachines(step);
        return refuse(false);
    }
    dprintfx(D::ALWAYS, "JOB_START: Step %s on (%d) servers:\n", id.c_str(), step->machineCount());
    dprintfx(D::ALWAYS, "JOB_START: Step %s was dispatched at %s.\n", id.c_str(),
             timeText(step->dispatchTime()).c_str());
    if (drainState() != 0) {
        dprintfx(D::ALWAYS, "JOB_START: Step %s rejected. Schedd flushed or drained.\n",
                 id.c_str());
        return refuse(false);
    }
    if ((step->stepVars().flags & StepVars::MPICH) && lowestMachineVersion(step) > 0 &&
        lowestMachineVersion(step) < kMpichProtocol) {
        dprintfx(D::ALWAYS,
                 "JOB_START: Step %s rejected: not all assigned nodes run a release that can run "
                 "MPICH jobs.\n",
                 id.c_str());
        return refuse(true);
    }
    record->createMachineList();
    ZqCluster *cluster = localCluster();
    if (cluster && (!cluster->stringValue(Kw::JOB_USER_PROLOG).empty() ||
                    !cluster->stringValue(Kw::JOB_USER_EPILOG).empty()))
        step->setFlags(step->flags() | kUserEnvironmentFlag);
    if ((step->stepVars().flags & StepVars::CHECKPOINTABLE) && step->jobType() == Step::PARALLEL) {
        // Such a step starts only with its virtual addresses, which this
        // daemon cannot give yet: the failure of their first part.
        static const char *const fn = "int LmDaemon::initiateStepStart(ScheddStep*, LmStep*)";
        std::vector<string> texts;
        if (step->stepVars().flags & StepVars::RESTART_FROM_CKPT) {
            texts.push_back(string::format(
                "%s: %s: Errors encountered while adding Drifton virtual IP addresses to job step on restart from a checkpoint.\n",
                fn, id.c_str()));
        } else {
            texts.push_back(string::format(
                "%s: %s: Errors encountered while adding Drifton virtual IP addresses to job step.\n",
                fn, id.c_str()));
            texts.push_back(string::format(
                "%s: %s: Errors encountered while saving Drifton Job Id for job step.\n", fn,
                id.c_str()));
        }
        for (const string &text : texts) {
            dprintfx(D::ALWAYS, "%s", text.c_str());
            step->messages(text);
        }
        step->virtualAddressesReleased = true;
        step->removeDispatchData();
        scheddRejectStep(record);
        return -1;
    }
    int result = markStepPending(record);
    if (result >= 0 && !sendStartOrders(record, step)) {
        // The order could not go: the step must not stay pending on
        // machines that never heard of it.
        scheddRejectStep(record);
        return -1;
    }
    if (result == 1) {
        static const char *const label = "int LmDaemon::initiateStepStart(ScheddStep*, LmStep*)";
        auto *event = new UpdateStepRmEvent;
        event->step(step);
        schedulerRegistrations_.writeLock(label);
        schedulerRegistrations_.queueEvent(event);
        schedulerRegistrations_.unLock(label);
    }
    return result;
}

int LmDaemon::markStepPending(ScheddStep *record) {
    LmStep *step = record->step();
    const int state = step->state();
    if (state != Step::STATE_IDLE && state != 15 && state != 16) {
        dprintfx(D::ALWAYS, "JOB_START: Step %s not marked idle.\n", step->id().c_str());
        verifyJobStatus(record);
        return -1;
    }
    if (step->runCount() > 0 && !(step->stepVars().flags & StepVars::RESTARTABLE)) {
        completeNonRestartableJob(record, 0);
        return -1;
    }
    if (step->flags() & Step::NO_ALLOCATE) return 1;
    for (int i = 0; i < record->machineCount(); ++i) {
        auto *machine = dynamic_cast<ScheddMachine *>(record->machine(i));
        Status *status = machine ? step->machineStatus(machine) : nullptr;
        if (!status) continue;
        record->enqueueStep(machine, status, Status::STATUS_PENDING);
        if (!status->dispatchUsage()) status->dispatchUsage(new DispatchUsage);
    }
    registry_.requeueStep(record, Step::STATE_PENDING);
    return storePending(record, step);
}

int LmDaemon::storePending(ScheddStep *record, LmStep *step) {
    static const char *const label = "int LmDaemon::markStepPending(ScheddStep*)";
    if (!jobQueue_) return 1;
    // The queue serialises its own work and its sync gives the global
    // thread control up anyway: the step's record is encoded and sealed
    // alongside the other starts rather than one after another.
    Thread::loseControl();
    JobQueueTrace trace(jobQueue_, step->id());
    const int64_t dispatched = step->dispatchTime();
    JobQueue::Pending pending;
    int stored = jobQueue_->update(*step, &pending);
    if (stored >= 0) {
        // The step lock is not held across the sync, so that one sync
        // covers every start meanwhile and nobody waits for this step.
        record->UnLock(kJobStartLabel);
        stored = jobQueue_->waitDurable(pending);
        record->Lock(kJobStartLabel);
    }
    if (stored < 0) {
        // A start the queue does not hold could run twice after a restart.
        dprintfx(D::ALWAYS, "JOB_START: Cannot store step %s in the job queue.\n",
                 step->id().c_str());
        scheddRejectStep(record);
        return -1;
    }
    trace.written(label);
    if (record->step() != step || step->state() != Step::STATE_PENDING ||
        step->dispatchTime() != dispatched) {
        dprintfx(D::ALWAYS, "JOB_START: Step %s changed while it was stored; no start order is sent.\n",
                 step->id().c_str());
        return -1;
    }
    return 1;
}

int LmDaemon::sendStartOrders(ScheddStep *record, LmStep *step) {
    if (step->flags() & Step::NO_ALLOCATE) {
        dprintfx(D::JOBFLOW, "JOB_START: Step %s starting remove for NO_ALLOCATE job.\n",
                 step->id().c_str());
        if (isInteractive(step)) tellISS(record);
        return 1;
    }
    Vector<string> destinations;
    for (int i = 0; i < record->machineCount(); ++i)
        if (ZqMachine *m = record->machine(i)) destinations.insert(m->name());
    return hierarchicalJobStart(record, step, destinations, 1, nullptr);
}

int LmDaemon::hierarchicalJobStart(ScheddStep *, LmStep *step, Vector<string> &destinations,
                                   int flag, ZqMCluster *cluster) {
    static const char *const fn =
        "void LmDaemon::hierarchicalJobStart(ScheddStep*, LmStep*, Vector<string>&, int, "
        "ZqMCluster*)";
    const char *id = step->id().c_str();
    auto *communique = new HierarchicalCommunique(ZQ_ROUTE_SCHEDD, ZQ_ROUTE_STARTD, 1);
    dprintfx(D::HIERARCHICAL, "H_JOB_START: %s: Instantiated Hierachical Communique for step %s.\n",
             fn, id);
    step->communiqueId = communique->id();
    communique->destination(destinations);
    if (Printer::defPrinter()->wants(D::LOCKS))
        for (int i = 0; i < destinations.size(); ++i)
            dprintfx(D::LOCKS, "H_JOB_START: %s: Added destination machine %s for step %s.\n", fn,
                     destinations[i].c_str(), id);
    dprintfx(D::HIERARCHICAL, "H_JOB_START: %s: Instantiating Job Start Order for step %s.\n", fn,
             id);
    auto *order = static_cast<ScheddJobStartOrder *>(JobStartOrder::createJobStartOrder(flag));
    order->get_ref(fn);
    order->setStep(step);
    order->setJob(step->job());
    order->stepId = step->id();
    if (cluster) order->clusterName = cluster->name();
    dprintfx(D::HIERARCHICAL,
             "H_JOB_START: %s: Set JobStartOrder as data for HierarchicalCommunique for step %s.\n",
             fn, id);
    communique->data(order);
    communique->originator(Socket::localHostName());
    dprintfx(D::HIERARCHICAL, "H_JOB_START: %s: HC originator is %s for step %s.\n", fn,
             communique->originator().c_str(), id);
    int rc = Thread::start(HierarchicalCommunique::rootSend, communique,
                           "HierarchicalCommunique::rootSend");
    if (rc < 0) {
        if (rc != Thread::kRefused)
            dprintfx(D::ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                     fn, Thread::active_thread_count(), Thread::errorText(rc).c_str());
        delete communique;
    }
    order->rel_ref(fn);
    return rc >= 0;
}

void LmDaemon::scheddRejectStep(ScheddStep *record) {
    LmStep *step = record->step();
    if (isInteractive(step)) {
        registry_.requeueStep(record, Step::STATE_NOT_RUN);
        tellAPI(record);
        tellCM(record, Step::STATE_REMOVED);
        return;
    }
    ++record->rejectCount;
    const int limit = static_cast<int>(clusterInt(Kw::MAX_JOB_REJECT, -1));
    if (limit >= 0 && record->rejectCount >= limit) {
        const string action = clusterText(Kw::ACTION_ON_MAX_REJECT);
        if (action == "CANCEL") {
            dprintfx(D::ALWAYS, "REJECT_STEP: Step %s canceled because it has been rejected %d times.\n",
                     step->id().c_str(), record->rejectCount);
            completeNonRestartableJob(record, 3);
            return;
        }
        holdStep(record, action == "SYSHOLD" ? 1 : 0);
        dprintfx(D::ALWAYS,
                 "REJECT_STEP: Step %s put on hold because it has been rejected %d times.\n",
                 step->id().c_str(), record->rejectCount);
        notifyUser(record, MAIL_MAX_REJECTS, Step::STATE_REJECTED);
        record->rejectCount = 0;
    }
    registry_.requeueStep(record, Step::STATE_IDLE);
    tellCM(record, Step::STATE_REJECTED);
    if (jobQueue_) {
        JobQueueTrace trace(jobQueue_, step->id());
        if (jobQueue_->update(*step) >= 0)
            trace.written("void LmDaemon::scheddRejectStep(ScheddStep*)");
    }
    notifyUser(record, MAIL_NOT_RUNNABLE, Step::STATE_NOT_RUN);
}
