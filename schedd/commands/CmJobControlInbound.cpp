/*
 * Carries out the central manager's orders on single steps: flags, priority, removal, not-run,
 * preemption, resumption and termination. Each command reads its fields in the order sent, opens a
 * StatusStoreScope, finds the step through a LockedStep and acts on the record while both are in
 * force. Preempt and resume acknowledge before they lock, the others once the lock is gone. The
 * answer 1 means that the order was read, not that it took effect: an unknown step gets it too.
 */
#include "schedd/commands/CmJobControlInbound.h"

#include <cerrno>
#include <cstring>

#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "runtime/stream/ZqStream.h"
#include "runtime/sync/Thread.h"
#include "schedd/LmDaemon.h"
#include "schedd/StatusStoreScope.h"
#include "schedd/commands/LockedStep.h"

namespace {
// Peers above these versions send the user hold and last hold times, and
// above the second also the last system hold time.
constexpr int kHoldTimesVersion = 159;
constexpr int kSystemHoldTimeVersion = 160;

// An order for a step in one of these states comes too late; the flags and priority commands then
// report REMOVED instead of changing the step.
bool removedOrCompleted(int state) {
    return state == Step::STATE_REMOVE_PENDING || state == Step::STATE_COMPLETED ||
           state == Step::STATE_REMOVED;
}

bool isInteractive(LmStep *step) { return step->job() && step->job()->isInteractive(); }

// failure is a format string with one %s, which the step id fills. A failed send is only logged;
// status_ is not changed here.
void ackCm(InboundTransAction &t, int value, const char *failure, const string &id) {
    if (!t.send_ack(value)) dprintfx(D::ALWAYS, failure, id.c_str());
}
}  // namespace

void JobFlagsInboundTransaction::do_command() {
    static const char *const label = "void LmDaemon::jobFlagsCommand(ZqStream&)";
    ZqStream &s = stream();
    LmDaemon *d = LmDaemon::theLmDaemon;
    s.decode();
    string id;
    // Without a daemon or a readable id there is nothing to act on. This command, like priority,
    // preempt and resume, then sets status_ to 0 and sends no acknowledgement.
    if (!d || !s.route(id)) {
        dprintfx(D::ALWAYS, "JOB_FLAGS: Cannot receive stepid from CM.\n");
        status_ = 0;
        return;
    }
    dprintfx(D::COMMAND, "@@@ JobFlags stepid %s\n", id.c_str());
    int flags = 0;
    if (!s.route(flags)) {
        dprintfx(D::ALWAYS, "JOB_FLAGS: Step %s cannot receive flags from CM.\n", id.c_str());
        status_ = 0;
        return;
    }
    dprintfx(D::JOBFLOW, "JOB_FLAGS: Step %s new flags %d.\n", id.c_str(), flags);
    // The peer's version decides which hold times are read after the flags.
    const int version = Thread::origin_thread()->peerVersion();
    {
        // The scope is declared before the lock and so outlives it: when the block ends, the step
        // is unlocked first.
        StatusStoreScope stores(d->jobQueue());
        LockedStep locked(*d, id, label);
        ScheddStep *record = locked.record();
        if (!record) {
            dprintfx(D::ALWAYS, "JOB_FLAGS: Cannot find step %s. Sending REMOVED to CM.\n",
                     id.c_str());
            // With no record to report from, the id is all that can be passed on to the central
            // manager.
            d->reportStepGone(id);
        } else if (removedOrCompleted(record->step()->state())) {
            dprintfx(D::ALWAYS, "JOB_FLAGS: Step %s is REMOVED or COMPLETED.\n", id.c_str());
            d->tellCM(record, Step::STATE_REMOVED);
        } else {
            LmStep *step = record->step();
            const int oldFlags = step->flags();
            const int64_t oldUser = step->userHoldTime(), oldLast = step->lastHoldTime(),
                          oldSystem = step->lastSystemHoldTime();
            // The step's present times are the defaults, so whatever an older peer does not send
            // stays as it was. From version 159 none is read, from 160 the user and last hold
            // times, from 161 all three.
            int user = static_cast<int>(oldUser), last = static_cast<int>(oldLast),
                system = static_cast<int>(oldSystem);
            const char *missing = nullptr;
            // The conditions do the reading themselves, in stream order, and the chain stops at
            // the first field that fails.
            if (version > kHoldTimesVersion && !s.route(user))
                missing = "user_hold_time";
            else if (version > kHoldTimesVersion && !s.route(last))
                missing = "last_hold_time";
            else if (version > kSystemHoldTimeVersion && !s.route(system))
                missing = "last_system_hold_time";
            // Nothing on the step has changed yet, so leaving here needs no undo, and the
            // destructors release the lock and the scope.
            if (missing) {
                dprintfx(D::ALWAYS, "JOB_FLAGS: Step %s cannot receive %s from CM.\n", id.c_str(),
                         missing);
                status_ = 0;
                return;
            }
            // State and hold bits are kept from before the requeue, so the tests below can tell
            // what this order changed.
            const int stateBefore = step->state();
            const bool wasHeld = (oldFlags & Step::HOLD_MASK) != 0;
            d->registry().requeueStepFlags(record, flags, user, last, system);
            const bool held = (flags & Step::HOLD_MASK) != 0;
            // Only a change between held and not held raises the event; going from one hold bit to
            // another within HOLD_MASK does not.
            if (held != wasHeld && (stateBefore == Step::STATE_IDLE || stateBefore == 15)) {
                dprintfx(D::GENERAL,
                         "JOB_FLAGS: Send ZQR_JOB_STEP_STATE_CHANGE_EVENT for step %s, new state is "
                         "Hold or Idle.\n",
                         id.c_str());
                dprintfx(D::GENERAL, "JOB_FLAGS: Step %s new state %s.\n", id.c_str(),
                         held ? "HOLD" : "IDLE");
                d->queueStateChangeEvent(record);
            }
            if (step->isScaleAcross() && stateBefore == Step::STATE_IDLE && held && !wasHeld) {
                dprintfx(D::ALWAYS,
                         "SA: Idle step %s is going to hold, remove it from all local clusters\n",
                         id.c_str());
                // The cluster managers are told first, while the step still has its clusters; the
                // next call removes them.
                d->tellClusterCMs(record, Step::STATE_REMOVED);
                step->removeAllStepClusters();
            }
            if (d->storeStep(record, label) < 0) {
                // Saved at once, because the logging call could overwrite errno.
                const int e = errno;
                dprintfx(D::ALWAYS, "JOB_FLAGS: Step %s cannot store new flags. errno = %d (%s)\n",
                         id.c_str(), e, strerror(e));
                // Puts back the flags and all three times together, so that the step in memory
                // does not differ from the one last stored.
                d->registry().requeueStepFlags(record, oldFlags, oldUser, oldLast, oldSystem);
            }
        }
    }
    ackCm(*this, 1, "JOB_FLAGS: Error sending ack to CM for step %s.\n", id);
}

void JobPrioInboundTransaction::do_command() {
    static const char *const label = "void LmDaemon::jobPrioCommand(ZqStream&)";
    ZqStream &s = stream();
    LmDaemon *d = LmDaemon::theLmDaemon;
    s.decode();
    string id;
    if (!d || !s.route(id)) {
        dprintfx(D::ALWAYS, "PRIO: Cannot receive stepid from CM.\n");
        status_ = 0;
        return;
    }
    dprintfx(D::COMMAND, "@@@ JobPrio %s\n", id.c_str());
    int priority = 0;
    if (!s.route(priority)) {
        dprintfx(D::ALWAYS, "PRIO: Step %s cannot receive priority from CM.\n", id.c_str());
        status_ = 0;
        return;
    }
    dprintfx(D::ALWAYS, "PRIO: Step %s new priority %d.\n", id.c_str(), priority);
    {
        StatusStoreScope stores(d->jobQueue());
        LockedStep locked(*d, id, label);
        ScheddStep *record = locked.record();
        if (!record) {
            dprintfx(D::ALWAYS, "PRIO: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n",
                     id.c_str());
            d->reportStepGone(id);
        } else if (removedOrCompleted(record->step()->state())) {
            dprintfx(D::ALWAYS, "PRIO: Step %s is REMOVED or COMPLETED.\n", id.c_str());
            d->tellCM(record, Step::STATE_REMOVED);
        } else {
            LmStep *step = record->step();
            // Kept for the undo below: when the step cannot be stored, the old priority returns
            // and memory agrees with the stored step again.
            const int old = step->priority;
            step->priority = priority;
            if (d->storeStep(record, label) < 0) {
                const int e = errno;
                dprintfx(D::ALWAYS, "PRIO: %s can not store new priority of %d. errno = %d (%s)\n",
                         id.c_str(), priority, e, strerror(e));
                step->priority = old;
            }
        }
    }
    ackCm(*this, 1, "PRIO: Error sending ack to CM for step %s.\n", id);
}

void JobRemoveInboundTransaction::do_command() {
    static const char *const label = "void LmDaemon::jobRemoveCommand(ZqStream&)";
    ZqStream &s = stream();
    LmDaemon *d = LmDaemon::theLmDaemon;
    s.decode();
    string id, user;
    if (!d || !s.route(id)) {
        dprintfx(D::ALWAYS, "REMOVE_STEP: Error receiving step id from CM.\n");
        // Removal, not-run and terminate answer an order they cannot read with -1, so the central
        // manager hears of the failure on the same connection.
        send_ack(-1);
        return;
    }
    dprintfx(D::COMMAND, "@@@ JobRemove stepid %s\n", id.c_str());
    if (!s.route(user)) {
        dprintfx(D::ALWAYS, "REMOVE_STEP: Error receiving user name from CM.\n");
        send_ack(-1);
        return;
    }
    // Tested only after both fields have been read, so an empty id is told apart from a broken
    // request, though both are answered with -1.
    if (id.empty()) {
        dprintfx(D::GENERAL, "REMOVE_STEP: Step id sent by CM was NULL. Sending CM -1 ack.\n");
        send_ack(-1);
        return;
    }
    dprintfx(D::JOBFLOW, "REMOVE_STEP: Step %s queueing remove.\n", id.c_str());
    // Carries the result of the lookup out of the block, since the record must not be used once
    // its lock is released.
    bool known = false;
    {
        StatusStoreScope stores(d->jobQueue());
        LockedStep locked(*d, id, label);
        if (ScheddStep *record = locked.record()) {
            known = true;
            // The user is recorded before the removal begins, so the step already names its
            // canceller if the removal ends it at once.
            d->recordCanceller(record, user,
                               "REMOVE_STEP: No user name stored for cancelled step %s.\n");
            d->doJobRemoveCommand(record, nullptr);
            d->storeUnlessEnded(record, label);
        }
    }
    if (!known) {
        dprintfx(D::ALWAYS, "REMOVE_STEP: No ScheddStep found for step %s.\n", id.c_str());
        dprintfx(D::ALWAYS, "REMOVE_STEP: Assuming step %s already removed.\n", id.c_str());
    }
    ackCm(*this, 1, "REMOVE_STEP: Error sending ack to CM for step %s.\n", id);
    // Follows the acknowledgement and needs no lock: the order was answered with 1, and this
    // separately tells the central manager that the step is gone.
    if (!known) d->reportStepGone(id);
}

void JobNotrunInboundTransaction::do_command() {
    static const char *const label = "void LmDaemon::jobNotrunCommand(ZqStream&)";
    ZqStream &s = stream();
    LmDaemon *d = LmDaemon::theLmDaemon;
    s.decode();
    string id, messages;
    if (!d || !s.route(id)) {
        dprintfx(D::ALWAYS, "NOT_RUN: Cannot receive stepid from CM.\n");
        send_ack(-1);
        return;
    }
    dprintfx(D::COMMAND, "@@@ JobNotRun stepid %s\n", id.c_str());
    if (!s.route(messages)) {
        dprintfx(D::ALWAYS, "NOT_RUN: Cannot receive messages from CM.\n");
        send_ack(-1);
        return;
    }
    dprintfx(D::GENERAL, "NOT_RUN: Received messages: %s", messages.c_str());
    dprintfx(D::JOBFLOW, "NOT_RUN: Marking step %s \"not runnable\".\n", id.c_str());
    {
        StatusStoreScope stores(d->jobQueue());
        LockedStep locked(*d, id, label);
        // An unknown step is passed over here, and the order is still answered with 1.
        if (ScheddStep *record = locked.record()) {
            LmStep *step = record->step();
            step->setCompletionCode(1002);
            step->messages(messages);
            // The verdict came from the central manager itself, so the step is marked as one whose
            // end it knows before either branch below ends it.
            record->flags |= ScheddStep::CM_KNOWS_END;
            if (isInteractive(step)) {
                dprintfx(D::ALWAYS, "NOT_RUN: Forwarding NOTRUN to API.\n");
                // An interactive step is ended by hand: the state is set and the start time
                // cleared before tellAPI(), so the launcher is told of the final state, and the
                // step is stored last. Other steps go through completeStep().
                step->state(Step::STATE_NOT_RUN);
                step->setStartTime(0);
                d->tellAPI(record);
                d->storeStep(record, label);
            } else {
                d->completeStep(record, Step::STATE_NOT_RUN);
            }
        }
    }
    ackCm(*this, 1, "NOT_RUN: Error sending ack to CM for step %s.\n", id);
}

void JobPreemptInboundTransaction::do_command() {
    static const char *const label = "LmDaemon::jobPreemptCommand";
    ZqStream &s = stream();
    LmDaemon *d = LmDaemon::theLmDaemon;
    dprintfx(D::JOBFLOW, "PREEMPT command received.\n");
    s.decode();
    string id, preempting;
    int adapter = 0;
    if (!d || !s.route(id)) {
        dprintfx(D::ALWAYS, "PREEMPT: Cannot receive stepid from CM.\n");
        status_ = 0;
        return;
    }
    if (!s.route(preempting)) {
        dprintfx(D::ALWAYS, "PREEMPT: Step %s cannot receive preempting step id from CM.\n",
                 id.c_str());
        status_ = 0;
        return;
    }
    if (!s.route(adapter)) {
        dprintfx(D::ALWAYS, "PREEMPT: Step %s cannot receive adapter_preemptable from CM.\n",
                 id.c_str());
        status_ = 0;
        return;
    }
    dprintfx(D::COMMAND, "@@@ JobPreempt stepid %s", id.c_str());
    // Answered before the lock is requested, so a step that is busy elsewhere does not keep the
    // central manager waiting. An unknown step is reported separately below.
    ackCm(*this, 1, "PREEMPT: Error sending ack to CM for step %s.\n", id);
    dprintfx(D::ALWAYS, "Got PREEMPT command for step %s, preempting step %s.\n", id.c_str(),
             preempting.c_str());
    StatusStoreScope stores(d->jobQueue());
    LockedStep locked(*d, id, label);
    ScheddStep *record = locked.record();
    if (!record) {
        dprintfx(D::ALWAYS, "PREEMPT: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n",
                 id.c_str());
        d->reportStepGone(id);
        return;
    }
    LmStep *step = record->step();
    // Set even when the step turns out not to be controllable. The field keeps only whether the
    // value was nonzero, while preemptStep() gets the number itself.
    step->adapterPreemptable = adapter != 0;
    // Tested under the lock, so the state cannot change between this test and the call that acts
    // on it.
    if (!LmDaemon::controllableState(step->state())) {
        dprintfx(D::ALWAYS, "PREEMPT: Step %s not running.  Unable to preempt.\n", id.c_str());
        return;
    }
    d->preemptStep(record, preempting, adapter);
}

void JobResumeInboundTransaction::do_command() {
    static const char *const label = "LmDaemon::jobResumeCommand";
    ZqStream &s = stream();
    LmDaemon *d = LmDaemon::theLmDaemon;
    dprintfx(D::JOBFLOW, "RESUME command received.\n");
    s.decode();
    string id;
    if (!d || !s.route(id)) {
        dprintfx(D::ALWAYS, "RESUME: Cannot receive stepid from CM.\n");
        status_ = 0;
        return;
    }
    dprintfx(D::COMMAND, "@@@ JobResume stepid %s\n", id.c_str());
    // As with preemption, the answer goes out before any wait for the lock, so it says nothing
    // about whether the step can be resumed.
    ackCm(*this, 1, "RESUME: Error sending ack to CM for step %s.\n", id);
    dprintfx(D::ALWAYS, "Got RESUME command for step %s.\n", id.c_str());
    StatusStoreScope stores(d->jobQueue());
    LockedStep locked(*d, id, label);
    ScheddStep *record = locked.record();
    if (!record) {
        dprintfx(D::ALWAYS, "RESUME: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n",
                 id.c_str());
        d->reportStepGone(id);
        return;
    }
    // The same state test as preemption uses; a step that fails it is only logged and left as it
    // is.
    if (!LmDaemon::controllableState(record->step()->state())) {
        dprintfx(D::ALWAYS, "RESUME: Step %s not running or preempted.  Unable to resume.\n",
                 id.c_str());
        return;
    }
    d->resumeOrderedStep(record);
}

void JobTerminateInboundTransaction::do_command() {
    static const char *const label = "LmDaemon::TerminateCommand";
    ZqStream &s = stream();
    LmDaemon *d = LmDaemon::theLmDaemon;
    s.decode();
    string id, user;
    int type = 0;
    if (!d || !s.route(id)) {
        dprintfx(D::ALWAYS, "TERMINATE_STEP: Error receiving step id from CM.\n");
        send_ack(-1);
        return;
    }
    dprintfx(D::COMMAND, "@@@ TERMINATE_JOB from CM stepid %s\n", id.c_str());
    if (!s.route(user)) {
        dprintfx(D::ALWAYS, "TERMINATE_STEP: Error receiving user name from CM.\n");
        send_ack(-1);
        return;
    }
    if (!s.route(type)) {
        dprintfx(D::ALWAYS, "TERMINATE_STEP: Error receiving terminate type from CM.\n");
        send_ack(-1);
        return;
    }
    if (id.empty()) {
        dprintfx(D::GENERAL, "TERMINATE_STEP: Step id sent by CM was NULL. Sending CM -1 ack.\n");
        send_ack(-1);
        return;
    }
    // Names the type as received; for an interactive step it may still change below.
    dprintfx(D::JOBFLOW, "TERMINATE_STEP: Step %s will be terminated by %s.\n", id.c_str(),
             LmDaemon::terminateTypeName(type));
    bool known = false;
    {
        StatusStoreScope stores(d->jobQueue());
        LockedStep locked(*d, id, label);
        if (ScheddStep *record = locked.record()) {
            known = true;
            d->recordCanceller(record, user,
                               "TERMINATE_STEP: No user name stored for terminated step %s.\n");
            // This has to come before the signal test. An interactive step ordered with
            // TERMINATE_SIGNAL is switched to TERMINATE_REMOVE and then terminated, while any
            // other step with that order has its canceller recorded and nothing more.
            if (isInteractive(record->step()) && type != LmDaemon::TERMINATE_REMOVE) {
                type = LmDaemon::TERMINATE_REMOVE;
                dprintfx(D::ALWAYS,
                         "Interactive step %s can not be vacated, the step will be removed.\n",
                         id.c_str());
            }
            // The signal order is the API clients' alone.
            if (type != LmDaemon::TERMINATE_SIGNAL) d->terminateStep(record, type, nullptr);
        }
    }
    if (!known) {
        dprintfx(D::ALWAYS, "TERMINATE_STEP: No ScheddStep found for step %s.\n", id.c_str());
        dprintfx(D::ALWAYS, "TERMINATE_STEP: Assuming step %s already removed.\n", id.c_str());
    }
    // Sent after the lock is gone and in the same order as for removal: first the answer, then the
    // report of a missing step.
    ackCm(*this, 1, "TERMINATE_STEP: Error sending ack to CM for step %s.\n", id);
    if (!known) d->reportStepGone(id);
}
