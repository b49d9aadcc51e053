// ParallelMgr: the job manager of a parallel step (step type 1). This
// starter does not run parallel steps yet: the step is failed at its first
// stage and so ends rejected through the usual end (the task-end report,
// the final status, the starter's exit), freeing its place at once.
#pragma once

#include "starter/JobMgr.h"

class ParallelMgr : public JobMgr {
  public:
    explicit ParallelMgr(Job *job) : JobMgr(job) {}
    const char *jobType() const override { return "PARALLEL"; }
    int getFullJob(string &message) override;
};
