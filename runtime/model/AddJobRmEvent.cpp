/*
 * Keeps one counted reference on the job the event carries, whether a caller sets it or it is read
 * from a stream.
 */
#include "runtime/model/AddJobRmEvent.h"

#include "runtime/model/Job.h"
#include "runtime/model/RmEvents.h"
#include "runtime/stream/ZqStream.h"

namespace {
constexpr const char *kJobLabel = "void AddJobRmEvent::job(Job*)";
}

AddJobRmEvent::~AddJobRmEvent() {
    if (job_) job_->rel_ref(kJobLabel);
}

void AddJobRmEvent::job(Job *job) {
    // The new job is referenced before the old one is released, so setting the same job again
    // cannot drop its last reference.
    if (job) job->get_ref(kJobLabel);
    if (job_) job_->rel_ref(kJobLabel);
    job_ = job;
}

int AddJobRmEvent::routePayload(ZqStream &s) {
    if (s.encoding()) return job_ && routeModelElement(s, job_);
    Job *received = nullptr;
    if (!routeModelElement(s, received)) return 0;
    job(received);
    received->rel_ref("int routeModelElement(ZqStream&, T*&)");
    return 1;
}
