// Jobs entering and leaving the registry: insertion at arrival and at
// start-up recovery, removal when a job ends.
#include <vector>

#include "runtime/base/Log.h"
#include "runtime/store/JobQueue.h"
#include "schedd/ScheddRegistry.h"
#include "schedd/ScheddServices.h"
#include "schedd/StatusStoreScope.h"

namespace {
const char *const kInsertStepLabel = "ScheddStep* LmDaemon::insertStep(LmStep*, int)";
const char *const kFoundStepLabel = "virtual ScheddStep* LmDaemon::doFindStep(LmStep*, const char*)";
const char *const kFoundStepByIdLabel =
    "virtual ScheddStep* LmDaemon::doFindStep(const string&, const char*)";
const char *const kFoundJobLabel = "virtual ScheddJob* LmDaemon::doFindJob(string&)";

// A reference on the job's record, traced as a look-up's.
void takeJobRef(ScheddJob *record, const string &id) {
    const int count = record->get_ref(kFoundJobLabel);
    dprintfx(D::LOCKS, "%s: Job %s, jobRef count incremented to %d.\n", kFoundJobLabel,
             id.c_str(), count);
}

LmStep *lmStepOf(Step *step) {
    return dynamic_cast<LmStep *>(step);
}
}  // namespace

int ScheddRegistry::insertJob(LmJob *job, int recovery, Inserted *inserted) {
    static const char *const label = "LmDaemon::insertJob";
    if (!job) return 1;
    job->resmgrjobid();  // a job without an id of its own is named host.number
    string id = job->id();

    lockTreeExclusive(label);
    // One search of the job tree: a job id found is a duplicate, and where
    // it was not found is where the new record goes.
    SimpleVector<BT_Path::PList> jobPath(0, 5);
    if (jobs_.locate_value(jobPath, &id)) {
        dprintfx(D::ALWAYS, "insertJob: ATTENTION Job %s is a duplicate.\n", id.c_str());
        unlockTree(label);
        return 1;
    }
    const int key = job->jobQueueKey();
    if (key > 0) {
        auto held = keys_.find(key);
        if (held != keys_.end()) {
            dprintfx(D::ALWAYS, "insertJob: ATTENTION Job %s has the job queue key %d of job %s.\n",
                     id.c_str(), key, held->second->id().c_str());
            unlockTree(label);
            return 1;
        }
        keys_.emplace(key, job);
    }
    ScheddJob *jobRecord = newJobRecordAt(jobPath, job);
    std::vector<ScheddStep *> records;
    if (!insertStepsLocked(job, jobRecord, records)) {
        // Nothing of the job was counted or queued yet: it leaves the
        // trees as it came.
        doDeleteJob(job);
        unlockTree(label);
        return 1;
    }
    if (inserted && inserted->steps) {
        for (ScheddStep *record : records) {
            record->get_stepRef(kFoundStepByIdLabel);
            inserted->steps->push_back(record);
        }
    } else if (inserted) {
        takeJobRef(jobRecord, id);
        inserted->job = jobRecord;
        inserted->firstStep = records.empty() ? nullptr : records.front();
        if (inserted->firstStep) inserted->firstStep->get_stepRef(kFoundStepLabel);
    }
    unlockTree(label);

    if (job->schedulerId().empty()) job->setSchedulerId(kBuiltInScheduler);
    for (ScheddStep *record : records) {
        if (recovery) record->flags |= ScheddStep::RECOVERY;
        record->Lock(kInsertStepLabel);
        enqueueStep(record);
        syncNewStep(record);
        record->UnLock(kInsertStepLabel);
        dprintfx(D::LOCKS, "insertStep: Step %s reference count incremented to %d.\n",
                 record->stepId().c_str(), record->refCount());
    }
    return 0;
}

bool ScheddRegistry::insertStepsLocked(LmJob *job, ScheddJob *jobRecord,
                                       std::vector<ScheddStep *> &records) {
    JobStep::Cursor cursor = nullptr;
    for (Step *step = job->getFirstJobStep(cursor); step; step = job->getNextJobStep(cursor)) {
        LmStep *lmStep = lmStepOf(step);
        // One search per step: a step id found is a duplicate, and where it
        // was not found is where the new record goes.
        SimpleVector<BT_Path::PList> path(0, 5);
        string key = step->id();
        if (lmStep && steps_.locate_value(path, &key)) {
            dprintfx(D::ALWAYS, "insertStep: ATTENTION Step %s is a duplicate.\n",
                     step->id().c_str());
            lmStep = nullptr;
        }
        if (!lmStep) {
            dprintfx(D::ALWAYS, "insertJob: Cannot insert Step %s into ScheddStep tree.\n",
                     step->id().c_str());
            return false;
        }
        // The step record's reference on its job's record.
        takeJobRef(jobRecord, job->id());
        records.push_back(newStepRecordAt(path, lmStep, jobRecord));
    }
    return true;
}

void ScheddRegistry::syncNewStep(ScheddStep *record) {
    LmStep *step = record->step();
    const int state = step->state();
    if (state != Step::STATE_REJECT_PENDING && state != Step::STATE_REMOVE_PENDING &&
        state != Step::STATE_VACATE_PENDING)
        return;
    for (int i = 0; i < record->machineCount() && i < step->machineCount(); ++i) {
        Status *status = step->machineStatus(record->machine(i));
        if (!status) continue;
        if (status->state() == 6 || status->state() == 7)
            record->requeueStep(i, Status::STATUS_RUNNING);
    }
}

void ScheddRegistry::deleteJob(Job *job) {
    static const char *const label = "LmDaemon::deleteJob";
    if (!job) return;
    string id = job->id();
    if (ScheddJob *record = findJob(id)) {
        // Stopped before the tree lock is taken: the timer's action looks
        // jobs up.
        record->stopHeartbeat();
        record->rel_jobRef("void LmDaemon::deleteJob(Job*)");
    }
    lockTreeExclusive(label);
    doDeleteJob(job);
    unlockTree(label);
}

void ScheddRegistry::doDeleteJob(Job *job) {
    static const char *const label = "virtual void LmDaemon::doDeleteJob(Job*)";
    string key = job->id();
    const string fullId = job->resmgrjobid();
    const string schedulerId = job->schedulerId();

    SimpleVector<BT_Path::PList> path(0, 5);
    if (!jobs_.locate_value(path, &key)) return;
    auto held = keys_.find(job->jobQueueKey());
    if (held != keys_.end() && held->second == job) keys_.erase(held);

    JobStep::Cursor cursor = nullptr;
    for (Step *step = job->getFirstJobStep(cursor); step; step = job->getNextJobStep(cursor)) {
        SimpleVector<BT_Path::PList> stepPath(0, 5);
        string stepId = step->id();
        ScheddStep *record = steps_.locate_value(stepPath, &stepId);
        // A record of that id for a step of another job is not this job's.
        if (!record || record->step() != step) continue;
        steps_.delete_element(stepPath);
        record->inTree = false;
        record->rel_stepRef(label);
    }

    // The job and its record may go with the tree's reference.
    SimpleVector<BT_Path::PList> jobPath(0, 5);
    ScheddJob *record = jobs_.locate_value(jobPath, &key);
    if (record) {
        jobs_.delete_element(jobPath);
        record->rel_jobRef(label);
    }

    dprintfx(D::GENERAL, "Send ZQR_JOB_DELETE_EVENT for job %s.\n", key.c_str());
    services_.queueJobDeleteEvent(schedulerId, fullId);
}

int ScheddRegistry::terminateJob(Job *job, int writeHistory, bool builtInOnly) {
    static const char *const label = "int LmDaemon::terminateJob(Job*, int, Boolean)";
    if (!job) return 0;
    dprintfx(D::JOBFLOW, "TERMINATE_JOB: Job %s is terminating.\n", job->id().c_str());
    services_.purgeCredentialProxies(job);

    if (writeHistory == 1 && services_.jobAccountingOn()) {
        JobStep::Cursor cursor = nullptr;
        for (Step *step = job->getFirstJobStep(cursor); step; step = job->getNextJobStep(cursor)) {
            Step::lockStep(step, nullptr);
            if (step->historyWritten() == 0) services_.appendJobHistory(step);
            Step::unlockStep(step, nullptr);
        }
    }

    JobQueue *queue = services_.jobQueue();
    const bool traced = Printer::defPrinter()->wants(D::JOBQUEUE) && queue;
    const long long dataBefore = traced ? queue->dataSize() : 0;
    const long long fileBefore = traced ? queue->fileSize() : 0;

    if (builtInOnly && !isBuiltInSchedulerJob(job)) return 0;

    int result = 0;
    if (queue) {
        // Within a store scope (the job end) the removal's sync is waited
        // for once the job's lock is let go.
        JobQueue::Pending *pending = StatusStoreScope::pendingSlot(queue);
        result = queue->terminate(*job, pending);
        if (result == 0 && pending) StatusStoreScope::written(queue, *pending);
        if (traced) {
            const long long data = queue->dataSize();
            const long long file = queue->fileSize();
            dprintfx(D::JOBQUEUE,
                     "%s: %s updated in Job Queue -- Data size changed by +%lld(%lld), File size "
                     "changed by +%lld(%lld)\n",
                     label, job->id().c_str(), data - dataBefore, data, file - fileBefore, file);
        }
    }
    // The last use of job: it may go with its record.
    deleteJob(job);
    return result;
}
