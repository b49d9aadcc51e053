/*
 * Keeps a job's fields, its steps and its counted references to credentials and cluster
 * information, and carries them through streams in two forms. The tagged form (encode, decode,
 * fetch, insert) names its parts by code and obeys the route filter; the untagged form
 * (routeFastPath) depends on a fixed order. Both leave the steps out in the job-queue context, and
 * both replace the held steps when reading new ones. A credential is made private before it is
 * read into and shared again afterwards. The host and number must be known before steps are added,
 * since addStep builds missing step ids from them.
 */
#include "runtime/model/Job.h"

#include <optional>

#include "runtime/base/Log.h"
#include "runtime/model/FieldValue.h"
#include "runtime/model/ModelTypes.h"
#include "runtime/model/RefTrace.h"
#include "runtime/model/RouteFilter.h"
#include "runtime/security/CredentialPool.h"
#include "runtime/stream/ZqStream.h"

namespace {
// addStep takes its reference under this label and the two removal paths release under it, so the
// lines of a reference trace match up.
const char *const kStepLabel = "void Job::addStep(Step*)";
}  // namespace

void registerJobTypes() {
    // Going through createJob makes decoded jobs of the daemon's own subclass when _allocFcn is
    // set.
    ContextFactory::add_default_allocator(ZQ_TYPE_JOB,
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
    register_specification_name(ZQ_JobName, "ZQ_JobName");
    register_specification_name(ZQ_JobQueueKey, "ZQ_JobQueueKey");
    register_specification_name(ZQ_JobType, "ZQ_JobType");
    register_specification_name(ZQ_JobSubmitTime, "ZQ_JobSubmitTime");
    register_specification_name(ZQ_JobRequeue, "ZQ_JobRequeue");
    register_specification_name(ZQ_JobManager, "ZQ_JobManager");
    register_specification_name(ZQ_JobExecutables, "ZQ_JobExecutables");
    register_specification_name(ZQ_JobClusterOutputLocal, "ZQ_JobClusterOutputLocal");
    register_specification_name(ZQ_JobClusterOutputRemote, "ZQ_JobClusterOutputRemote");
    register_specification_name(ZQ_JobCredential, "ZQ_JobCredential");
    register_specification_name(ZQ_JobSubmittingCredential, "ZQ_JobSubmittingCredential");
    register_specification_name(ZQ_JobClusterInfo, "ZQ_JobClusterInfo");
}

Job::AllocFcn Job::_allocFcn = nullptr;

Job *Job::createJob() {
    return _allocFcn ? _allocFcn() : new Job();
}

Job::Job() = default;

Job::~Job() {
    // Steps may outlive the job through references held elsewhere, so they are detached and not
    // just dropped with the list.
    releaseSteps();
    hold(credential_, nullptr, "void Job::credential(Credential&)");
    hold(submittingCredential_, nullptr, "void Job::submittingCredential(Credential&)");
    setClusterInfo(nullptr);
}

void Job::releaseSteps() {
    while (Step *step = steps_.delete_first()) {
        // The back pointer is cleared first, because the step may be gone after rel_ref, and one
        // that lives on must not point to a job it has left.
        step->job_ = nullptr;
        step->rel_ref(kStepLabel);
    }
}

void Job::setId(const string &id) {
    id_ = id;
    // An empty id marks the job as having none of its own, and resmgrjobid then makes one.
    ownId_ = !id.empty();
}

string Job::resmgrjobid() {
    // A made id is rebuilt on each call, so it follows later changes of host or number: host "n1"
    // and number 7 store "n1.7" and answer "n1.7@n1". The stored text is also what fetch and the
    // streams then give as the id, and a receiver treats it as one that was set.
    if (!ownId_) id_ = string::format("%s.%d", scheddHost_.c_str(), number_);
    return id_ + "@" + scheddHost_;
}

void Job::addStep(Step *step) {
    if (!step) return;
    // A step without an id is named after the job's present host and number: "n1", 7 and step
    // number 0 give "n1.7.0". Later changes to the job do not rename it.
    if (step->id().empty())
        step->setId(string::format("%s.%d.%d", scheddHost_.c_str(), number_, step->number()));
    step->job_ = this;
    step->get_ref(kStepLabel);
    steps_.insert_last(step);
}

bool Job::removeStep(Step *step) {
    // A step that is not in this job's list is left untouched, so its back pointer and reference
    // count stay right for the job that does hold it.
    UiList<Step>::cursor_t cursor = nullptr;
    if (!step || !steps_.delete_elem(step, cursor)) return false;
    step->job_ = nullptr;
    step->rel_ref(kStepLabel);
    return true;
}

Step *Job::getFirstJobStep(JobStep::Cursor &cursor) {
    // A null cursor makes next start at the front; getNextJobStep goes on from where the cursor
    // was left.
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
    if (logWants(D::REFCOUNT))
        dprintfx(D::REFCOUNT, "+REF(JOB): %s: count incremented to %d, label %s.\n",
                 traceName().c_str(), count, refLabel(label));
    return count;
}

int Job::rel_ref(const char *label) {
    // The job may be gone once released.
    string name = logWants(D::REFCOUNT) ? traceName() : string();
    int count = Context::rel_ref(label);
    dprintfx(D::REFCOUNT, "-REF(JOB): %s: count decremented to %d, label %s.\n", name.c_str(),
             count, refLabel(label));
    return count;
}

int Job::routeStepCount(ZqStream &s, int &count) {
    if (!s.route(count)) return 0;
    // Only a count read from the stream is checked, before any step is made for it, so a damaged
    // count cannot drive the reading loops.
    return !s.decoding() || (count >= 0 && count <= kMaxSteps);
}

void Job::hold(Credential *&slot, Credential *credential, const char *label, bool pooled) {
    // The new reference first, so that giving the held one again keeps it.
    if (credential) credential->get_ref(label);
    CredentialPool *pool = pooled && credential ? CredentialPool::enabled() : nullptr;
    if (pool) {
        // The pool's answer is stored without a further get_ref, so it must already carry a
        // reference under this label. The one just taken on the original is therefore given back.
        Credential *shared = pool->share(*credential, label);
        credential->rel_ref(label);
        credential = shared;
    }
    // Dropping the old reference comes last; with a null credential this simply empties the slot.
    if (slot) slot->rel_ref(label);
    slot = credential;
}

void Job::unshareCredential(Credential *&slot, const char *label) {
    // Held by anyone else (the other slot, the pool, other jobs), it is
    // copied, so that reading into it changes this job's alone.
    if (!slot || slot->refCount() < 2) return;
    auto *copy = new Credential;
    *copy = *slot;
    // Pooling is off for this call: the copy still equals the original, and the pool could hand
    // the shared object straight back, undoing the separation.
    hold(slot, copy, label, false);
}

void Job::shareEqualCredentials() {
    if (CredentialPool::enabled()) {
        // Storing the held credential again sends it through the pool, which may put a shared one
        // in its place.
        if (credential_) hold(credential_, credential_, "void Job::credential(Credential&)");
        if (submittingCredential_)
            hold(submittingCredential_, submittingCredential_,
                 "void Job::submittingCredential(Credential&)");
        return;
    }
    // Without a pool only the job's own two slots can share. When they hold separate objects of
    // the same identity, the submitting slot switches to the main credential and drops its own.
    if (credential_ && submittingCredential_ && credential_ != submittingCredential_ &&
        credential_->sameIdentity(*submittingCredential_))
        submittingCredential(*credential_);
}

void Job::credential(Credential &credential) {
    hold(credential_, &credential, "void Job::credential(Credential&)");
}

void Job::submittingCredential(Credential &credential) {
    hold(submittingCredential_, &credential, "void Job::submittingCredential(Credential&)");
}

string Job::userName() const {
    return credential_ ? credential_->userName() : string();
}

void Job::setClusterInfo(ClusterInfo *info) {
    static const char *const label = "void Job::setClusterInfo(ClusterInfo*)";
    // Setting the held object again leaves its count alone.
    if (info == clusterInfo_) return;
    if (info) info->get_ref(label);
    if (clusterInfo_) clusterInfo_->rel_ref(label);
    clusterInfo_ = info;
}

Job *Job::createNew(const char *label) {
    Job *job = createJob();
    // The reference belongs to the caller, who must release it under the same label.
    if (job) job->get_ref(label);
    return job;
}

template <class F>
int Job::forEachField(F &&f) {
    // encode, fetch and insert all walk this list. The id is not in it because storing an id must
    // go through setId, and the steps and parts have their own routines. routeFastPath names its
    // fields itself, so a field added here does not reach the untagged form.
    return f(ZQ_JobNumber, number_) && f(ZQ_JobScheddHost, scheddHost_) && f(ZQ_JobKind, kind_) &&
           f(ZQ_JobSchedulerId, schedulerId_) && f(ZQ_JobSubmitHost, submitHost_) &&
           f(ZQ_JobApiPort, apiPort_) && f(ZQ_JobName, name_) && f(ZQ_JobQueueKey, jobQueueKey_) &&
           f(ZQ_JobType, jobType_) && f(ZQ_JobSubmitTime, submitTime_) &&
           f(ZQ_JobRequeue, requeue_) && f(ZQ_JobManager, jobManager_) &&
           f(ZQ_JobExecutables, executables_) &&
           f(ZQ_JobClusterOutputLocal, clusterOutputLocal) &&
           f(ZQ_JobClusterOutputRemote, clusterOutputRemote);
}

namespace {
bool inJobQueue(const ZqStream &s) {
    return s.routeContext == RouteContext::JOB_QUEUE;
}

// Writes one of the job's steps under the step's shared lock, so that the
// step does not change while it is written (Step::contextReadLock takes
// nothing in the job history record's context, whose caller holds what it
// needs). The caller holds no lock of that step.
template <class Write>
int writeStepLocked(ZqStream &s, Step *step, Write write) {
    step->contextReadLock(&s);
    // The result is kept rather than returned at once, so that the lock is also released when the
    // writing fails.
    int ok = write(step);
    step->contextUnLock(&s);
    return ok;
}

// Writes an optional part under its tag.
int encodePart(ZqStream &s, ZQ_Specification tag, Element *part) {
    // An absent or filtered part is left out along with its tag and counts as success, so the
    // chain in encode goes on.
    if (!part || !routeWants(tag)) return 1;
    int code = tag;
    return s.route(code) && part->route(s);
}

// Reads an optional part into the held one, or into a new one handed to
// take (which holds its own reference).
template <class T, class Take>
int decodePart(ZqStream &s, T *held, Take take) {
    Element *into = held;
    if (!Element::route_decode(s, into)) return 0;
    // A held part has been updated in place and needs no storing. This is why decode unshares a
    // credential beforehand: other holders would see the change.
    if (held) return 1;
    auto *part = dynamic_cast<T *>(into);
    if (!part) {
        into->deallocate();
        return 0;
    }
    take(part);
    return 1;
}

// The untagged form of an optional part: a presence word, then the part.
template <class T, class Take>
int routePartFastPath(ZqStream &s, T *held, Take take) {
    int present = held != nullptr;
    if (!s.route(present)) return 0;
    // When reading, the word from the stream has replaced the local one; a 0 leaves a held part in
    // place and does not clear it.
    if (!present) return 1;
    if (!s.decoding()) return held->routeFastPath(s);
    if (held) return held->routeFastPath(s);
    auto *part = new T;
    // A temporary reference covers the reading. Without a pool the count goes from 1 to 2 when
    // take stores the part and back to 1 at the end; after a failed read it drops from 1 to 0.
    part->get_ref("Job::routeFastPath");
    int ok = part->routeFastPath(s);
    if (ok) take(part);
    part->rel_ref("Job::routeFastPath");
    return ok;
}
}  // namespace

int Job::encodeSteps(ZqStream &s) {
    if (inJobQueue(s) || !routeWants(ZQ_JobSteps)) return 1;
    // The count precedes the steps and must cover only those the filter admits, so they are
    // gathered first: with five steps of which two are admitted, 2 is written.
    std::vector<Step *> sent;
    JobStep::Cursor cursor = nullptr;
    while (Step *step = steps_.next(cursor))
        if (routeAdmits(step)) sent.push_back(step);
    int tag = ZQ_JobSteps;
    int count = static_cast<int>(sent.size());
    if (!s.route(tag) || !routeStepCount(s, count)) return 0;
    for (Step *step : sent)
        if (!writeStepLocked(s, step, [&s](Step *st) { return st->route(s); })) return 0;
    return 1;
}

int Job::encode(ZqStream &s) {
    std::optional<UnfilteredRouting> whole;
    // The object is made only when the stream requires it and lives until the function returns, so
    // it also spans the parts and steps written below.
    if (UnfilteredRouting::required(s)) whole.emplace();
    auto wanted = [&](ZQ_Specification code) {
        // A code the filter does not want answers nonzero, as otherwise the && chain would stop
        // there.
        return !routeWants(code) || route_variable(s, code);
    };
    // The steps go last, after the number and host that the receiver's addStep may need to name
    // them.
    return wanted(ZQ_JobId) &&
           forEachField([&](ZQ_Specification code, auto &) { return wanted(code); }) &&
           encodePart(s, ZQ_JobCredential, credential_) &&
           encodePart(s, ZQ_JobSubmittingCredential, submittingCredential_) &&
           encodePart(s, ZQ_JobClusterInfo, clusterInfo_) && encodeSteps(s);
}

int Job::decodeSteps(ZqStream &s) {
    int count = 0;
    if (!routeStepCount(s, count)) return 0;
    // The old steps go only once the count is accepted. If a later step fails to read, the job
    // keeps those added so far.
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

int Job::decode(ZQ_Specification spec, ZqStream &s) {
    switch (static_cast<int>(spec)) {
        case ZQ_JobSteps:
            return decodeSteps(s);
        case ZQ_JobCredential: {
            // decodePart reads into the held object, so one with other holders is first exchanged
            // for a private copy. Once read, the credential may equal another again, hence the
            // sharing step after success.
            unshareCredential(credential_, "void Job::credential(Credential&)");
            int ok = decodePart(s, credential_, [this](Credential *c) { credential(*c); });
            if (ok) shareEqualCredentials();
            return ok;
        }
        case ZQ_JobSubmittingCredential: {
            unshareCredential(submittingCredential_,
                              "void Job::submittingCredential(Credential&)");
            int ok = decodePart(s, submittingCredential_,
                                [this](Credential *c) { submittingCredential(*c); });
            if (ok) shareEqualCredentials();
            return ok;
        }
        case ZQ_JobClusterInfo:
            return decodePart(s, clusterInfo_, [this](ClusterInfo *c) { setClusterInfo(c); });
        default:
            return Context::decode(spec, s);
    }
}

Element *Job::fetch(ZQ_Specification spec) {
    // The id is not in forEachField, so fetch and insert handle it themselves.
    if (spec == ZQ_JobId) return fieldElement(id_);
    Element *found = fetchField([this](auto &&f) { return forEachField(f); }, spec);
    return found ? found : Context::fetch(spec);
}

int Job::insert(ZQ_Specification spec, Element *v) {
    if (!v) return 0;
    ElementHolder value(v);
    if (spec == ZQ_JobId) {
        string text;
        if (!readFieldValue(*v, text)) return 0;
        // Going through setId keeps the mark of an own id right; an empty text returns the job to
        // a made one.
        setId(text);
        return 1;
    }
    int result = insertField([this](auto &&f) { return forEachField(f); }, spec, *v);
    return result >= 0 ? result : Context::insert(spec, value.release());
}

int Job::routeStepsFastPath(ZqStream &s) {
    if (s.encoding()) {
        std::vector<Step *> sent;
        JobStep::Cursor cursor = nullptr;
        while (Step *step = steps_.next(cursor))
            if (routeAdmits(step)) sent.push_back(step);
        int count = static_cast<int>(sent.size());
        if (!routeStepCount(s, count)) return 0;
        for (Step *step : sent)
            if (!writeStepLocked(s, step, [&s](Step *st) { return st->routeFastPath(s); }))
                return 0;
        return 1;
    }
    int count = 0;
    if (!routeStepCount(s, count)) return 0;
    // A stream that neither encodes nor decodes passes the count alone and leaves the steps as
    // they are.
    if (!s.decoding()) return 1;
    releaseSteps();
    for (int i = 0; i < count; ++i) {
        Step *step = Step::createStep();
        if (!step) return 0;
        if (!step->routeFastPath(s)) {
            // The step is not in the list and the job has no reference on it yet, so it is deleted
            // directly. After addStep it must be let go through its reference.
            delete step;
            return 0;
        }
        addStep(step);
    }
    return 1;
}

int Job::routePartsFastPath(ZqStream &s) {
    if (s.decoding()) {
        // If both slots hold one credential with a count of 2, the first call gives the main slot
        // a copy and the count falls to 1, so the submitting slot can keep the original. The two
        // reads below then fill separate objects.
        unshareCredential(credential_, "void Job::credential(Credential&)");
        unshareCredential(submittingCredential_, "void Job::submittingCredential(Credential&)");
    }
    int ok = routePartFastPath(s, credential_, [this](Credential *c) { credential(*c); }) &&
             routePartFastPath(s, submittingCredential_,
                               [this](Credential *c) { submittingCredential(*c); });
    // Sharing waits until both credentials are read; joining them earlier would let the second
    // read overwrite the first.
    if (ok && s.decoding()) shareEqualCredentials();
    return ok && routePartFastPath(s, clusterInfo_, [this](ClusterInfo *c) { setClusterInfo(c); });
}

// The untagged order: id, number, host, kind, scheduler id, submit host,
// port, the steps (outside the job-queue context), then the other fields
// and the parts.
int Job::routeFastPath(ZqStream &s) {
    std::optional<UnfilteredRouting> whole;
    if (UnfilteredRouting::required(s)) whole.emplace();
    // The id travels through a local so that reading can store it with setId, which also records
    // whether the job has an id of its own.
    string id = id_;
    if (!s.route(id) || !s.route(number_) || !s.route(scheddHost_) || !s.route(kind_) ||
        !s.route(schedulerId_) || !s.route(submitHost_) || !s.route(apiPort_))
        return 0;
    if (s.decoding()) setId(id);
    // Nothing in the stream says whether steps follow, so both ends must use the same context.
    // They come after the number and host because addStep may build step ids from those.
    if (!inJobQueue(s) && !routeStepsFastPath(s)) return 0;
    return s.route(name_) && s.route(jobQueueKey_) && s.route(jobType_) && s.route(submitTime_) &&
           s.route(requeue_) && s.route(jobManager_) && s.route(executables_) &&
           routePartsFastPath(s);
}
