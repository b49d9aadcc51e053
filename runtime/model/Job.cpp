#include "runtime/model/Job.h"

#include "runtime/base/Log.h"
#include "runtime/model/FieldValue.h"
#include "runtime/model/RefTrace.h"
#include "runtime/stream/ZqStream.h"

namespace {
[[maybe_unused]] const bool registered = [] {
    ContextFactory::add_context_allocator(ZQ_TYPE_JOB,
                                          []() -> Context * { return Job::createJob(); });
    register_type_name(ZQ_TYPE_JOB, "Job");
    register_specification_name(ZQ_JobId, "ZQ_JobId");
    register_specification_name(ZQ_JobNumber, "ZQ_JobNumber");
    register_specification_name(ZQ_JobScheddHost, "ZQ_JobScheddHost");
    register_specification_name(ZQ_JobSteps, "ZQ_JobSteps");
    register_specification_name(ZQ_JobKind, "ZQ_JobKind");
    register_specification_name(ZQ_JobSchedulerId, "ZQ_JobSchedulerId");
    register_specification_name(ZQ_JobSubmitHost, "ZQ_JobSubmitHost");
    register_specification_name(ZQ_JobApiPort, "ZQ_JobApiPort");
    return true;
}();

const char *const kStepLabel = "void Job::addStep(Step*)";
}  // namespace

Job::AllocFcn Job::_allocFcn = nullptr;

Job *Job::createJob() {
    return _allocFcn ? _allocFcn() : new Job();
}

Job::Job() = default;

Job::~Job() {
    releaseSteps();
}

void Job::releaseSteps() {
    while (Step *step = steps_.delete_first()) {
        step->job_ = nullptr;
        step->rel_ref(kStepLabel);
    }
}

void Job::setId(const string &id) {
    id_ = id;
    ownId_ = !id.empty();
}

string Job::resmgrjobid() {
    if (!ownId_) id_ = string::format("%s.%d", scheddHost_.c_str(), number_);
    return id_ + "@" + scheddHost_;
}

void Job::addStep(Step *step) {
    if (!step) return;
    if (step->id().empty())
        step->setId(string::format("%s.%d.%d", scheddHost_.c_str(), number_, step->number()));
    step->job_ = this;
    step->get_ref(kStepLabel);
    steps_.insert_last(step);
}

Step *Job::getFirstJobStep(JobStep::Cursor &cursor) {
    cursor = nullptr;
    return steps_.next(cursor);
}

Step *Job::getNextJobStep(JobStep::Cursor &cursor) {
    return steps_.next(cursor);
}

string Job::traceName() const {
    return string::format("%s(%p)", id_.c_str(), this);
}

int Job::get_ref(const char *label) {
    int count = Context::get_ref(label);
    dprintfx(D::REFCOUNT, "+REF(JOB): %s: count incremented to %d, label %s.\n",
             traceName().c_str(), count, refLabel(label));
    return count;
}

int Job::rel_ref(const char *label) {
    string name = traceName();  // the job may be gone once released
    int count = Context::rel_ref(label);
    dprintfx(D::REFCOUNT, "-REF(JOB): %s: count decremented to %d, label %s.\n", name.c_str(),
             count, refLabel(label));
    return count;
}

int Job::routeStepCount(ZqStream &s, int &count) {
    count = steps_.count();
    if (!s.route(count)) return 0;
    return !s.decoding() || (count >= 0 && count <= kMaxSteps);
}

int Job::encode(ZqStream &s) {
    if (!route_variable(s, ZQ_JobId) || !route_variable(s, ZQ_JobNumber) ||
        !route_variable(s, ZQ_JobScheddHost) || !route_variable(s, ZQ_JobKind) ||
        !route_variable(s, ZQ_JobSchedulerId) || !route_variable(s, ZQ_JobSubmitHost) ||
        !route_variable(s, ZQ_JobApiPort))
        return 0;
    int tag = ZQ_JobSteps;
    int count = 0;
    if (!s.route(tag) || !routeStepCount(s, count)) return 0;
    // The steps' locks are the caller's business: a holder of a step lock
    // stores the step's job.
    JobStep::Cursor cursor = nullptr;
    while (Step *step = steps_.next(cursor))
        if (!step->route(s)) return 0;
    return 1;
}

int Job::decode(ZQ_Specification spec, ZqStream &s) {
    if (spec != ZQ_JobSteps) return Context::decode(spec, s);
    int count = 0;
    if (!routeStepCount(s, count)) return 0;
    releaseSteps();
    for (int i = 0; i < count; ++i) {
        Element *e = nullptr;
        if (!Element::route_decode(s, e)) return 0;
        auto *step = dynamic_cast<Step *>(e);
        if (!step) {
            e->deallocate();
            return 0;
        }
        addStep(step);
    }
    return 1;
}

Element *Job::fetch(ZQ_Specification spec) {
    switch (static_cast<int>(spec)) {
        case ZQ_JobId:
            return fieldElement(id_);
        case ZQ_JobNumber:
            return fieldElement(number_);
        case ZQ_JobScheddHost:
            return fieldElement(scheddHost_);
        case ZQ_JobKind:
            return fieldElement(kind_);
        case ZQ_JobSchedulerId:
            return fieldElement(schedulerId_);
        case ZQ_JobSubmitHost:
            return fieldElement(submitHost_);
        case ZQ_JobApiPort:
            return fieldElement(apiPort_);
        default:
            return Context::fetch(spec);
    }
}

int Job::insert(ZQ_Specification spec, Element *v) {
    if (!v) return 0;
    ElementHolder value(v);
    string text;
    switch (static_cast<int>(spec)) {
        case ZQ_JobId:
            if (!readFieldValue(*v, text)) return 0;
            setId(text);
            return 1;
        case ZQ_JobNumber:
            return readFieldValue(*v, number_);
        case ZQ_JobScheddHost:
            return readFieldValue(*v, scheddHost_);
        case ZQ_JobKind:
            return readFieldValue(*v, kind_);
        case ZQ_JobSchedulerId:
            return readFieldValue(*v, schedulerId_);
        case ZQ_JobSubmitHost:
            return readFieldValue(*v, submitHost_);
        case ZQ_JobApiPort:
            return readFieldValue(*v, apiPort_);
        default:
            return Context::insert(spec, value.release());
    }
}

int Job::routeFastPath(ZqStream &s) {
    string id = id_;
    if (!s.route(id) || !s.route(number_) || !s.route(scheddHost_) || !s.route(kind_) ||
        !s.route(schedulerId_) || !s.route(submitHost_) || !s.route(apiPort_))
        return 0;
    if (s.decoding()) setId(id);
    int count = 0;
    if (!routeStepCount(s, count)) return 0;
    if (s.encoding()) {
        JobStep::Cursor cursor = nullptr;
        while (Step *step = steps_.next(cursor))
            if (!step->routeFastPath(s)) return 0;
        return 1;
    }
    if (!s.decoding()) return 1;
    releaseSteps();
    for (int i = 0; i < count; ++i) {
        Step *step = Step::createStep();
        if (!step) return 0;
        if (!step->routeFastPath(s)) {
            delete step;
            return 0;
        }
        addStep(step);
    }
    return 1;
}
