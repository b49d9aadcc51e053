// ScheddServices: what the job and step registry asks of the rest of the
// job-queue daemon. The daemon object (LmDaemon) provides it: the history
// file, the job queue, the job-key pool, the reports to the central
// managers and to the registered schedulers, the job-end thread and the
// grid log, and the switches that decide when they are used.
//
// The registry calls these with the step's lock held where a step is
// concerned. Only queueJobDeleteEvent (the registration manager's lock) and
// deleteApiQueue (machine locks, from the end of a job's record) may be
// called with globalScheddTreeLock held; none of them may take the tree
// lock or a step lock.
#pragma once

#include "runtime/base/String.h"

class IntervalTimer;
class Job;
class JobQueue;
class ScheddJob;
class ScheddStep;
class Step;

class ScheddServices {
  public:
    virtual ~ScheddServices() = default;

    // Bit 0 of the daemon's accounting flags.
    virtual bool jobAccountingOn() = 0;
    // 0 not drained, 1 drained, 2 draining, 3 and 4 flushing.
    virtual int drainState() = 0;

    // Appends the step to the job history file; a written record sets the
    // step's history-written mark.
    virtual void appendJobHistory(Step *step) = 0;
    // Stores the step in the job queue as if it were in state.
    virtual void storeCompleteStepStatus(Step *step, int state) = 0;
    // Gives the step's job key back to the daemon's job-key pool.
    virtual void returnJobKey(Step *step, int key) = 0;
    // Starts the job-end thread of a job whose steps have all ended.
    virtual void startStepsTerminatedThread(ScheddJob *job) = 0;
    // Reports the step in state to the central manager of each of its
    // step clusters.
    virtual void tellClusterCMs(ScheddStep *step, int state) = 0;
    // Records the step's entry into state in the grid log.
    virtual void writeGlobusLogFile(ScheddStep *step, int state) = 0;

    // Queues the job-delete event for the registered schedulers (under
    // the registration manager's write lock).
    virtual void queueJobDeleteEvent(const string &schedulerId, const string &fullId) = 0;
    // Ends the credential proxies of the job's user.
    virtual void purgeCredentialProxies(Job *job) = 0;
    // The daemon's job queue; null while it has none.
    virtual JobQueue *jobQueue() = 0;

    // The heartbeat timer of an interactive job (not started), or null.
    virtual IntervalTimer *createHeartbeatTimer(ScheddJob *job) = 0;
    // Deletes the "API" transaction queue of an interactive job's
    // listening port on the machine of its submitting host.
    virtual void deleteApiQueue(Job *job) = 0;
};
