/*
 * Keeps jobs and steps in two trees ordered by id and applies job events to them. Objects are
 * shared by reference count: a find hands out a reference that has to be given back on every way
 * out, and a replaced object lives until its last holder lets go. Adding stores the job first and
 * its steps second. Replacing or deleting a job collects its step ids under the job's lock, then
 * works on the step tree under one write hold. Fields of a stored object change under that
 * object's own write lock.
 */
#include "resmgr/JobStepStore.h"

#include "resmgr/ResMgrLocks.h"
#include "runtime/model/RmEvents.h"

namespace {
constexpr const char *kStepsLock = "steppath.lock";

// Reduces a comparison to -1, 0 or 1, so -37 becomes -1 and the trees see an order but no
// distance.
int sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// The id of an event's job or step: the part before the first "@".
string truncatedAtAt(const string &id) {
    // "s.4@m" gives "s.4"; an id without "@" comes back whole, and one that begins with "@" gives
    // an empty key.
    const char *text = id.c_str();
    const char *at = strchr(text, '@');
    return at ? string(text, static_cast<int>(at - text)) : id;
}

// A job's or step's own lock for write, traced as the model traces it.
class JobWrite {
  public:
    // The job is borrowed: the caller's reference must outlast this object, because the destructor
    // still reads the job's id and lock.
    JobWrite(Job *job, const char *fn) : job_(job), fn_(fn) {
        dprintfx(D::LOCKS, "%s: Attempting to lock Job %s for write, value = %d\n", fn_,
                 job_->id().c_str(), job_->jobLock().value());
        job_->jobLock().p();
        dprintfx(D::LOCKS, "%s: Got Job write lock, value = %d\n", fn_, job_->jobLock().value());
    }
    ~JobWrite() {
        dprintfx(D::LOCKS, "%s: Releasing lock on Job %s , value = %d\n", fn_, job_->id().c_str(),
                 job_->jobLock().value());
        job_->jobLock().v();
    }
    // A copy would release the same lock a second time.
    JobWrite(const JobWrite &) = delete;
    JobWrite &operator=(const JobWrite &) = delete;

  private:
    Job *job_;
    const char *fn_;
};

// Declared after a JobWrite in the same block, it is destroyed first, so the step's lock is given
// up before the job's.
class StepWrite {
  public:
    StepWrite(Step *step, const char *fn, int line) : step_(step), fn_(fn), line_(line) {
        dprintfx(D::LOCKS, "%s-%d: Attempting to lock Step %s for write, value = %d\n", fn_, line_,
                 step_->id().c_str(), step_->stepLock().value());
        step_->stepLock().p();
        dprintfx(D::LOCKS, "%s: Got Step write lock, value = %d\n", fn_, step_->stepLock().value());
    }
    ~StepWrite() {
        dprintfx(D::LOCKS, "%s-%d: Releasing lock on Step %s , value = %d\n", fn_, line_,
                 step_->id().c_str(), step_->stepLock().value());
        step_->stepLock().v();
    }
    StepWrite(const StepWrite &) = delete;
    StepWrite &operator=(const StepWrite &) = delete;

  private:
    Step *step_;
    const char *fn_;
    int line_;
};
}  // namespace

JobStepStore::JobStepStore() : steps_(stepCompare), jobs_(jobCompare) {}

// The stored element comes first and the sought id second; swapping them would turn the tree's
// order round.
int JobStepStore::stepCompare(void *element, void *key) {
    return sign(strcmpx(static_cast<Step *>(element)->id().c_str(),
                        static_cast<string *>(key)->c_str()));
}

int JobStepStore::jobCompare(void *element, void *key) {
    return sign(strcmpx(static_cast<Job *>(element)->id().c_str(),
                        static_cast<string *>(key)->c_str()));
}

std::vector<string> JobStepStore::stepIdsOf(Job *job) {
    std::vector<string> ids;
    // The ids are copied so that the job's lock is given up before a caller takes the step tree's.
    // The job's list may change afterwards, so callers look each id up again and allow for a miss.
    job->jobLock().pr();
    JobStep::Cursor cursor = nullptr;
    for (Step *s = job->getFirstJobStep(cursor); s; s = job->getNextJobStep(cursor))
        ids.push_back(s->id());
    job->jobLock().v();
    return ids;
}

Step *JobStepStore::findStep(const string &id) { return steps_.find(id); }

int JobStepStore::addJob(Job *job) {
    static const char *const fn = "int ResMgrDaemon::addJob(Job*)";
    const string id = job->id();
    // The do_ calls run under a lock the caller already holds; the plain find and dequeue are
    // called without it.
    jobs_.lock().p();
    const int added = jobs_.do_enqueue(job, id);
    jobs_.lock().v();
    if (!added) {
        dprintfx(D::ALWAYS, "%s: Job %s already exists in jobpath\n", fn, id.c_str());
        return -1;
    }
    dprintfx(D::GENERAL, "%s: Job %s added to jobpath\n", fn, id.c_str());
    ResMgrLocks::writeLock(steps_.lock(), kStepsLock, fn);
    JobStep::Cursor cursor = nullptr;
    for (Step *s = job->getFirstJobStep(cursor); s; s = job->getNextJobStep(cursor)) {
        // A step id that is already taken keeps its old entry and the loop goes on; the job still
        // counts as added and the result is 0.
        if (steps_.do_enqueue(s, s->id()))
            dprintfx(D::GENERAL, "%s: Step %s added to steppath\n", fn, s->id().c_str());
        else
            dprintfx(D::ALWAYS, "%s: Step %s already exists in steppath\n", fn, s->id().c_str());
    }
    ResMgrLocks::release(steps_.lock(), kStepsLock, fn);
    return 0;
}

int JobStepStore::updateJob(Job *job) {
    static const char *const fn = "int ResMgrDaemon::updateJob(Job*)";
    // The reference from find keeps the old job alive after the dequeue, while its step ids are
    // still to be read.
    Job *stored = jobs_.find(job->id());
    if (!stored) {
        dprintfx(D::GENERAL, "%s: Job %s does not exists in jobpath, job will be added\n", fn,
                 job->id().c_str());
        return addJob(job);
    }
    jobs_.dequeue(job->id());
    const std::vector<string> ids = stepIdsOf(stored);
    ResMgrLocks::writeLock(steps_.lock(), kStepsLock, fn);
    for (const string &id : ids) {
        // A step of that id that is another job's stays.
        Step *s = steps_.do_find(id);
        if (s && s->job() == stored) steps_.do_dequeue(id);
        // do_find took a reference whether or not the step was then removed, so it is given back
        // in both cases.
        if (s) s->rel_ref(fn);
    }
    ResMgrLocks::release(steps_.lock(), kStepsLock, fn);
    stored->rel_ref(fn);
    // The old job must be out of its tree by now, or addJob would refuse the new one as a
    // duplicate.
    return addJob(job);
}

int JobStepStore::deleteJob(const string &id) {
    static const char *const fn = "int ResMgrDaemon::deleteJob(String&)";
    Job *job = jobs_.find(id);
    if (!job) {
        dprintfx(D::ALWAYS, "%s: Job %s not in jobpath Btree\n", fn, id.c_str());
        return -1;
    }
    const std::vector<string> ids = stepIdsOf(job);
    ResMgrLocks::writeLock(steps_.lock(), kStepsLock, fn);
    // Checks the steps before removing the first one, under the same write hold. With s.0 idle and
    // s.1 running, the loop leaves at s.1 with -2 and s.0 is still stored; a single combined loop
    // would already have taken s.0 out.
    for (const string &stepId : ids) {
        Step *s = steps_.do_find(stepId);
        if (!s) continue;
        if (s->isRunningLike()) {
            dprintfx(D::ALWAYS, "%s: Job %s not deleted because step %s in %s state\n'", fn,
                     id.c_str(), stepId.c_str(), Step::stateName(s->state()));
            s->rel_ref(fn);
            job->rel_ref(fn);
            ResMgrLocks::release(steps_.lock(), kStepsLock, fn);
            return -2;
        }
        s->rel_ref(fn);
    }
    for (const string &stepId : ids) {
        Step *s = steps_.do_find(stepId);
        if (!s) continue;
        // A step of that id that is another job's stays.
        const bool ours = s->job() == job;
        // The owner is compared before this line because s must not be touched once its reference
        // is gone.
        s->rel_ref(fn);
        if (ours && steps_.do_dequeue(stepId))
            dprintfx(D::GENERAL, "%s: Step %s removed from steppath\n", fn, stepId.c_str());
    }
    ResMgrLocks::release(steps_.lock(), kStepsLock, fn);
    // The job leaves after its steps, so that none of them stays stored without it.
    jobs_.dequeue(id);
    job->rel_ref(fn);
    dprintfx(D::GENERAL, "%s: Job %s removed from jobpath\n", fn, id.c_str());
    return 0;
}

int JobStepStore::updateStep(Step *step) {
    static const char *const fn = "int ResMgrDaemon::updateStep(Step*)";
    const string id = step->id();
    Step *stored = steps_.find(id);
    Job *job = stored ? stored->job() : nullptr;
    if (!job) {
        // A stored step without its job is not replaced: there is no list
        // to put the new one in.
        dprintfx(D::GENERAL, "%s: Step %s not found, step can not be updated\n", fn, id.c_str());
        if (stored) stored->rel_ref(fn);
        return -1;
    }
    // The store keeps the job while the step is stored; this reference
    // keeps it past the removal below.
    job->get_ref(fn);
    {
        // The inner block ends both holds before the references below are dropped, since their
        // destructors still use the job and the step.
        JobWrite jobHold(job, fn);
        StepWrite stepHold(stored, fn, __LINE__);
        // The old entry has to go first: do_enqueue refuses an id that the tree still holds.
        steps_.dequeue(id);
        // The list keeps the new step before the old one's reference goes.
        job->addStep(step);
        job->removeStep(stored);
        steps_.lock().p();
        steps_.do_enqueue(step, id);
        steps_.lock().v();
    }
    job->rel_ref(fn);
    stored->rel_ref(fn);
    return 0;
}

int JobStepStore::changeStepState(const JobStateChangeRmEvent &record) {
    static const char *const fn =
        "int ResMgrDaemon::changeStepState(zqr_state_change_event_data_t*)";
    const string key = truncatedAtAt(record.stepId);
    Step *step = steps_.find(key);
    if (!step) {
        dprintfx(D::ALWAYS, "%s: Step %s not found\n", fn, key.c_str());
        return -1;
    }
    {
        StepWrite hold(step, fn, __LINE__);
        // Traces the change as the model does, and only a change.
        step->state(record.state);
        step->setCompletionTime(record.completionTime);
        step->setCompletionCode(record.completionCode);
        // An event without usage figures leaves the step's totals as they are.
        if (record.usage) step->usageTotal() = *record.usage;
    }
    step->rel_ref(fn);
    return 0;
}

int JobStepStore::changeJobMgr(const string &id, const string &jobManager) {
    static const char *const fn = "int ResMgrDaemon::changeJobMgr(String&, String&)";
    Job *job = jobs_.find(id);
    if (!job) {
        dprintfx(D::ALWAYS, "%s: Job %s not in jobpath Btree\n", fn, id.c_str());
        return -1;
    }
    {
        // The job tree's lock is not held here; the reference from find keeps the job in being
        // while its own lock is awaited.
        JobWrite hold(job, fn);
        job->setJobManager(jobManager);
    }
    job->rel_ref(fn);
    return 0;
}

std::vector<JobStepStore::Held> JobStepStore::heldSteps(const char *label) {
    std::vector<Held> held;
    ResMgrLocks::readLock(steps_.lock(), "global_steppath", label);
    held.reserve(static_cast<size_t>(steps_.count()));
    steps_.do_forEach([&](Step *s) {
        // Taken while the read lock still keeps the entry in the tree, so the list stays usable
        // after the release even if the job is deleted meanwhile.
        s->get_ref(label);
        Job *job = s->job();
        if (job) job->get_ref(label);
        held.push_back({s, job});
    });
    ResMgrLocks::release(steps_.lock(), "global_steppath", label);
    return held;
}

// Gives back what heldSteps took, skipping the job where a step had none, and empties the list so
// that a second call releases nothing twice.
void releaseHeld(std::vector<JobStepStore::Held> &held, const char *label) {
    for (JobStepStore::Held &h : held) {
        if (h.job) h.job->rel_ref(label);
        h.step->rel_ref(label);
    }
    held.clear();
}
