/*
 * Walks over the whole job and step trees, for callers that need many records at once. The walks
 * gather records into a list under the tree lock and do the slower work after it is released.
 * Records that stay in the trees get a reference first, so they survive a removal in between;
 * releaseAll instead takes over the references the trees held.
 */
#include "schedd/ScheddRegistry.h"

#include <vector>

int ScheddRegistry::jobCountLocked() { return jobTree_.count(); }

std::vector<ScheddJob *> ScheddRegistry::builtInSchedulerJobs(const char *label) {
    std::vector<ScheddJob *> jobs;
    lockTreeExclusive(label);
    SimpleVector<BT_Path::PList> path(0, 5);
    for (ScheddJob *r = jobs_.locate_first(path); r; r = jobs_.locate_next(path)) {
        // The id must match exactly: a job with an empty scheduler id is passed over here, though
        // isBuiltInSchedulerJob accepts it.
        if (!r->job() || r->job()->schedulerId() != kBuiltInScheduler) continue;
        r->get_ref(label);
        jobs.push_back(r);
    }
    unlockTree(label);
    return jobs;
}

std::vector<ScheddJob *> ScheddRegistry::selectJobs(const std::function<bool(ScheddJob *)> &keep,
                                                    const char *label) {
    std::vector<ScheddJob *> jobs;
    lockTreeExclusive(label);
    SimpleVector<BT_Path::PList> path(0, 5);
    for (ScheddJob *r = jobs_.locate_first(path); r; r = jobs_.locate_next(path)) {
        // keep runs with the tree lock held exclusively, so it must not take a step lock or call a
        // look-up that locks the tree. It is not called for a record without a job.
        if (!r->job() || (keep && !keep(r))) continue;
        r->get_ref(label);
        jobs.push_back(r);
    }
    unlockTree(label);
    return jobs;
}

void ScheddRegistry::releaseAll(const char *label, bool atExit) {
    std::vector<ScheddStep *> steps;
    std::vector<ScheddJob *> jobs;
    lockTreeExclusive(label);
    steps.reserve(stepTree_.count());
    jobs.reserve(jobTree_.count());
    {
        SimpleVector<BT_Path::PList> path(0, 5);
        // No reference is added: the lists take over the trees' own, which are released below.
        for (ScheddStep *r = steps_.locate_first(path); r; r = steps_.locate_next(path))
            steps.push_back(r);
    }
    {
        SimpleVector<BT_Path::PList> path(0, 5);
        for (ScheddJob *r = jobs_.locate_first(path); r; r = jobs_.locate_next(path))
            jobs.push_back(r);
    }
    stepTree_.clear();
    jobTree_.clear();
    // Holds bare job pointers, so it must be emptied before the jobs can go.
    keys_.clear();
    unlockTree(label);
    {
        SemaphoreWriteGuard guard(count_lock);
        counts_ = StepCounts();
    }
    // Steps first: each holds a reference on its job's record.
    for (ScheddStep *r : steps) r->rel_stepRef(label);
    // A job with three steps has four references from the registry, one of the tree and one of
    // each step record; the tree's goes last.
    for (ScheddJob *r : jobs) atExit ? r->rel_jobRefAtExit(label) : r->rel_jobRef(label);
}

void ScheddRegistry::stopHeartbeats(const char *label) {
    std::vector<ScheddJob *> jobs;
    lockTreeShared(label);
    SimpleVector<BT_Path::PList> path(0, 5);
    // Only interactive jobs have one, given when the record is made: a
    // reference is taken on those alone.
    for (ScheddJob *r = jobs_.locate_first(path); r; r = jobs_.locate_next(path)) {
        if (!r->heartbeatTimer()) continue;
        r->get_ref(label);
        jobs.push_back(r);
    }
    unlockTree(label);
    for (ScheddJob *r : jobs) {
        // The timer's action looks jobs up and so needs the tree lock; waiting for it with that
        // lock held could deadlock.
        r->stopHeartbeat();
        r->rel_jobRef(label);
    }
}

