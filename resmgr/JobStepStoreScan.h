// JobStepStore::scanSteps, a template over the caller's acceptance test.
#pragma once

#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "runtime/model/Step.h"

template <class F>
void JobStepStore::scanSteps(std::vector<Step *> &out, const string &jobId, F &&accept) {
    static const char *const fn =
        "void ResMgrDaemon::scan_steps(Vector<Step*>*, String*, UserCommand*)";
    Job *job = jobs_.find(jobId);
    if (!job) return;
    // Works on a copy of the ids with neither lock held between steps, so a step removed meanwhile
    // is skipped.
    for (const string &id : stepIdsOf(job)) {
        dprintfx(D::LOCKS, "%s: Attempting to acquire read lock for global_steppath\n", fn);
        Step *step = steps_.find(id);
        dprintfx(D::LOCKS, "%s: Acquired, and released read lock for global_steppath\n", fn);
        if (!step) continue;
        // An accepted step's reference passes to the caller through out; a refused step's is given
        // back here, so accept must not release it.
        if (accept(step))
            out.push_back(step);
        else
            step->rel_ref(fn);
    }
    job->rel_ref(fn);
}
