// The resource manager's copy of the jobs and steps that the job-queue
// daemons hold, changed only by their job events and read by the job
// queries. Two stores keyed by id: every stored step belongs to a stored
// job, and every step of a stored job is stored, unless a step of the same
// id was stored before its job came. Nothing is written to disk.
//
// Locks: the step store's ("steppath.lock" for the events,
// "global_steppath" for the queries) and the job store's ("jobpath"), never
// both at once; then a job's lock before its step's.
#pragma once

#include <vector>

#include "resmgr/BTreeManager.h"
#include "runtime/base/String.h"

class Job;
class JobStateChangeRmEvent;
class Step;

class JobStepStore {
  public:
    JobStepStore();

    // 0 added; -1 a job of this id is stored already (nothing changes).
    int addJob(Job *job);
    // Takes a stored job of the same id and its steps out, then adds.
    int updateJob(Job *job);
    // 0 deleted; -1 not stored; -2 kept because a step is running.
    int deleteJob(const string &id);
    // 0 replaced; -1 no stored step of this id (or one without its job).
    int updateStep(Step *step);
    // 0 changed; -1 no stored step of the record's step id.
    int changeStepState(const JobStateChangeRmEvent &record);
    // 0 changed; -1 not stored.
    int changeJobMgr(const string &id, const string &jobManager);

    // The job or step of that id with a reference for the caller, or null.
    Job *findJob(const string &id) { return jobs_.find(id); }
    Step *findStep(const string &id);
    // Every stored step in id order, each with its job, referenced for the
    // caller (step and job alike) under one read hold of the step store.
    struct Held {
        Step *step;
        Job *job;
    };
    std::vector<Held> heldSteps(const char *label);
    // The stored steps of the job that accept answers true for, each with
    // a reference for the caller; nothing when the job is not stored.
    template <class F>
    void scanSteps(std::vector<Step *> &out, const string &jobId, F &&accept);

    int jobCount() const { return jobs_.count(); }
    int stepCount() const { return steps_.count(); }

  private:
    static int stepCompare(void *element, void *key);
    static int jobCompare(void *element, void *key);
    // The ids of the job's steps, read under the job's lock.
    static std::vector<string> stepIdsOf(Job *job);

    BTreeManager<Step, string> steps_;
    BTreeManager<Job, string> jobs_;
};

void releaseHeld(std::vector<JobStepStore::Held> &held, const char *label);

#include "resmgr/JobStepStoreScan.h"
