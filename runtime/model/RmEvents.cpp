/*
 * Registers the scheduler event types and routes their contents over a stream.
 * RmEvent::routeFastPath() sends the scheduler id, then calls the routePayload() of the actual
 * kind. The same payload code serves both directions, so its field order is the wire order. Jobs
 * and steps travel as whole elements through routeModelElement(), and the events that keep them
 * hold counted references.
 */
#include "runtime/model/RmEvents.h"

#include "runtime/model/Job.h"
#include "runtime/model/ModelTypes.h"
#include "runtime/model/Step.h"
#include "runtime/stream/ZqStream.h"

namespace {
constexpr const char *kAllJobsLabel = "void AllJobsRmEvent::addJob(Job*)";
constexpr const char *kStepLabel = "void UpdateStepRmEvent::step(Step*)";

// The lambda captures nothing, so T must be default constructible.
template <class T>
void add(int type, const char *name) {
    ContextFactory::add_default_allocator(type, []() -> Context * { return new T; });
    register_type_name(type, name);
}
}  // namespace

void registerRmEventTypes() {
    add<AddJobRmEvent>(ZQ_TYPE_ADD_JOB_RM_EVENT, "AddJobRmEvent");
    add<DeleteJobRmEvent>(DeleteJobRmEvent::kType, "DeleteJobRmEvent");
    add<JobStateChangeRmEvent>(JobStateChangeRmEvent::kType, "JobStateChangeRmEvent");
    add<MachineConfigRmEvent>(MachineConfigRmEvent::kType, "MachineConfigRmEvent");
    add<MachineUpdateRmEvent>(MachineUpdateRmEvent::kType, "MachineUpdateRmEvent");
    add<MachineDownRmEvent>(MachineDownRmEvent::kType, "MachineDownRmEvent");
    add<ResourceManagerUpRmEvent>(ResourceManagerUpRmEvent::kType, "ResourceManagerUpRmEvent");
    add<ResourceManagerDownRmEvent>(ResourceManagerDownRmEvent::kType,
                                    "ResourceManagerDownRmEvent");
    add<JobMgrUpRmEvent>(JobMgrUpRmEvent::kType, "JobMgrUpRmEvent");
    add<JobMgrDownRmEvent>(JobMgrDownRmEvent::kType, "JobMgrDownRmEvent");
    add<AllJobsRmEvent>(AllJobsRmEvent::kType, "AllJobsRmEvent");
    add<AllMachinesRmEvent>(AllMachinesRmEvent::kType, "AllMachinesRmEvent");
    add<UpdateStepRmEvent>(UpdateStepRmEvent::kType, "UpdateStepRmEvent");
    add<JobIdChangedRmEvent>(JobIdChangedRmEvent::kType, "JobIdChangedRmEvent");
    add<MachineUpdateAdapterRmEvent>(MachineUpdateAdapterRmEvent::kType,
                                     "MachineUpdateAdapterRmEvent");
}

// Encoding fails on a null object. Decoding replaces the pointer without releasing what it held,
// and on success the caller owns one reference that it must release. An element of another type is
// deallocated and reported as failure, leaving object null.
template <class T>
int routeModelElement(ZqStream &s, T *&object) {
    if (s.encoding()) {
        Element *e = object;
        return object && s.route(e);
    }
    Element *e = nullptr;
    if (!Element::route_decode(s, e) || !e) return 0;
    object = dynamic_cast<T *>(e);
    if (!object) {
        e->deallocate();
        return 0;
    }
    // Held for the caller, as a new object is.
    object->get_ref("int routeModelElement(ZqStream&, T*&)");
    return 1;
}
// The body is defined here, so another element type needs its own instantiation line.
template int routeModelElement<Job>(ZqStream &, Job *&);
template int routeModelElement<Step>(ZqStream &, Step *&);

int RmEvent::routeFastPath(ZqStream &s) { return s.route(schedulerId) && routePayload(s); }

// Sends the count, then the texts: two entries go as 2, first, second. Decoding appends to the
// vector without clearing it, and a failure midway leaves the texts already read in place. A
// negative count is refused.
int routeTexts(ZqStream &s, std::vector<string> &texts) {
    int count = static_cast<int>(texts.size());
    if (!s.route(count) || count < 0) return 0;
    if (s.encoding()) {
        for (string &t : texts)
            if (!s.route(t)) return 0;
        return 1;
    }
    for (int i = 0; i < count; ++i) {
        string t;
        if (!s.route(t)) return 0;
        texts.push_back(t);
    }
    return 1;
}

#define TARV_NAMED_PAYLOAD(Name) \
    int Name::routePayload(ZqStream &s) { return s.route(machineName); }
TARV_NAMED_PAYLOAD(MachineDownRmEvent)
TARV_NAMED_PAYLOAD(JobMgrUpRmEvent)
TARV_NAMED_PAYLOAD(JobMgrDownRmEvent)
#undef TARV_NAMED_PAYLOAD

int DeleteJobRmEvent::routePayload(ZqStream &s) { return s.route(jobId); }

int JobStateChangeRmEvent::routePayload(ZqStream &s) {
    // The flag travels ahead of the optional usage so the receiver knows whether to read one. On
    // decoding, route() overwrites this initial value, and the usage is created before it is
    // filled.
    int hasUsage = usage ? 1 : 0;
    if (!(s.route(state) && s.route(stepId) && s.route(jobId) && s.route(machine) &&
          s.route(machineFlag) && s.route(hasUsage)))
        return 0;
    if (hasUsage) {
        if (!usage) usage.emplace();
        if (!usage->route(s)) return 0;
    }
    return s.route(completionTime) && s.route(completionCode);
}

AllJobsRmEvent::~AllJobsRmEvent() {
    for (Job *job : jobs_) job->rel_ref(kAllJobsLabel);
}

// Null is ignored. A job added twice is held twice, matching the destructor's one release per
// entry.
void AllJobsRmEvent::addJob(Job *job) {
    if (!job) return;
    job->get_ref(kAllJobsLabel);
    jobs_.push_back(job);
}

int AllJobsRmEvent::routePayload(ZqStream &s) {
    int count = static_cast<int>(jobs_.size());
    if (!s.route(count) || count < 0) return 0;
    if (s.encoding()) {
        for (Job *job : jobs_)
            if (!routeModelElement(s, job)) return 0;
        return 1;
    }
    // Each job is held as it arrives, so what a cut list holds goes with
    // the event.
    for (int i = 0; i < count; ++i) {
        Job *job = nullptr;
        if (!routeModelElement(s, job)) return 0;
        // addJob() takes the event's own reference, so the one from routeModelElement() is given
        // back at once and the job stays held exactly once by this loop.
        addJob(job);
        job->rel_ref(kAllJobsLabel);
    }
    return 1;
}

void UpdateStepRmEvent::step(Step *s) {
    // The new step is referenced before the old one is released, so setting the same step again
    // cannot free it in between. Null just clears the member.
    if (s) s->get_ref(kStepLabel);
    if (step_) step_->rel_ref(kStepLabel);
    step_ = s;
}

int UpdateStepRmEvent::routePayload(ZqStream &s) {
    // An event without a step cannot be sent. On decoding, step() takes its own reference before
    // the received one is released.
    if (s.encoding()) return step_ && routeModelElement(s, step_);
    Step *received = nullptr;
    if (!routeModelElement(s, received)) return 0;
    step(received);
    received->rel_ref(kStepLabel);
    return 1;
}

// Each list carries its own count, and nothing here requires old and new step ids to match in
// number.
int JobIdChangedRmEvent::routePayload(ZqStream &s) {
    return s.route(oldJobId) && s.route(newJobId) && s.route(jobManager) &&
           routeTexts(s, oldStepIds) && routeTexts(s, newStepIds);
}
