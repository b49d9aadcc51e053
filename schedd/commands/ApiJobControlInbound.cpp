/*
 * Carries out the orders that API clients give for jobs and steps: idle, delete, terminate or
 * signal, resume, preempt, check and complete. Step orders read their fields, expand the id into
 * step ids with ApiJobTargets::of, and run a lambda through onStep for each one; the lambda checks
 * permission first, then acts through the daemon and returns kGoOn or a reply code. Delete, check
 * and complete work on the job as a whole. The reply numbers belong to each command: a refused
 * user is -2 for idle, 2 for delete and -3 for terminate, resume and preempt.
 */
#include "schedd/commands/ApiJobControlInbound.h"

#include "runtime/base/Log.h"
#include "runtime/config/KeywordList.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/model/Job.h"
#include "runtime/net/PeerIdentity.h"
#include "runtime/stream/ZqStream.h"
#include "schedd/LmDaemon.h"
#include "schedd/ScheddJob.h"
#include "schedd/StatusStoreScope.h"
#include "schedd/TimeText.h"
#include "schedd/commands/ApiJobTargets.h"
#include "schedd/commands/LockedStep.h"

namespace {
using ApiJobTargets::Kind;

constexpr int kSignalJob = 219;
constexpr const char *kBuiltInScheduler = "_Tarvek_scheduler_ID_";
// Step variables of a data-staging step.
constexpr int kDataStageFlags = 0x0800 | 0x1000;
// A step's work went on; the next target is taken.
constexpr int kGoOn = 0;
// The target list had no step of that id.
constexpr int kNoStep = 1000;

// The proved user's name for the refusal lines.
string requester() {
    // Names the user the connection proved, not the user name sent in the request.
    const PeerIdentity &peer = currentPeerIdentity();
    return peer.isUser() ? peer.userName : string("(no user)");
}

// Runs work on the step of id with its write lock held; the step's stores
// are durable once this returns, and the lock was let go before the wait.
// work answers kGoOn or the reply that stops the command; kNoStep when
// the id names no step.
template <class Work>
int onStep(LmDaemon &d, const string &id, const char *label, Work work) {
    // Declared before the lock on purpose: locals are destroyed in reverse order, so the lock goes
    // first and the wait for the stores follows. Swapping the two lines would hold the step's lock
    // during the wait.
    StatusStoreScope stores(d.jobQueue());
    LockedStep locked(d, id, label);
    if (!locked.record()) return kNoStep;
    return work(locked.record());
}

bool ownerOrAdministrator(ScheddStep *record, const char *command) {
    // Permission hangs on the job, so a step without one is refused.
    Job *job = record->step()->job();
    return job && ApiJobTargets::mayControl(*job, command);
}

// Without a configuration or cluster a switch counts as off.
bool clusterSwitch(Kw keyword) {
    ZqCluster *c = ZqConfig::current() ? ZqConfig::this_cluster : nullptr;
    return c && c->boolValue(keyword);
}

// The reason a step may not be preempted, logged; null when it may.
bool preemptRefused(LmStep *step) {
    const string &id = step->id();
    // True means refused. The state is tested first, so a step that is not running is logged as
    // such whatever else would bar it.
    if (!LmDaemon::controllableState(step->state())) {
        dprintfx(D::JOBFLOW, "PREEMPT: Step %s not running.  Unable to preempt.\n", id.c_str());
        return true;
    }
    const char *refusal = nullptr;
    const Job *job = step->job();
    // The two cluster switches matter just for jobs of the built-in scheduler; for a job with
    // another scheduler id they are not looked at.
    const bool builtIn = job && job->schedulerId() == kBuiltInScheduler;
    // The first match wins and one reason is logged: a scale-across step that is also marked non
    // preemptable is reported as scale-across.
    if (step->isScaleAcross())
        refusal = "Preemption is not supported for scale-across step %s. \n";
    else if (step->stepVars().flags & kDataStageFlags)
        refusal = "Preemption is not supported for data stage step %s. \n";
    else if (step->preemptable == 0)
        refusal = "Step %s has been marked non preemptable, the step will not be preempted.\n";
    else if (builtIn && !clusterSwitch(Kw::PREEMPTION_SUPPORT))
        refusal = "Step %s: Preemption function is not available.\n";
    else if (builtIn && !clusterSwitch(Kw::PROCESS_TRACKING))
        refusal =
            "Step %s: Process tracking must be enabled in order to use the suspend method for "
            "preemption.\n";
    // The chosen text serves as the format, so each refusal text needs exactly one %s, for the
    // step id.
    if (refusal) dprintfx(D::ALWAYS, refusal, id.c_str());
    return refusal != nullptr;
}
}  // namespace

// Puts vacated, rejected or similar steps back to idle. Replies 1 when all went well, -2 for a
// refused user, -3 for a step in the wrong state and -4 for an id that is malformed or names
// nothing.
void JobIdleInboundTransaction::do_command() {
    static const char *const label = "void LmDaemon::jobIdleCommand(ZqStream&)";
    ZqStream &s = stream();
    LmDaemon *d = LmDaemon::theLmDaemon;
    dprintfx(D::JOBFLOW, "IDLE command received.\n");
    s.decode();
    string id, user;
    if (!d || !s.route(id)) {
        dprintfx(D::ALWAYS, "IDLE: Cannot receive stepid from API.\n");
        status_ = 0;
        return;
    }
    // The name has to be read to get through the request, but no decision uses it; the refusal
    // line names the proved user instead.
    if (!s.route(user)) {
        dprintfx(D::ALWAYS, "IDLE: Cannot receive user name from API.\n");
        status_ = 0;
        return;
    }
    dprintfx(D::COMMAND, "@@@ JobIdle stepid %s\n", id.c_str());
    dprintfx(D::ALWAYS, "Got IDLE command for step %s.\n", id.c_str());
    ApiJobTargets::Targets targets = ApiJobTargets::of(*d, id);
    int result = 1;
    if (targets.kind == Kind::Malformed) {
        dprintfx(D::ALWAYS, "IDLE: Can not get proc id %s.\n", id.c_str());
        result = -4;
    } else if (targets.kind == Kind::UnknownJob) {
        dprintfx(D::ALWAYS, "IDLE_STEP: No ScheddJob found for job %s.\n", id.c_str());
        dprintfx(D::ALWAYS, "IDLE_STEP: Assuming job %s already removed.\n", id.c_str());
        result = -4;
    }
    // Each step is a unit of its own. If the second of three steps is refused, the first stays
    // requeued, the third is not touched and the refusal is the reply. A step that has vanished
    // sets -4 but lets the loop go on.
    for (const string &stepId : targets.stepIds) {
        const int outcome = onStep(*d, stepId, label, [&](ScheddStep *record) {
            if (!ownerOrAdministrator(record, "IDLE")) {
                dprintfx(D::ALWAYS, "IDLE: User %s can not idle step %s\n", requester().c_str(),
                         stepId.c_str());
                return -2;
            }
            LmStep *step = record->step();
            const int state = step->state();
            // A step in any other state is turned away before something is changed, so a running
            // step cannot be requeued from under its machines.
            if (state != Step::STATE_REJECT_PENDING && state != Step::STATE_VACATE_PENDING &&
                state != Step::STATE_REJECTED && state != Step::STATE_VACATED && state != 17) {
                dprintfx(D::ALWAYS, "IDLE: Step %s not vacated, rejected or hold.  Unable to idle.\n",
                         stepId.c_str());
                return -3;
            }
            d->registry().requeueStep(record, Step::STATE_IDLE);
            step->preemptingStepId = string();
            // Stored last, so that the new state and the cleared preempting step are saved
            // together.
            d->storeStep(record, label);
            return kGoOn;
        });
        if (outcome == kNoStep) {
            dprintfx(D::ALWAYS, "IDLE: Cannot find step %s. Sending Step::STATE_REMOVED to API.\n",
                     stepId.c_str());
            d->reportStepGone(stepId);
            result = -4;
        } else if (outcome != kGoOn) {
            result = outcome;
            break;
        }
    }
    if (!send_ack(result))
        dprintfx(D::ALWAYS, "IDLE: Error sending ack to API for step %s.\n", id.c_str());
}

// Removes a whole job, provided none of its steps is running. Here 0 means success, 1 an unknown
// job, 2 a refused user and 3 a running step.
void JobDeleteInboundTransaction::do_command() {
    static const char *const label = "void LmDaemon::jobDeleteCommand(ZqStream&)";
    ZqStream &s = stream();
    LmDaemon *d = LmDaemon::theLmDaemon;
    dprintfx(D::ALWAYS, "DELETE command received.\n");
    s.decode();
    string id, user;
    if (!d || !s.route(id)) {
        dprintfx(D::ALWAYS, "DELETE: Cannot receive job id from RM API.\n");
        status_ = 0;
        return;
    }
    if (!s.route(user)) {
        dprintfx(D::ALWAYS, "DELETE: Cannot receive user name from API.\n");
        status_ = 0;
        return;
    }
    dprintfx(D::COMMAND, "@@@ JobDelete jobid %s\n", id.c_str());
    int result = 0;
    // The lookup works on a copy, so id stays as it was received for the messages and the log.
    string key = id;
    ScheddJob *record = d->registry().findJob(key);
    Job *job = record ? record->job() : nullptr;
    if (!job) {
        dprintfx(D::ALWAYS, "%s: Job %s not found\n", label, id.c_str());
        result = 1;
    } else if (!ApiJobTargets::mayControl(*job, "DELETE")) {
        dprintfx(D::ALWAYS, "DELETE: User %s can not delete job %s\n", requester().c_str(),
                 id.c_str());
        result = 2;
    } else {
        JobStep::Cursor cursor = nullptr;
        // All steps are looked at before anything is removed. With step 0 idle and step 1 running
        // the result becomes 3, the loop ends, and both the spool directory and the job stay as
        // they are.
        for (Step *step = job->getFirstJobStep(cursor); step && result == 0;
             step = job->getNextJobStep(cursor)) {
            ScheddStep *stepRecord = d->registry().findStep(step->id(), label);
            // A step without a record in the registry does not stand in the way of the removal.
            if (!stepRecord) continue;
            if (stepRecord->step() && stepRecord->step()->isRunningLike()) {
                dprintfx(D::ALWAYS, "%s: Job %s not deleted because step %s in %s state\n", label,
                         id.c_str(), step->id().c_str(),
                         Step::stateName(stepRecord->step()->state()));
                result = 3;
            }
            // Released on the running path too, since the loop condition is what ends the walk,
            // not a break.
            stepRecord->rel_stepRef(label);
        }
        if (result == 0) {
            // The scope closes with this block, before the reply, so the client hears of success
            // after the stores are durable.
            StatusStoreScope stores(d->jobQueue());
            // Needs the job object, and therefore comes before terminateJob.
            d->clearSpoolDirectory(job, 1);
            d->registry().terminateJob(job, 0, false);
            dprintfx(D::GENERAL, "%s: Job %s removed\n", label, id.c_str());
        }
    }
    // The job was reached through this record, so the reference is kept until the last use of the
    // job above.
    if (record) record->rel_jobRef(label);
    if (!send_ack(result))
        dprintfx(D::ALWAYS, "DELETE: Error sending ack to RM API for step %s.\n", id.c_str());
}

// Ends steps or sends them a signal, depending on the type in the request. Replies -1 for an
// unreadable request or empty id, -2 for an unknown job or step, -3 for a refused user, -4 for a
// signal order without a signal, and 1 otherwise.
void JobControlSignalInboundTransaction::do_command() {
    static const char *const label = "LmDaemon::TerminateCommand";
    ZqStream &s = stream();
    LmDaemon *d = LmDaemon::theLmDaemon;
    s.decode();
    string id, user, verifyUser;
    int type = 0, signal = 0, given = 0;
    if (!d || !s.route(id)) {
        dprintfx(D::ALWAYS, "TERMINATE_STEP: Error receiving step id from API.\n");
        send_ack(-1);
        return;
    }
    dprintfx(D::COMMAND, "@@@ TERMINATE_JOB from API stepid %s\n", id.c_str());
    // The fields must be read in the order they arrive, and the chain stops at the first that
    // fails. The verify user name is not used afterwards but has to be read to reach the signal
    // behind it.
    const char *failure = nullptr;
    if (!s.route(user))
        failure = "user name";
    else if (!s.route(type))
        failure = "terminate type";
    else if (!s.route(verifyUser))
        failure = "verify user name";
    else if (!s.route(signal))
        failure = "signal";
    else if (!s.route(given))
        failure = "sig_from_user";
    if (failure) {
        dprintfx(D::ALWAYS, "TERMINATE_STEP: Error receiving %s from API.\n", failure);
        send_ack(-1);
        return;
    }
    if (id.empty()) {
        dprintfx(D::GENERAL, "TERMINATE_STEP: Step id sent by API was NULL. Sending API -1 ack.\n");
        send_ack(-1);
        return;
    }
    dprintfx(D::JOBFLOW, "TERMINATE_STEP: Step %s will be terminated by %s.\n", id.c_str(),
             LmDaemon::terminateTypeName(type));
    ApiJobTargets::Targets targets = ApiJobTargets::of(*d, id);
    if (targets.kind != Kind::Steps) {
        if (targets.kind == Kind::Malformed) {
            dprintfx(D::ALWAYS, "TERMINATE: Can not get proc id %s.\n", id.c_str());
        } else {
            dprintfx(D::ALWAYS, "TERMINATE_STEP: No ScheddJob found for job %s.\n", id.c_str());
            dprintfx(D::ALWAYS, "TERMINATE_STEP: Assuming job %s already removed.\n", id.c_str());
        }
        send_ack(-2);
        return;
    }
    // The flag tells a signal of 0 from no signal at all; a null pointer stands for none.
    int *signalGiven = given ? &signal : nullptr;
    int result = 1;
    for (const string &stepId : targets.stepIds) {
        const int outcome = onStep(*d, stepId, label, [&](ScheddStep *record) {
            if (!ownerOrAdministrator(record, "TERMINATE")) {
                dprintfx(D::ALWAYS, "TERMINATE: User %s can not terminate step %s\n",
                         requester().c_str(), stepId.c_str());
                return -3;
            }
            LmStep *step = record->step();
            // The name from the request is noted as the canceller once the permission check, which
            // is not given that name, has passed.
            d->recordCanceller(record, user,
                               "TERMINATE_STEP: No user name stored for terminated step %s.\n");
            // An interactive step cannot be vacated, and this also turns a plain signal into a
            // removal. The type is captured by reference, so the change holds for the remaining
            // targets as well.
            if (step->job() && step->job()->isInteractive() && type != LmDaemon::TERMINATE_REMOVE) {
                type = LmDaemon::TERMINATE_REMOVE;
                dprintfx(D::ALWAYS,
                         "Interactive step %s can not be vacated, the step will be removed.\n",
                         stepId.c_str());
            }
            // Sends the signal order and leaves the step in place; terminateStep is not called on
            // this path.
            if (type == LmDaemon::TERMINATE_SIGNAL) {
                if (signalGiven) {
                    d->sendCommands(record, step, kSignalJob, signalGiven);
                } else {
                    dprintfx(D::ALWAYS, "SIGNAL_STEP: Can not get signal value for step %s.\n",
                             stepId.c_str());
                    // A missing signal is no reason to stop: the lambda still returns kGoOn and
                    // the code goes out with the reply below.
                    result = -4;
                }
            } else if (type == LmDaemon::TERMINATE_REMOVE || type == LmDaemon::TERMINATE_VACATE) {
                d->terminateStep(record, type, signalGiven);
            } else {
                // Other types go through without a signal, even when the request carried one.
                d->terminateStep(record, type, nullptr);
            }
            return kGoOn;
        });
        if (outcome == kNoStep) {
            dprintfx(D::ALWAYS, "TERMINATE_STEP: No ScheddStep found for step %s.\n",
                     stepId.c_str());
            dprintfx(D::ALWAYS, "TERMINATE_STEP: Assuming step %s already removed.\n",
                     stepId.c_str());
            // A vanished step gets its reply here, and the continue skips the common one below, so
            // it is not answered twice.
            send_ack(-2);
            d->reportStepGone(stepId);
            result = -2;
            continue;
        }
        // A refusal is answered and ends the command; steps already handled keep their orders, and
        // later targets are neither touched nor answered.
        if (outcome != kGoOn) {
            send_ack(outcome);
            return;
        }
        // The reply is inside the loop: a job id that expands to three known, permitted steps gets
        // three replies, where idle, resume and preempt send one for the whole request.
        if (!send_ack(result))
            dprintfx(D::ALWAYS, "TERMINATE_STEP: Error sending ack to API for step %s.\n",
                     stepId.c_str());
    }
}

// Resumes the targets one by one and sends a single reply: 1, -2 for an unknown id or step, -3 for
// a refused user, -4 for a step in a state that cannot be resumed.
void JobControlResumeInboundTransaction::do_command() {
    static const char *const label = "LmDaemon::jobControlResumeCommand";
    ZqStream &s = stream();
    LmDaemon *d = LmDaemon::theLmDaemon;
    dprintfx(D::JOBFLOW, "RESUME command received.\n");
    s.decode();
    string id, user;
    if (!d || !s.route(id) || !s.route(user)) {
        dprintfx(D::ALWAYS, "RESUME: Cannot receive stepid from API.\n");
        status_ = 0;
        return;
    }
    dprintfx(D::COMMAND, "@@@ JobResume stepid %s\n", id.c_str());
    dprintfx(D::ALWAYS, "Got RESUME command for step %s.\n", id.c_str());
    ApiJobTargets::Targets targets = ApiJobTargets::of(*d, id);
    int result = 1;
    if (targets.kind == Kind::Malformed) {
        dprintfx(D::ALWAYS, "RESUME: Can not get proc id %s.\n", id.c_str());
        result = -2;
    } else if (targets.kind == Kind::UnknownJob) {
        dprintfx(D::ALWAYS, "RESUME_STEP: No ScheddJob found for job %s.\n", id.c_str());
        dprintfx(D::ALWAYS, "RESUME_STEP: Assuming job %s already removed.\n", id.c_str());
        result = -2;
    }
    for (const string &stepId : targets.stepIds) {
        const int outcome = onStep(*d, stepId, label, [&](ScheddStep *record) {
            if (!ownerOrAdministrator(record, "RESUME")) {
                dprintfx(D::ALWAYS, "RESUME: User %s can not resume step %s\n",
                         requester().c_str(), stepId.c_str());
                return -3;
            }
            // The same state test that preemption uses, made under the step's lock so that the
            // state cannot change between the test and the resume order.
            if (!LmDaemon::controllableState(record->step()->state())) {
                dprintfx(D::ALWAYS, "RESUME: Step %s not running or preempted.  Unable to resume.\n",
                         stepId.c_str());
                return -4;
            }
            d->resumeOrderedStep(record);
            return kGoOn;
        });
        if (outcome == kNoStep) {
            dprintfx(D::ALWAYS, "RESUME: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n",
                     stepId.c_str());
            d->reportStepGone(stepId);
            result = -2;
        } else if (outcome != kGoOn) {
            // A refusal replaces an earlier -2 from a vanished step and ends the loop, so the
            // reply is the last thing that went wrong.
            result = outcome;
            break;
        }
    }
    if (!send_ack(result))
        dprintfx(D::ALWAYS, "RESUME: Error sending ack to API for step %s.\n", id.c_str());
}

// Preempts the targets in favour of the step named in the request. A refused user and a step that
// may not be preempted both give -3; the log holds the difference. An unknown job or step gives
// -2.
void JobControlPreemptInboundTransaction::do_command() {
    static const char *const label = "LmDaemon::jobControlPreemptCommand";
    ZqStream &s = stream();
    LmDaemon *d = LmDaemon::theLmDaemon;
    dprintfx(D::JOBFLOW, "PREEMPT command received.\n");
    s.decode();
    string id, preempting;
    int adapter = 0;
    if (!d || !s.route(id)) {
        dprintfx(D::ALWAYS, "PREEMPT: Cannot receive stepid from API.\n");
        status_ = 0;
        return;
    }
    if (!s.route(preempting)) {
        dprintfx(D::ALWAYS, "PREEMPT: Step %s cannot receive preempting step id from API.\n",
                 id.c_str());
        status_ = 0;
        return;
    }
    if (!s.route(adapter)) {
        dprintfx(D::ALWAYS, "PREEMPT: Step %s cannot receive adapter_preemptable from API.\n",
                 id.c_str());
        status_ = 0;
        return;
    }
    dprintfx(D::COMMAND, "@@@ JobPreempt stepid %s", id.c_str());
    dprintfx(D::ALWAYS, "Got PREEMPT command for step %s, preempting step %s.\n", id.c_str(),
             preempting.c_str());
    ApiJobTargets::Targets targets = ApiJobTargets::of(*d, id);
    int result = 1;
    if (targets.kind == Kind::Malformed) {
        dprintfx(D::ALWAYS, "PREEMPT: Can not get proc id %s.\n", id.c_str());
        result = -2;
    } else if (targets.kind == Kind::UnknownJob) {
        dprintfx(D::ALWAYS, "PREEMPT_STEP: No ScheddJob found for job %s.\n", id.c_str());
        dprintfx(D::ALWAYS, "PREEMPT_STEP: Assuming job %s already removed.\n", id.c_str());
        result = -2;
    }
    for (const string &stepId : targets.stepIds) {
        const int outcome = onStep(*d, stepId, label, [&](ScheddStep *record) {
            if (!ownerOrAdministrator(record, "PREEMPT")) return -3;
            LmStep *step = record->step();
            // Taken over before the preemption checks, so the setting changes even when the
            // preemption is then refused.
            step->adapterPreemptable = adapter != 0;
            if (preemptRefused(step)) {
                // The refusal path has to store the step itself, because the adapter setting above
                // has already changed.
                d->storeStep(record, label);
                return -3;
            }
            d->preemptStep(record, preempting, adapter);
            return kGoOn;
        });
        if (outcome == kNoStep) {
            dprintfx(D::ALWAYS, "PREEMPT: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n",
                     stepId.c_str());
            d->reportStepGone(stepId);
            result = -2;
        } else if (outcome != kGoOn) {
            result = outcome;
            break;
        }
    }
    if (!send_ack(result))
        dprintfx(D::ALWAYS, "PREEMPT: Error sending ack to API for step %s.\n", id.c_str());
}

// Passes the id and submission time to the daemon and returns its result unchanged as the reply.
// If either field cannot be read, the reply is -1.
void JobCheckInboundTransaction::do_command() {
    ZqStream &s = stream();
    LmDaemon *d = LmDaemon::theLmDaemon;
    s.decode();
    string id;
    if (!d || !s.route(id)) {
        dprintfx(D::ALWAYS, "JobCheckCmd: Error receiving job id from API.\n");
        send_ack(-1);
        return;
    }
    dprintfx(D::COMMAND, "@@@ JobCheck stepid %s\n", id.c_str());
    int submitTime = 0;
    if (!s.route(submitTime)) {
        dprintfx(D::ALWAYS, "JobCheckCmd: Error receiving job submission time from API.\n");
        send_ack(-1);
        return;
    }
    dprintfx(D::ALWAYS, "JobCheckCmd: Received job id %s submission time %s from API.\n",
             id.c_str(), NLS_Time_r(submitTime).c_str());
    send_ack(d->jobCheckCommand(id, submitTime));
}

// Completes a job after a permission check of its own, since the daemon call is given just the id
// and submission time. The reply is the daemon's result, or -1 when the request is unreadable or
// the user is refused.
void CompleteJobInboundTransaction::do_command() {
    ZqStream &s = stream();
    LmDaemon *d = LmDaemon::theLmDaemon;
    s.decode();
    string id;
    if (!d || !s.route(id)) {
        dprintfx(D::ALWAYS, "CompleteJobCmd: Error receiving job id from API.\n");
        send_ack(-1);
        return;
    }
    dprintfx(D::COMMAND, "@@@ COMPLETE_JOB order from API stepid %s\n", id.c_str());
    int submitTime = 0;
    if (!s.route(submitTime)) {
        dprintfx(D::ALWAYS, "CompleteJobCmd: Error receiving job submission time from API.\n");
        send_ack(-1);
        return;
    }
    dprintfx(D::ALWAYS, "CompleteJobCmd: Received job id %s submission time %s from API.\n",
             id.c_str(), NLS_Time_r(submitTime).c_str());
    bool allowed = false;
    string key = id;
    if (ScheddJob *record = d->registry().findJob(key)) {
        // A record without a job counts as refused, because there is no owner to compare with.
        allowed = record->job() && ApiJobTargets::mayControl(*record->job(), "CompleteJobCmd");
        // Given back before the completion starts, which is passed the id rather than this record.
        record->rel_jobRef("CompleteJobInboundTransaction::do_command");
    } else {
        // Unknown: the completion says so itself.
        allowed = true;
    }
    int result = -1;
    if (allowed) {
        // Ends before the reply is sent, so the stores made by the completion are durable by the
        // time the client gets its result.
        StatusStoreScope stores(d->jobQueue());
        result = d->completeJobCommand(id, submitTime);
    }
    send_ack(result);
}
