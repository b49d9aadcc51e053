// The job events a job-queue daemon sends the resource manager (the body
// of RmApiEvent, 203: the type code, then the event), applied to a store
// that already holds a job, so that deletes, updates and state changes
// find something to change.
#include "fuzz/FuzzSupport.h"
#include "resmgr/JobStepStore.h"
#include "resmgr/commands/ReportBuffer.h"
#include "resmgr/commands/RmdEventInbound.h"
#include "runtime/model/Job.h"
#include "runtime/model/RmEvent.h"
#include "runtime/model/Step.h"

namespace {
constexpr const char *kLabel = "fuzz_resmgr_events";

Job *storedJob() {
    Job *job = Job::createJob();
    job->get_ref(kLabel);
    job->setScheddHost(string("node1"));
    job->setNumber(1);
    job->setId(string("node1.1"));
    for (int i = 0; i < 2; ++i) {
        Step *s = Step::createStep();
        s->setNumber(i);
        job->addStep(s);
    }
    return job;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quietLog();
    std::vector<char> bytes(data, data + size);
    auto stream = ReportBuffer::reader(bytes);
    JobStepStore store;
    Job *job = storedJob();
    store.addJob(job);
    job->rel_ref(kLabel);
    if (RmEvent *event = readRmEvent(*stream)) {
        applyRmEvent(store, *event);
        event->rel_ref(kLabel);
    }
    return 0;
}
