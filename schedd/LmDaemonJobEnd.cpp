// The job end, on a thread of its own once the registry counts the last
// step of a job as ended: the job's cluster output files are copied, then
// a job bound to a recurring reservation with occurrences left is re-armed
// (every step idle again, the central manager told with RecurringJobArrived)
// and any other job is taken out of the queue. The whole run holds the
// job's write lock.
#include <cerrno>
#include <cstring>
#include <ctime>

#include "runtime/base/Log.h"
#include "runtime/model/Reservation.h"
#include "runtime/store/JobQueue.h"
#include "runtime/store/ReservationQueue.h"
#include "runtime/sync/Thread.h"
#include "schedd/JobEndReservation.h"
#include "schedd/JobQueueTrace.h"
#include "schedd/LmDaemon.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"
#include "schedd/StatusStoreScope.h"
#include "schedd/commands/RecurringJobArrivedOutbound.h"

namespace {
constexpr const char *kEndLabel = "void LmDaemon::stepsHaveTerminated(ScheddJob*)";

void stepsTerminatedThread(void *arg) {
    auto *job = static_cast<ScheddJob *>(arg);
    if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->stepsHaveTerminated(job);
    job->rel_jobRef("stepsTerminatedThread");
}

Step *firstStepOf(Job *job) {
    JobStep::Cursor at = nullptr;
    return job->getFirstJobStep(at);
}
}  // namespace

void LmDaemon::startStepsTerminatedThread(ScheddJob *job) {
    static const char *const fn = "int LmDaemon::startStepsTerminatedThread(ScheddJob*)";
    if (!job) return;
    job->get_ref(fn);
    // The job ends once its steps' ends are stored for good.
    StatusStoreScope::afterDurable([job] {
        const int rc = Thread::start(stepsTerminatedThread, job, "stepsTerminatedThread");
        const char *id = job->job() ? job->job()->id().c_str() : "";
        if (rc >= 0) {
            dprintfx(D::JOBFLOW,
                     "%s: Thread TI-%d successfully started to complete job termination for job %s.\n",
                     fn, rc, id);
            return;
        }
        if (rc != -99)
            dprintfx(D::ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                     fn, Thread::active_thread_count(), Thread::errorText(rc).c_str());
        dprintfx(D::ALWAYS, "%s: Cannot start thread to complete job termination for job %s, rc = %d\n",
                 fn, id, rc);
        job->rel_jobRef(fn);
    });
}

void LmDaemon::stepsHaveTerminated(ScheddJob *record) {
    LmJob *job = record->job();
    if (!job) return;
    // The copy waits for a child process: it runs before the job's lock is
    // taken, so that nobody who reads the job waits for it.
    if (!copyOutputFilesAtJobEnd(record)) return;
    // A re-arm's step stores are waited for once the job's lock is let go.
    StatusStoreScope stores(jobQueue_);
    record->Lock(kEndLabel);

    UiList<Reservation> reservations;
    if (reservationQueue_) reservationQueue_->scan_all(reservations);
    Step *first = firstStepOf(job);
    const bool rearm =
        first && rearmsForReservation(first->reservationId(), reservations, time(nullptr));

    if (ScheddRegistry::isBuiltInSchedulerJob(job)) clearSpoolDirectory(job, rearm ? 0 : 1);
    if (rearm)
        rearmJob(record);
    else
        registry_.terminateJob(job, 1, true);

    while (Reservation *r = reservations.delete_first()) delete r;
    record->UnLock(kEndLabel);
}

void LmDaemon::rearmJob(ScheddJob *record) {
    LmJob *job = record->job();
    JobStep::Cursor at = nullptr;
    for (Step *s = job->getFirstJobStep(at); s; s = job->getNextJobStep(at)) {
        ScheddStep *step = registry_.findStep(s->id(), kEndLabel);
        if (!step) continue;
        step->Lock(kEndLabel);
        LmStep *lm = step->step();
        lm->setHistoryWritten(0);
        lm->vacateAfterCkpt = false;
        lm->holdAfterCkpt = false;
        lm->restoreStepToIdle(true);
        step->countedEnded = false;
        registry_.requeueStep(step, Step::STATE_IDLE);
        if (jobQueue_) {
            JobQueueTrace trace(jobQueue_, lm->id());
            JobQueue::Pending *pending = StatusStoreScope::pendingSlot(jobQueue_);
            if (jobQueue_->update(*lm, pending) < 0) {
                const int e = errno;
                dprintfx(D::ALWAYS, "%s: Cannot store step %s, errno = %d (%s)\n", kEndLabel,
                         lm->id().c_str(), e, strerror(e));
            } else {
                if (pending) StatusStoreScope::written(jobQueue_, *pending);
                trace.written(kEndLabel);
            }
        }
        step->UnLock(kEndLabel);
        step->rel_stepRef(kEndLabel);
    }
    record->restoreJobToIdle();
    // The central manager hears of the job once its idle steps are stored
    // (within the job-end thread, which holds the job).
    StatusStoreScope::afterDurable([this, record] {
        queueJobUpdateToNegotiator(new RecurringJobArrivedOutboundTransaction(record));
    });
}
