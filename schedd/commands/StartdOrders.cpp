/*
 * Carries the orders this daemon gives the execution daemons about a running step: vacate,
 * preempt, resume, complete and a change of wall clock limits. Each do_command writes the step id,
 * and for the limits three numbers more, and reports failure through status_. Vacate and complete
 * also read an ack and act on it; the others finish once the record is written. Those two count
 * their failures in reInit, and when the limit is passed they settle the step here through the
 * daemon instead of waiting for the machine.
 */
#include "schedd/commands/StartdOrders.h"

#include <cerrno>

#include "runtime/base/Log.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/stream/ZqStream.h"
#include "runtime/sync/Thread.h"
#include "schedd/LmDaemon.h"
#include "schedd/ScheddStep.h"

namespace {
constexpr int kVacate = 56, kPreempt = 95, kResume = 96, kComplete = 89, kExtend = 35;
// The number of failures that are retried, not of attempts: with 3, the fourth failure ends the
// order.
constexpr int kVacateMaximum = 3, kCompleteMaximum = 5;
// The ack a reply that never came leaves.
constexpr int kNoAck = -2;
}  // namespace

// Keeps the machine as an index into the step and not as a pointer; it is looked up again each
// time it is needed.
StartdStepOrder::StartdStepOrder(int number, ScheddStep *step, int index, Requeue mode,
                                 int maximum)
    : OutboundStepTransAction(number, ZQ_SOCKET_STREAM, step, mode), index_(index),
      maximum_(maximum) {
    setRouteSource(ZQ_ROUTE_SCHEDD);
    setRouteTarget(ZQ_ROUTE_STARTD);
}

// Returned by value, so callers can keep the text while they wait on the network. A missing step
// or machine gives an empty name, which serves only the log.
string StartdStepOrder::machineName() const {
    ZqMachine *m = step_ ? step_->machine(index_) : nullptr;
    return m ? m->name() : string();
}

// Writes the id as a complete record, so callers can turn to decode straight away.
bool StartdStepOrder::sendStepId() {
    string id = step_ ? step_->stepId() : string();
    stream_->encode();
    return stream_->route(id) && stream_->endofrecord(1);
}

namespace {
// Carries the arguments to the new thread. The thread deletes it, or refusedVacate does when the
// thread does not start.
struct RefusedVacate {
    ScheddStep *step;
    int index;
};
constexpr const char *kRefusedLabel = "StartdVacateOutboundTransaction refused";

void settleRefusedVacate(void *arg) {
    auto *work = static_cast<RefusedVacate *>(arg);
    // Requeue and rejection happen under one hold of the step lock, so no other holder of it sees
    // the step between the two.
    work->step->Lock(kRefusedLabel);
    work->step->requeueStep(work->index, Status::STATUS_VACATED);
    if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->rejectStep(work->step, work->index);
    work->step->UnLock(kRefusedLabel);
    // Released after UnLock, since the lock belongs to the step and the reference keeps the step
    // in being.
    work->step->rel_stepRef(kRefusedLabel);
    delete work;
}

// The execution daemon refused the vacate: the machine is vacated and the
// step rejected there, on a thread of its own, as the queue thread must not
// wait for the step lock (a purge holding it waits for this attempt).
void refusedVacate(ScheddStep *step, int index) {
    // Taken before the thread starts: the transaction may be gone by the time the thread runs.
    // Exactly one side releases it, the thread or the failure branch below.
    step->get_stepRef(kRefusedLabel);
    auto *work = new RefusedVacate{step, index};
    int rc = Thread::start(settleRefusedVacate, work, "StartdVacateOutboundTransaction::refused");
    // Without a thread the refusal is only logged; the step is neither requeued nor rejected here.
    if (rc < 0) {
        dprintfx(D::ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                 kRefusedLabel, Thread::active_thread_count(), Thread::errorText(rc).c_str());
        step->rel_stepRef(kRefusedLabel);
        delete work;
    }
}
}  // namespace

StartdVacateOutboundTransaction::StartdVacateOutboundTransaction(ScheddStep *step, int index)
    : StartdStepOrder(kVacate, step, index, WithLimit, kVacateMaximum) {}

// A refusal is a completed exchange: status_ is not lowered for it, and the work it causes goes to
// another thread. Only a failed send or a missing ack sets status_ to 0.
void StartdVacateOutboundTransaction::do_command() {
    const string host = machineName();
    const char *id = step_->stepId().c_str();
    dprintfx(D::JOBFLOW, "VACATE_FRGN_JOB: Step %s enqueued to Startd on %s.\n", id, host.c_str());
    if (!sendStepId()) {
        dprintfx(D::ALWAYS, "VACATE_FRGN_JOB: Step %s cannot send id to %s. errno = %d.\n", id,
                 host.c_str(), errno);
        status_ = 0;
        return;
    }
    int ack = kNoAck;
    stream_->decode();
    // ack starts at -2, and a -2 after the read counts as no reply even if route reported success.
    if (!stream_->skiprecord() || !stream_->route(ack) || ack == kNoAck) {
        dprintfx(D::ALWAYS, "VACATE_FRGN_JOB: Step %s cannot receive ack from machine %s. Will requeue.\n",
                 id, host.c_str());
        status_ = 0;
        return;
    }
    if (ack == -1) refusedVacate(step_, index_);
}

// In any mode but WithLimit it retries without counting. Otherwise failures 1 to 3 are retried and
// the fourth calls forceIdle for this machine and gives up, so a machine that cannot be reached
// does not hold up the vacate for ever.
int StartdVacateOutboundTransaction::reInit(int) {
    if (requeue_ != WithLimit) return kRetry;
    const string host = machineName();
    if (++failures_ <= maximum_) {
        dprintfx(D::ALWAYS, "VACATE_FRGN_JOB: Step %s retrying vacate request to %s.\n",
                 step_->stepId().c_str(), host.c_str());
        return kRetry;
    }
    dprintfx(D::ALWAYS,
             "VACATE_FRGN_JOB: Step %s cannot contact Startd on %s. Purging vacate request.\n",
             step_->stepId().c_str(), host.c_str());
    if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->forceIdle(step_, index_);
    return kGiveUp;
}

// The step is settled for this machine through purgeIdle, where running out of retries uses
// forceIdle.
void StartdVacateOutboundTransaction::cancel_requeue() {
    dprintfx(D::JOBFLOW, "VACATE_FRGN_JOB: Calling purgeIdle for step %s.\n",
             step_->stepId().c_str());
    if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->purgeIdle(step_, index_);
}

StartdPreemptOutboundTransaction::StartdPreemptOutboundTransaction(ScheddStep *step, int index)
    : StartdStepOrder(kPreempt, step, index, WithoutLimit, 0) {}

// No ack is read: success means the record was written, not that the machine has preempted the
// step. status_ is touched only on failure.
void StartdPreemptOutboundTransaction::do_command() {
    const string host = machineName();
    string id = step_->stepId();
    dprintfx(D::JOBFLOW, "PREEMPT_JOB: Step %s enqueued to Startd on %s.\n", id.c_str(),
             host.c_str());
    stream_->encode();
    if (!stream_->route(id)) {
        dprintfx(D::ALWAYS, "PREEMPT_JOB: Step %s cannot send id to %s.  errno = %d.\n", id.c_str(),
                 host.c_str(), errno);
        status_ = 0;
    } else if (!stream_->endofrecord(1)) {
        dprintfx(D::ALWAYS, "PREEMPT_JOB: Cannot send endofrecord to %s. errno = %d.\n",
                 host.c_str(), errno);
        status_ = 0;
    }
}

StartdResumeOutboundTransaction::StartdResumeOutboundTransaction(ScheddStep *step, int index)
    : StartdStepOrder(kResume, step, index, WithoutLimit, 0) {}

// Works as the preempt order does, with no ack to wait for. The id is a local copy because route
// needs a variable it may modify.
void StartdResumeOutboundTransaction::do_command() {
    const string host = machineName();
    string id = step_->stepId();
    dprintfx(D::JOBFLOW, "RESUME_JOB: Step %s enqueued to Startd on %s.\n", id.c_str(),
             host.c_str());
    stream_->encode();
    if (!stream_->route(id)) {
        dprintfx(D::ALWAYS, "RESUME_JOB: Step %s cannot send id to %s.  errno = %d.\n", id.c_str(),
                 host.c_str(), errno);
        status_ = 0;
    } else if (!stream_->endofrecord(1)) {
        dprintfx(D::ALWAYS, "RESUME_JOB: Cannot send endofrecord to %s. errno = %d.\n",
                 host.c_str(), errno);
        status_ = 0;
    }
}

CompleteJobOutboundTransaction::CompleteJobOutboundTransaction(ScheddStep *step, int index)
    : StartdStepOrder(kComplete, step, index, WithLimit, kCompleteMaximum) {}

// An ack of 0 means the machine does not know the step; it is then removed for that machine, and
// status_ is not lowered. Other values need no action here.
void CompleteJobOutboundTransaction::do_command() {
    const string host = machineName();
    const char *id = step_->stepId().c_str();
    dprintfx(D::JOBFLOW, "COMPLETE_JOB: Step %s transmitting step id to Startd at %s.\n", id,
             host.c_str());
    if (!sendStepId()) {
        dprintfx(D::JOBFLOW, "COMPLETE_JOB: Step %s cannot send step id to Startd %s.\n", id,
                 host.c_str());
        status_ = 0;
        return;
    }
    int ack = kNoAck;
    stream_->decode();
    if (!stream_->skiprecord() || !stream_->route(ack)) {
        dprintfx(D::ALWAYS, "COMPLETE_JOB: Step %s cannot receive ack from Startd at %s.\n", id,
                 host.c_str());
        status_ = 0;
        return;
    }
    // Drops the rest of the reply. The result is ignored, as the ack has already been read.
    stream_->skiprecord();
    if (ack == 0) {
        dprintfx(D::ALWAYS,
                 "COMPLETE_JOB: Startd cannot find step %s on %s. Calling forceRemoveByMachine.\n",
                 id, host.c_str());
        if (LmDaemon::theLmDaemon)
            LmDaemon::theLmDaemon->forceRemoveByMachine(step_, step_->machine(index_));
    }
}

// With a maximum of 5, failures 1 to 5 are retried; the sixth logs a count of 6, forces the
// removal of the step for this machine and gives up.
int CompleteJobOutboundTransaction::reInit(int) {
    if (++failures_ <= maximum_) return kRetry;
    dprintfx(D::ALWAYS, "COMPLETE_JOB: Step %s tried to send to Startd on %s %d times. Giving up.\n",
             step_->stepId().c_str(), machineName().c_str(), failures_);
    dprintfx(D::ALWAYS, "COMPLETE_JOB: Removing job step.\n");
    if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->forceRemove(step_, index_);
    return kGiveUp;
}

// Takes the machine by name instead of by index, and keeps its own copy together with the three
// values, so a retry sends the same numbers.
ExtendWallClockLimitsOutboundTransaction::ExtendWallClockLimitsOutboundTransaction(
    ScheddStep *step, const string &machine, int64_t seconds, int hard, int soft)
    : OutboundStepTransAction(kExtend, ZQ_SOCKET_STREAM, step, WithoutLimit), machine_(machine),
      seconds_(seconds), hard_(hard), soft_(soft) {
    setRouteSource(ZQ_ROUTE_SCHEDD);
    setRouteTarget(ZQ_ROUTE_STARTD);
}

void ExtendWallClockLimitsOutboundTransaction::do_command() {
    const char *host = machine_.c_str();
    string id = step_ ? step_->stepId() : string();
    const char *step = id.c_str();
    dprintfx(D::JOBFLOW, "EXTEND_WALLCLOCK_LIMIT: Step %s enqueued to Startd on %s.\n", step, host);
    stream_->encode();
    // Failure is assumed until the end of the record has gone out, so each early return already
    // carries the right status.
    status_ = 0;
    if (!stream_->route(id)) {
        dprintfx(D::ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Step %s cannot send id to %s.  errno = %d.\n",
                 step, host, errno);
        return;
    }
    dprintfx(D::JOBFLOW, "EXTEND_WALLCLOCK_LIMIT: inc_sec %lld enqueued to Startd on %s.\n",
             static_cast<long long>(seconds_), host);
    // The order of the fields is the wire format: id, seconds as a 64-bit value, hard, then soft.
    // They make up one record, ended only after the last, so the receiver must read them in this
    // order and with these widths.
    if (!stream_->route(seconds_)) {
        dprintfx(D::ALWAYS,
                 "EXTEND_WALLCLOCK_LIMIT: Step %s cannot send inc_sec to %s.  errno = %d.\n", step,
                 host, errno);
        return;
    }
    dprintfx(D::JOBFLOW, "EXTEND_WALLCLOCK_LIMIT: inc_hard %d enqueued to Startd on %s.\n", hard_,
             host);
    if (!stream_->route(hard_)) {
        dprintfx(D::ALWAYS,
                 "EXTEND_WALLCLOCK_LIMIT: Step %s cannot send inc_hard to %s.  errno = %d.\n",
                 step, host, errno);
        return;
    }
    dprintfx(D::JOBFLOW, "EXTEND_WALLCLOCK_LIMIT: inc_soft %d enqueued to Startd on %s.\n", soft_,
             host);
    if (!stream_->route(soft_)) {
        dprintfx(D::ALWAYS,
                 "EXTEND_WALLCLOCK_LIMIT: Step %s cannot send inc_soft to %s.  errno = %d.\n",
                 step, host, errno);
        return;
    }
    if (!stream_->endofrecord(1)) {
        dprintfx(D::ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Cannot send endofrecord to %s. errno = %d.\n",
                 host, errno);
        return;
    }
    status_ = 1;
}
