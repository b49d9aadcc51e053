/*
 * Hands the job to the central manager, reads a binding id back, writes the reservation id built
 * from it into the job's steps and last reads an acknowledgement. All of it runs over one stream
 * in that fixed order, with status_ carrying the outcome: a zero after the send or after the
 * binding id ends the command before a step is changed. The new id is derived from the first
 * step's current one and given to the whole job.
 */
#include "schedd/commands/RecurringJobArrivedOutbound.h"

#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "runtime/store/JobQueue.h"
#include "runtime/stream/ZqStream.h"
#include "schedd/JobQueueTrace.h"
#include "schedd/LmDaemon.h"

namespace {
constexpr uint64_t kReservation = 0x100000000ULL;

Step *firstStep(Job *job) {
    JobStep::Cursor cursor = nullptr;
    return job ? job->getFirstJobStep(cursor) : nullptr;
}
}  // namespace

// With old "host.12.r.5" and binding 7 the scan from the end stops at index 8, the prefix is
// "host.12." and the result is "host.12.r.7". Feeding that back with binding 9 gives
// "host.12.r.9", so repeated bindings replace the number instead of piling up.
string RecurringJobArrivedOutboundTransaction::newReservationId(const string &old, int binding,
                                                                int *loc) {
    int at = -1;
    for (int i = old.length() - 1; i >= 0; --i)
        if (old.c_str()[i] == 'r') {
            at = i;
            break;
        }
    if (loc) *loc = at;
    string id = at > 0 ? old.substr(0, at) : string();
    return id + string::format("r.%d", binding);
}

void RecurringJobArrivedOutboundTransaction::do_command() {
    const char *id = job_ ? job_->id().c_str() : "";
    Step *first = firstStep(job_);
    const string reservation = first ? first->reservationId() : string();
    dprintfx(D::JOBFLOW, "stepsHaveTerminated: Job %s requeued to CM.\n", id);
    dprintfx(kReservation,
             "RecurringJobArrivedOutboundTransaction::do_command(), step->reservation_id = %s.\n",
             reservation.c_str());
    status_ = sendJob("stepsHaveTerminated: Error requeue job %s to CM.\n",
                      "stepsHaveTerminated: Error sending ending integer for job %s to CM.\n");
    if (!status_) return;

    int binding = 0;
    // The reply comes over the same stream, which must be switched to decoding before the first
    // read.
    stream_->decode();
    status_ = stream_->route(binding);
    dprintfx(kReservation, "stepsHaveTerminated: binding_oid = %d, errorCode = %d\n", binding,
             status_);
    if (!status_) {
        dprintfx(D::ALWAYS,
                 "stepsHaveTerminated: Cannot receive binding oid for job %s from CM Will "
                 "retry.\n",
                 id);
        return;
    }
    int loc = -1;
    string next = newReservationId(reservation, binding, &loc);
    dprintfx(kReservation, "stepsHaveTerminated: loc = %d.\n", loc);
    dprintfx(kReservation, "stepsHaveTerminated: new_reservation_id = %s.\n", next.c_str());
    giveStepsReservation(next);

    // The steps have been given the new id by now, so a failure here clears status_ but does not
    // undo them. The value of ack is not examined.
    int ack = 0;
    status_ = stream_->route(ack) && stream_->skiprecord();
    if (!status_)
        dprintfx(D::ALWAYS,
                 "stepsHaveTerminated: Cannot receive acknowledgement for job %s from CM Will "
                 "retry.\n",
                 id);
}

void RecurringJobArrivedOutboundTransaction::giveStepsReservation(const string &id) {
    static const char *const label = "void RecurringJobArrivedOutboundTransaction::do_command()";
    JobQueue *queue = LmDaemon::theLmDaemon ? LmDaemon::theLmDaemon->jobQueue() : nullptr;
    JobStep::Cursor cursor = nullptr;
    for (Step *step = job_->getFirstJobStep(cursor); step; step = job_->getNextJobStep(cursor)) {
        Semaphore &lock = step->stepLock();
        // Held across both the change and the store, so another holder of this lock does not find
        // the new id set but not yet offered to the queue.
        lock.p();
        step->setReservationId(id);
        JobQueueTrace trace(queue, step->id());
        // Without a queue the result is -1 and takes the path of a failed store: the step keeps
        // the id in memory, and the trace is not marked written.
        const int stored = queue ? queue->update(*step) : -1;
        lock.v();
        if (stored < 0) {
            dprintfx(D::ALWAYS,
                     "RES: RecurringJobArrivedOutboundTransaction: JobQueue update failed for Step "
                     "%s.\n",
                     step->id().c_str());
            continue;
        }
        trace.written(label);
    }
}

int RecurringJobArrivedOutboundTransaction::reInit(int) {
    return retryOrGiveUp(__PRETTY_FUNCTION__,
                         "stepsHaveTerminated(%s): Job %s tried to send to central manager %d "
                         "times. Giving up.\n",
                         "stepsHaveTerminated(%s): Queuing ResetCMOutboundTransaction to central "
                         "manager.\n");
}
