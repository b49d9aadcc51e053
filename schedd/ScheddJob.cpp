/*
 * Keeps a job's record alive by counting references, wraps the job's lock in trace lines and
 * counts ended steps. The reference count and the ended-step count each have a semaphore of their
 * own, separate from the job's lock. A new record starts with no references, so its first holder
 * must call get_ref before anything releases one. Releases through rel_jobRef and rel_jobRefAtExit
 * meet in releaseJobRef, which decides whether the last one frees the record.
 */
#include "schedd/ScheddJob.h"

#include "runtime/base/Error.h"
#include "runtime/base/Log.h"
#include "runtime/process/Timer.h"
#include "schedd/ReleasedId.h"
#include "schedd/ScheddServices.h"

namespace {
constexpr int kHeartbeatMs = 60000;
constexpr int kLockLine = 105;
constexpr int kUnlockLine = 109;
}  // namespace

// The step count is taken once, here; steps the job gains later do not change when it counts as
// complete.
ScheddJob::ScheddJob(LmJob *job, ScheddServices &services)
    : job_(job), services_(services), stepCount_(job ? job->stepCount() : 0) {
    if (job_) job_->get_ref("ScheddJob::ScheddJob(LmJob*)");
    if (job_ && job_->isInteractive()) {
        heartbeatTimer_ = services_.createHeartbeatTimer(this);
        if (heartbeatTimer_) heartbeatTimer_->update_interval(kHeartbeatMs);
    }
}

ScheddJob::~ScheddJob() {
    // The timer was created with this record, so its action must have ended before the timer and
    // the record go.
    stopHeartbeat();
    delete heartbeatTimer_;
    // The job is still needed for this test and call, so its reference is released last.
    if (job_ && job_->isInteractive()) services_.deleteApiQueue(job_);
    if (job_) job_->rel_ref("ScheddJob::~ScheddJob()");
}

void ScheddJob::stopHeartbeat() {
    if (!heartbeatTimer_) return;
    heartbeatTimer_->update_interval(0);
    heartbeatTimer_->wait_till_inactive();
}

int ScheddJob::get_ref(const char *) {
    SemaphoreWriteGuard guard(refLock_);
    return ++refCount_;
}

int ScheddJob::rel_ref(const char *) {
    int count;
    {
        // The guard's scope ends before the delete below, since the semaphore is a member of the
        // record. The decision uses the local count, because another holder may free the record
        // once the lock is open.
        SemaphoreWriteGuard guard(refLock_);
        count = --refCount_;
    }
    ZQ_ASSERT(count >= 0);  // a holder released a reference it never took
    if (count == 0) delete this;
    return count;
}

int ScheddJob::display_ref() {
    SemaphoreWriteGuard guard(refLock_);
    return refCount_;
}

int ScheddJob::rel_jobRef(const char *label) {
    return releaseJobRef(label, true);
}

int ScheddJob::rel_jobRefAtExit(const char *label) {
    return releaseJobRef(label, job_ && job_->isInteractive());
}

int ScheddJob::releaseJobRef(const char *label, bool free) {
    // Stands in for the id when the record has no job; it is allocated once and kept for the life
    // of the process.
    static const string *const none = new string();
    ReleasedId id(job_ ? job_->id() : *none);
    int count;
    if (free) {
        count = rel_ref(label);
    } else {
        // Drops the count without deleting, so a record that reaches zero here stays in memory.
        SemaphoreWriteGuard guard(refLock_);
        count = --refCount_;
    }
    if (count == 0)
        dprintfx(D::ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", label,
                 id.c_str(), count);
    else
        dprintfx(D::LOCKS, "%s: Job %s, jobRef count decremented to %d.\n", label, id.c_str(),
                 count);
    return count;
}

void ScheddJob::Lock(const char *label) {
    // A record without a job only logs, here as in ShareLock and UnLock, so callers can pair the
    // calls without testing for a job.
    if (!job_) {
        dprintfx(D::LOCKS, "%s: Attempt to lock null Job exclusive at line %d\n", label, kLockLine);
        return;
    }
    Semaphore &lock = job_->jobLock();
    dprintfx(D::LOCKS, "%s: Attempting to lock Job %s for write, value = %d\n", label,
             job_->id().c_str(), lock.value());
    lock.p();
    dprintfx(D::LOCKS, "%s: Got Job write lock, value = %d\n", label, lock.value());
}

void ScheddJob::ShareLock(const char *label) {
    if (!job_) {
        dprintfx(D::LOCKS, "%s: Attempt to lock null Job shared at line %d\n", label, kLockLine);
        return;
    }
    Semaphore &lock = job_->jobLock();
    dprintfx(D::LOCKS, "%s: Attempting to lock Job %s for read, value = %d\n", label,
             job_->id().c_str(), lock.value());
    lock.pr();
    dprintfx(D::LOCKS, "%s: Got Job read lock, value = %d\n", label, lock.value());
}

void ScheddJob::UnLock(const char *label) {
    if (!job_) {
        dprintfx(D::LOCKS, "%s: Attempt to release lock on null Job at line %d\n", label,
                 kUnlockLine);
        return;
    }
    Semaphore &lock = job_->jobLock();
    dprintfx(D::LOCKS, "%s: Releasing lock on Job %s , value = %d\n", label, job_->id().c_str(),
             lock.value());
    lock.v();
}

int ScheddJob::completedCount() {
    SemaphoreWriteGuard guard(completedStepCount_lock);
    return completedCount_;
}

bool ScheddJob::incrementCompletedCount() {
    static const char *const fn = "int ScheddJob::incrementCompletedCount()";
    dprintfx(D::LOCKS, "%s: Attempting to lock completedStepCount_lock for writing, value = %d\n",
             fn, completedStepCount_lock.value());
    completedStepCount_lock.p();
    dprintfx(D::LOCKS, "%s: Got completedStepCount_lock, value = %d\n", fn,
             completedStepCount_lock.value());
    int completed = ++completedCount_;
    // Count and total are compared from values taken under the lock, so two steps ending together
    // cannot both see the last one. With three steps the calls return false, false, true; a fourth
    // would return false again.
    int steps = stepCount_;
    dprintfx(D::LOCKS, "%s: Releasing lock on completedStepCount_lock, value = %d\n", fn,
             completedStepCount_lock.value());
    completedStepCount_lock.v();
    return completed == steps;
}

void ScheddJob::restoreJobToIdle() {
    SemaphoreWriteGuard guard(completedStepCount_lock);
    completedCount_ = 0;
}
