// The trees of the registry: look-ups, creation of records, the tree lock
// and the tree dumps.
#include "schedd/ScheddRegistry.h"

#include <cstring>
#include <vector>

#include "runtime/base/Log.h"

namespace {
using Path = SimpleVector<BT_Path::PList>;

// A record without a job yields an empty id, so that sj_compare has a string to hand to strcmp in
// that case too.
const char *jobIdOf(void *element) {
    LmJob *job = static_cast<ScheddJob *>(element)->job();
    return job ? job->id().c_str() : "";
}

constexpr uint64_t kTreeDump = 0x8000;
}  // namespace

ScheddRegistry::ScheddRegistry(ScheddServices &services) : services_(services) {}

ScheddRegistry::~ScheddRegistry() {
    // The trees' own references; a record a holder still uses outlives
    // this.
    std::vector<ScheddStep *> steps;
    std::vector<ScheddJob *> jobs;
    {
        Path path(0, 5);
        for (ScheddStep *s = steps_.locate_first(path); s; s = steps_.locate_next(path))
            steps.push_back(s);
        Path jobPath(0, 5);
        for (ScheddJob *j = jobs_.locate_first(jobPath); j; j = jobs_.locate_next(jobPath))
            jobs.push_back(j);
    }
    // Released only after both walks are done, since a last release may free a record that a walk
    // still stands on.
    for (ScheddStep *s : steps) s->rel_stepRef("virtual ScheddRegistry::~ScheddRegistry()");
    for (ScheddJob *j : jobs) j->rel_jobRef("virtual ScheddRegistry::~ScheddRegistry()");
}

// Orders by text, not by number: an id ending in 10 sorts before the same id ending in 9. key has
// to point to a string, which is what the look-ups below pass.
int ScheddRegistry::sj_compare(void *element, void *key) {
    return strcmp(jobIdOf(element), static_cast<string *>(key)->c_str());
}

int ScheddRegistry::ss_compare(void *element, void *key) {
    LmStep *step = static_cast<ScheddStep *>(element)->step();
    return strcmp(step ? step->id().c_str() : "", static_cast<string *>(key)->c_str());
}

bool ScheddRegistry::isBuiltInSchedulerJob(const Job *job) {
    return job && (job->schedulerId().empty() || job->schedulerId() == kBuiltInScheduler);
}

// --- The tree lock ---

void ScheddRegistry::lockTreeShared(const char *label) {
    if (logWants(D::LOCKS))
        dprintfx(D::LOCKS, "%s: Attempting to get share of globalScheddTreeLock, value = %d\n", label,
                 globalScheddTreeLock.value());
    // pr is the shared hold and p in lockTreeExclusive the exclusive one; v in unlockTree ends
    // either.
    globalScheddTreeLock.pr();
    if (logWants(D::LOCKS))
        dprintfx(D::LOCKS, "%s: Got share of globalScheddTreeLock lock, value = %d\n", label,
                 globalScheddTreeLock.value());
}

void ScheddRegistry::lockTreeExclusive(const char *label) {
    if (logWants(D::LOCKS))
        dprintfx(D::LOCKS, "%s: Attempting to get globalScheddTreeLock, value = %d\n", label,
                 globalScheddTreeLock.value());
    globalScheddTreeLock.p();
    if (logWants(D::LOCKS))
        dprintfx(D::LOCKS, "%s: Got globalScheddTreeLock lock, value = %d\n", label,
                 globalScheddTreeLock.value());
}

void ScheddRegistry::unlockTree(const char *label) {
    if (logWants(D::LOCKS))
        dprintfx(D::LOCKS, "%s: Releasing globalScheddTreeLock, value = %d\n", label,
                 globalScheddTreeLock.value());
    globalScheddTreeLock.v();
}

// --- Locked look-ups ---

ScheddStep *ScheddRegistry::findStep(LmStep *step, const char *label) {
    // The reference is taken inside doFindStep while the tree is still locked, so the record
    // cannot go away between look-up and return. The caller owes a rel_stepRef for a non-null
    // result.
    lockTreeShared(label);
    ScheddStep *record = doFindStep(step, label);
    unlockTree(label);
    return record;
}

ScheddStep *ScheddRegistry::findStep(const string &id, const char *label) {
    lockTreeShared(label);
    ScheddStep *record = doFindStep(id, label);
    unlockTree(label);
    return record;
}

ScheddStep *ScheddRegistry::getStep(LmStep *step, const char *label) {
    // The lock is exclusive because a missing record is inserted. Unlike findStep, no reference is
    // taken for the caller: a known record comes back as it is, and the one counted for a new
    // record is the tree's.
    lockTreeExclusive(label);
    ScheddStep *record = doGetStep(step, label);
    unlockTree(label);
    return record;
}

ScheddJob *ScheddRegistry::findJob(string &id) {
    static const char *const label = "LmDaemon::findJob";
    // A hit comes back with a reference that the caller drops with rel_jobRef, as fetchJob does.
    lockTreeExclusive(label);
    ScheddJob *record = doFindJob(id);
    unlockTree(label);
    return record;
}

ScheddJob *ScheddRegistry::getJob(LmJob *job) {
    static const char *const label = "LmDaemon::getJob";
    lockTreeExclusive(label);
    ScheddJob *record = doGetJob(job);
    unlockTree(label);
    return record;
}

Job *ScheddRegistry::fetchJob(string &id) {
    ScheddJob *record = findJob(id);
    if (!record) {
        // findJob has let go of the tree lock by now, which matters because the dump takes it
        // again.
        displayScheddJobTree("fetchJob");
        return nullptr;
    }
    Job *job = record->job();
    record->rel_jobRef("Job* LmDaemon::fetchJob(string&)");
    return job;
}

// --- Unlocked forms ---

ScheddStep *ScheddRegistry::doFindStep(const string &id, const char *) {
    // The unlocked forms rely on the caller holding the tree lock: shared is enough here,
    // exclusive is needed where a record may be inserted.
    Path path(0, 5);
    string key = id;
    ScheddStep *record = steps_.locate_value(path, &key);
    if (record)
        record->get_stepRef("virtual ScheddStep* LmDaemon::doFindStep(const string&, const char*)");
    return record;
}

ScheddStep *ScheddRegistry::doFindStep(LmStep *step, const char *) {
    if (!step) return nullptr;
    Path path(0, 5);
    string key = step->id();
    ScheddStep *record = steps_.locate_value(path, &key);
    if (record)
        record->get_stepRef("virtual ScheddStep* LmDaemon::doFindStep(LmStep*, const char*)");
    return record;
}

ScheddStep *ScheddRegistry::doGetStep(LmStep *step, const char *) {
    if (!step) return nullptr;
    Path path(0, 5);
    string key = step->id();
    // A miss leaves path at the place where the key belongs, and newStepRecordAt inserts there.
    // The job look-up in between walks the other tree with a Path of its own, so this one stays
    // valid.
    if (ScheddStep *known = steps_.locate_value(path, &key)) return known;
    ScheddJob *jobRecord = nullptr;
    if (Job *job = step->job()) {
        string jobId = job->id();
        jobRecord = doFindJob(jobId);
    }
    return newStepRecordAt(path, step, jobRecord);
}

ScheddStep *ScheddRegistry::newStepRecordAt(Path &path, LmStep *step, ScheddJob *jobRecord) {
    auto *record = new ScheddStep(step);
    steps_.insert_element(path, record);
    record->inTree = true;
    // jobRecord still carries the reference doFindJob took; it is null when the step has no job or
    // the job has no record.
    record->setJob(jobRecord);
    // This is the tree's own reference, dropped in the registry's destructor.
    record->get_stepRef("virtual ScheddStep* LmDaemon::doGetStep(LmStep*, const char*)");
    return record;
}

ScheddJob *ScheddRegistry::doFindJob(string &id) {
    Path path(0, 5);
    ScheddJob *record = jobs_.locate_value(path, &id);
    if (!record) return nullptr;
    int count = record->get_ref("virtual ScheddJob* LmDaemon::doFindJob(string&)");
    dprintfx(D::LOCKS, "%s: Job %s, jobRef count incremented to %d.\n",
             "virtual ScheddJob* LmDaemon::doFindJob(string&)", id.c_str(), count);
    return record;
}

ScheddJob *ScheddRegistry::doGetJob(LmJob *job) {
    if (!job) return nullptr;
    Path path(0, 5);
    string key = job->id();
    if (ScheddJob *known = jobs_.locate_value(path, &key)) return known;
    return newJobRecordAt(path, job);
}

ScheddJob *ScheddRegistry::newJobRecordAt(Path &path, LmJob *job) {
    static const char *const label = "virtual ScheddJob* LmDaemon::doGetJob(LmJob*)";
    auto *record = new ScheddJob(job, services_);
    // path has to come from the look-up that just missed, under the same exclusive hold; a change
    // to the tree in between could make the place wrong.
    jobs_.insert_element(path, record);
    int count = record->get_ref(label);
    // Only the log line depends on the host; the reference above is taken either way.
    if (!job->scheddHost().empty())
        dprintfx(D::LOCKS, "%s: Job %s, jobRef count incremented to %d.\n", label,
                 job->id().c_str(), count);
    return record;
}

// --- Dumps ---

void ScheddRegistry::displayScheddStepTree(const char *label) {
    // The dump takes the tree lock itself, so it is not for use inside a locked section. An empty
    // tree gives no heading, and a record without a step shows the name for state -1.
    lockTreeShared(label);
    Path path(0, 5);
    ScheddStep *record = steps_.locate_first(path);
    if (record) dprintfx(kTreeDump, "%s: Display ScheddStepTree: \n", label);
    for (; record; record = steps_.locate_next(path)) {
        LmStep *step = record->step();
        dprintfx(kTreeDump, "Step id: %s, State: %s \n", record->stepId().c_str(),
                 Step::stateName(step ? step->state() : -1));
    }
    unlockTree(label);
}

void ScheddRegistry::displayScheddJobTree(const char *label) {
    lockTreeShared(label);
    Path path(0, 5);
    ScheddJob *record = jobs_.locate_first(path);
    if (record) dprintfx(kTreeDump, "%s: Display ScheddJobTree: \n", label);
    for (; record; record = jobs_.locate_next(path))
        dprintfx(kTreeDump, "Job id: %s \n", record->job() ? record->job()->id().c_str() : "");
    unlockTree(label);
}
