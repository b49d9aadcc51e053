#include "runtime/model/AddJobRmEvent.h"

#include "runtime/model/Job.h"
#include "runtime/stream/ZqStream.h"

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

int AddJobRmEvent::routePayload(ZqStream &s) {
    if (s.encoding()) return job_ && job_->routeFastPath(s);
    Job *received = Job::createJob();
    job(received);
    return received->routeFastPath(s);
}
