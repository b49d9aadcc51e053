// ScheddRegistry: the job-queue daemon's index of the jobs and steps it
// manages. The daemon object LmDaemon owns one and forwards to it under the
// same names (findStep, getStep, findJob, getJob, fetchJob, insertJob,
// insertStep, deleteJob, terminateJob, requeueStep, ...); the unlocked do*
// operations are virtual so that the daemon can replace them.
//
// Two B-trees keyed by id hold one reference on each of their records:
// the job tree (ScheddJob) and the step tree (ScheddStep), both guarded by
// globalScheddTreeLock, a read/write lock held only for the tree operation
// itself. A look-up returns its record with a reference for the caller,
// who takes the step lock only after the tree lock is released: no path
// takes a step lock while holding the tree lock.
//
// requeueStep is the only way a step changes state. It takes the step out
// of the per-state counters (under count_lock), changes the state and puts
// it back in (enqueueStep), where the entry actions of the state run:
// terminal steps are written to the history file and the job queue and
// advance their job's completed count; a step back in the queue sheds its
// dispatch data and its outstanding transactions. Callers of requeueStep,
// requeueStepFlags and enqueueStep hold the step lock.
#pragma once

#include <functional>
#include <unordered_map>
#include <vector>

#include "lib/BTreePath.h"
#include "runtime/model/BTree.h"
#include "runtime/sync/Semaphore.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"
#include "schedd/StepCounts.h"

class ScheddServices;

class ScheddRegistry {
  public:
    // The scheduler id of the built-in scheduler, the central manager.
    static constexpr const char *kBuiltInScheduler = "_Tarvek_scheduler_ID_";

    explicit ScheddRegistry(ScheddServices &services);
    virtual ~ScheddRegistry();
    ScheddRegistry(const ScheddRegistry &) = delete;
    ScheddRegistry &operator=(const ScheddRegistry &) = delete;

    // The trees' compare functions: the element's id against the key's
    // text.
    static int sj_compare(void *element, void *key);
    static int ss_compare(void *element, void *key);
    // A job of the built-in scheduler (its id, or none).
    static bool isBuiltInSchedulerJob(const Job *job);

    // Look-ups under the tree lock. The find forms take a reference for
    // the caller (released with rel_stepRef or rel_jobRef); the get forms
    // take none and create the record when it is missing.
    ScheddStep *findStep(LmStep *step, const char *label);
    ScheddStep *findStep(const string &id, const char *label);
    ScheddStep *getStep(LmStep *step, const char *label);
    ScheddJob *findJob(string &id);
    ScheddJob *getJob(LmJob *job);
    // The job of that id (no reference), or null after logging the job
    // tree.
    Job *fetchJob(string &id);

    // Unlocked forms, called with globalScheddTreeLock held.
    virtual ScheddStep *doFindStep(const string &id, const char *label);
    virtual ScheddStep *doFindStep(LmStep *step, const char *label);
    virtual ScheddStep *doGetStep(LmStep *step, const char *label);
    virtual ScheddJob *doFindJob(string &id);
    virtual void doDeleteJob(Job *job);
    virtual ScheddJob *doGetJob(LmJob *job);

    // 0 when the job and its steps are registered; 1 when the job is
    // refused (null, a duplicate id, the job-queue key of a job in the
    // trees, or a step that cannot be registered:
    // then the steps registered so far leave the trees and the counters).
    // recovery is 1 from the start-up scan. A job without an id of its own
    // is named host.number first. The job and all its steps go into the
    // trees in one hold of the tree lock, one search of the tree each.
    // What insertJob registered, for a caller that goes on with the job
    // (an arrival): the job's record and its first step's, each with a
    // reference for the caller (rel_jobRef, rel_stepRef).
    // A caller that goes on with every step (the start-up scan) names
    // steps instead: each step's record is added to it, in the job's
    // order, with a reference for the caller; job and firstStep stay null.
    struct Inserted {
        ScheddJob *job = nullptr;
        ScheddStep *firstStep = nullptr;
        std::vector<ScheddStep *> *steps = nullptr;
    };
    int insertJob(LmJob *job, int recovery, Inserted *inserted = nullptr);
    // Puts a new step that waits for machines to let go on the queues of
    // the machines still holding it.
    void syncNewStep(ScheddStep *record);
    // Takes the job and every step of it out of the trees.
    void deleteJob(Job *job);
    // Ends a job: history, job queue, trees. The job queue's result of
    // removing the job; 0 when nothing was removed or, with builtInOnly,
    // for the job of another scheduler, which stays.
    int terminateJob(Job *job, int writeHistory, bool builtInOnly);

    // State changes; the caller holds the step lock.
    void requeueStep(ScheddStep *record, int newState);
    void requeueStepFlags(ScheddStep *record, int flags, long userHoldTime, long lastHoldTime,
                          long lastSystemHoldTime);
    void dequeueStep(ScheddStep *record);
    void setStepCounts(Step *step);
    void enqueueStep(ScheddStep *record);
    // Requeues every step into its own state (end of start-up recovery).
    void requeueAllSteps();

    // Walks for the daemon's dumps and its shutdown; the caller holds
    // globalScheddTreeLock.
    int jobCountLocked();
    // The records of the built-in scheduler's jobs (scheduler id exactly
    // kBuiltInScheduler) in key order, each with a reference for the
    // caller. Takes the tree lock for the walk only.
    std::vector<ScheddJob *> builtInSchedulerJobs(const char *label);
    // The records of the jobs keep admits (null: every job) in key order,
    // each with a reference for the caller; the tree lock is held for the
    // walk only.
    std::vector<ScheddJob *> selectJobs(const std::function<bool(ScheddJob *)> &keep,
                                        const char *label);
    // The shutdown's end of the trees: every job and step leaves them at
    // once, with one walk of each tree, and the trees' references go. The
    // jobs are not ended (the job queue keeps them for the next start) and
    // no scheduler hears of them. Takes the tree lock. atExit: the process
    // ends next, and the job records released last are left to its end
    // (ScheddJob::rel_jobRefAtExit).
    void releaseAll(const char *label, bool atExit = false);
    // Stops the heartbeat of every job in the job tree that has one (one
    // walk; the timers are waited for outside the tree lock).
    void stopHeartbeats(const char *label);
    // Every step record, each with a reference for the caller, taken under
    // the shared tree lock, which is released before the caller locks any
    // step (step locks are never taken while the tree lock is held).
    std::vector<ScheddStep *> referencedSteps(const char *label);

    void displayScheddStepTree(const char *label);
    void displayScheddJobTree(const char *label);

    // A copy of the counters, read under count_lock.
    StepCounts stepCounts();

    Semaphore globalScheddTreeLock{1, 0};
    Semaphore count_lock{1, 0};

  private:
    void countStep(Step *step, int delta, const char *label);
    void enterTerminalState(ScheddStep *record, int state);
    void enterIdleState(ScheddStep *record);
    void returnJobKeyOf(LmStep *step);
    // A new record for every step of job in the step tree (the tree lock
    // held exclusively), in the job's order; false when a step cannot be
    // registered (its id is registered already), logged.
    bool insertStepsLocked(LmJob *job, ScheddJob *jobRecord, std::vector<ScheddStep *> &records);
    // The new record of job, put where a search of the job tree that did
    // not find it ended (path).
    ScheddJob *newJobRecordAt(SimpleVector<BT_Path::PList> &path, LmJob *job);
    // The new record of step, put where a search of the step tree that did
    // not find it ended (path), with the tree's reference on it; it takes
    // over a reference on its job's record (null: none) that the caller took.
    ScheddStep *newStepRecordAt(SimpleVector<BT_Path::PList> &path, LmStep *step,
                                ScheddJob *jobRecord);

    void lockTreeShared(const char *label);
    void lockTreeExclusive(const char *label);
    void unlockTree(const char *label);

    ScheddServices &services_;
    BTree jobTree_{sj_compare};
    BTree stepTree_{ss_compare};
    BTreePath<ScheddJob, string> jobs_{&jobTree_};
    BTreePath<ScheddStep, string> steps_{&stepTree_};
    // The job-queue key of each job in the job tree (keys above 0), under
    // globalScheddTreeLock: the key names the job's records and spool
    // files, so no two jobs in the trees share one.
    std::unordered_map<int, const Job *> keys_;
    StepCounts counts_;
};
