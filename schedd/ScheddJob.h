// ScheddJob: the registry's record of one job. It holds a reference on the
// job, counts the job's steps that have ended, and for an interactive job
// owns the heartbeat timer that watches the job's submitting process. The
// record is reference counted (the job tree holds one reference, every
// step record one, every look-up one for its caller) and deletes itself
// with its last reference.
#pragma once

#include "runtime/sync/Semaphore.h"
#include "schedd/LmJob.h"

class IntervalTimer;
class ScheddServices;

class ScheddJob {
  public:
    ScheddJob(LmJob *job, ScheddServices &services);
    virtual ~ScheddJob();
    ScheddJob(const ScheddJob &) = delete;
    ScheddJob &operator=(const ScheddJob &) = delete;

    // The count after the change; the record is deleted at 0.
    virtual int get_ref(const char *label);
    virtual int rel_ref(const char *label);
    virtual int display_ref();
    // rel_ref with the job reference trace line.
    int rel_jobRef(const char *label);
    // The same for a process about to end: a batch job's record that this
    // releases last is left to the end of the process rather than freed
    // piece by piece (its lines are the same; the job stays in the job
    // queue, which is durable). An interactive job's is freed as always.
    int rel_jobRefAtExit(const char *label);

    // The job's own lock: for write by whoever changes the job's fields,
    // shared by whoever routes the job.
    void Lock(const char *label);
    void ShareLock(const char *label);
    void UnLock(const char *label);

    LmJob *job() const { return job_; }
    // The number of the job's steps when the record was built.
    int stepCount() const { return stepCount_; }
    // Steps of the job that have reached a terminal state since then.
    int completedCount();
    // Counts one more ended step; true when every step has ended.
    bool incrementCompletedCount();
    // The job runs again: no step counts as ended.
    void restoreJobToIdle();

    // Set when an API client asks for the interactive job to be completed.
    int completeRequested = 0;

    // Stops the heartbeat timer, if any, and waits until its action is
    // done.
    void stopHeartbeat();
    // The heartbeat timer (null for a job without one).
    IntervalTimer *heartbeatTimer() const { return heartbeatTimer_; }

  private:
    int releaseJobRef(const char *label, bool free);

    LmJob *job_;
    ScheddServices &services_;
    int stepCount_;
    int completedCount_ = 0;
    IntervalTimer *heartbeatTimer_ = nullptr;
    Semaphore refLock_{1, 0};
    int refCount_ = 0;
    Semaphore completedStepCount_lock{1, 0};
};
