#include "runtime/model/AddJobRmEvent.h"

#include "runtime/model/Job.h"

namespace {
constexpr const char *kJobLabel = "void AddJobRmEvent::job(Job*)";
}

AddJobRmEvent::~AddJobRmEvent() {
    if (job_) job_->rel_ref(kJobLabel);
}

void AddJobRmEvent::job(Job *job) {
    if (job) job->get_ref(kJobLabel);
    if (job_) job_->rel_ref(kJobLabel);
    job_ = job;
}
