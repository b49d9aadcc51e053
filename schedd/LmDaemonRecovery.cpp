// Start-up recovery: the jobs of the job queue back into the registry, the
// spool files no stored job owns removed, and the steps requeued in their
// stored states.
#include <malloc.h>
#include <sys/stat.h>

#include <system_error>
#include <thread>
#include <vector>

#include "runtime/base/Log.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/store/JobQueue.h"
#include "schedd/LmDaemon.h"
#include "schedd/LmJob.h"
#include "schedd/TimeText.h"

namespace {
constexpr const char *kListLabel = "int LmDaemon::jobFromSpool(Job*)";

bool isOutOnMachines(int state) {
    return (state >= Step::STATE_PENDING && state <= Step::STATE_VACATE_PENDING) ||
           state == Step::STATE_PREEMPTED || state == Step::STATE_PREEMPT_PENDING ||
           state == Step::STATE_RESUME_PENDING;
}
}  // namespace

void LmDaemon::warnOfWritableSpool() {
    struct stat st;
    if (::stat(spool_.c_str(), &st) != 0 || !(st.st_mode & (S_IWGRP | S_IWOTH))) return;
    dprintfx(D::ALWAYS,
             "%s: WARNING: The spool directory %s can be written by group or others (mode %04o); "
             "other users can plant files in it.\n",
             myName(), spool_.c_str(), static_cast<unsigned>(st.st_mode & 07777));
}

bool LmDaemon::arrivalBrokeOff(Job &job, const SpoolListing &spool) {
    // Only a job as its arrival stores it: a batch job of executables whose
    // steps never left idle. Its files are all durable before the client
    // is told the job is done.
    if (job.isInteractive() || job.executables() < 1) return false;
    JobStep::Cursor cursor = nullptr;
    for (Step *step = job.getFirstJobStep(cursor); step; step = job.getNextJobStep(cursor))
        if (step->state() != Step::STATE_IDLE || step->dispatchTime() != 0) return false;
    const int key = job.jobQueueKey();
    if (spool.temporaryKeys.count(key)) return true;
    for (int i = 0; i < job.executables(); ++i)
        if (!spool.hasExecutable(key, i)) return true;
    return false;
}

void LmDaemon::removeIncompleteJobs(UiList<Job> &held) {
    static const char *const label = "void LmDaemon::removeIncompleteJobs()";
    while (Job *job = held.delete_first()) {
        job->resmgrjobid();  // a job without an id of its own is named host.number
        const char *id = job->id().c_str();
        dprintfx(D::ALWAYS,
                 "%s: Job %s was stored, but its arrival ended before its spool files were "
                 "complete. The job is removed.\n",
                 label, id);
        if (jobQueue_->terminate(*job) < 0) {
            dprintfx(D::ALWAYS, "%s: Cannot remove job %s from the job queue; it stays.\n", label,
                     id);
            recoverJob(job);
            continue;
        }
        job->rel_ref(kListLabel);
    }
}

void LmDaemon::recoverJob(Job *job) {
    recoveryJobs_.insert_last(job);
    doScanQueueJob(job);
}

void LmDaemon::readJobQueue() {
    static const char *const label = "void LmDaemon::readJobQueue()";
    // A line or more per job: written together, not one write each.
    LogBatch lines;
    dprintfx(D::COMMAND, "Reading job queue\n");
    warnOfWritableSpool();
    while (Job *left = recoveryJobs_.delete_first()) left->rel_ref(kListLabel);
    // The spool directory is read (one listing) while the queue is.
    SpoolListing spool;
    std::thread lister;
    try {
        lister = std::thread([this, &spool] { spool = listSpool(); });
    } catch (const std::system_error &) {
        spool = listSpool();
    }
    auto listed = [&lister] {
        if (lister.joinable()) lister.join();
    };
    // Each job is registered as soon as it is read, while the jobs after it
    // are decoded, except one whose arrival may have broken off: whether it
    // is removed is known once the whole queue is read.
    UiList<Job> held;
    int count = jobQueue_->scan(
        [&](Job *job) {
            job->get_ref(kListLabel);
            listed();
            if (spool.complete && arrivalBrokeOff(*job, spool))
                held.insert_last(job);
            else
                recoverJob(job);
            return 1;
        },
        // Steps stored while a machine was configured name it still.
        true);
    listed();
    // Without every stored job in the list, files of jobs that are still
    // stored would look unowned: they stay.
    if (count < 0 || jobQueue_->damagedRecords() > 0) {
        dprintfx(D::ALWAYS,
                 "%s: The job queue %s could not be read completely; no spool file is removed.\n",
                 label, jobQueuePath_.c_str());
        while (Job *job = held.delete_first()) recoverJob(job);
    } else {
        // The files of a job removed here are then no stored job's.
        removeIncompleteJobs(held);
        if (removeJobFilesFromSpool(spool) != 0)
            dprintfx(D::GENERAL,
                     "%s: Error during recovery processing of jcf and executable files.\n", label);
    }
    spool = SpoolListing();  // before the memory goes back below
    int jobs = 0;
    while (Job *job = recoveryJobs_.delete_first()) {
        job->rel_ref(kListLabel);
        ++jobs;
    }
    dprintfx(D::JOBQUEUE, "%s: Job Queue scanned -- Data size = %lld, File size = %lld\n", label,
             jobQueue_->dataSize(), jobQueue_->fileSize());
    dprintfx(D::COMMAND, "Done reading job queue\n");
    registry_.requeueAllSteps();
    dprintfx(D::COMMAND, "Done requeuing all steps\n");
    // What reading the queue used for a while (fetched records, the
    // decoders' buffers, in every decoder's arena) goes back to the system
    // rather than staying resident beside the jobs.
    malloc_trim(0);
    dprintfx(D::ALWAYS, "%s: Job Queue read: %d jobs.\n", myName(), jobs);
}

void LmDaemon::doScanQueueJob(Job *job) {
    static const char *const label = "void LmDaemon::doScanQueueJob(Job*)";
    LmJob *lmJob = dynamic_cast<LmJob *>(job);
    std::vector<ScheddStep *> records;
    ScheddRegistry::Inserted inserted;
    inserted.steps = &records;
    if (!lmJob || registry_.insertJob(lmJob, 1, &inserted) != 0) {
        dprintfx(D::ALWAYS, "doScanQueueJob: Job %s from the job queue is not registered.\n",
                 job ? job->id().c_str() : "");
        return;
    }
    // The records come in the job's order of steps.
    size_t next = 0;
    JobStep::Cursor cursor = nullptr;
    for (Step *step = job->getFirstJobStep(cursor); step; step = job->getNextJobStep(cursor)) {
        if (step->dispatchTime() != 0)
            dprintfx(D::JOBFLOW, "doScanQueue: Step %s was dispatched at %s.\n", step->id().c_str(),
                     NLS_Time_r(step->dispatchTime()).c_str());
        if (ScheddStep *record = next < records.size() ? records[next++] : nullptr) {
            record->Lock(label);
            Step::MachineStatusList::cursor_t at = nullptr;
            for (ZqMachine *m = step->getFirstMachine(at); m; m = step->getNextMachine(at)) {
                Status *status = step->machineStatus(m);
                if (status && status->pendingUpdate()) startJobStatusCommand(record, m);
            }
            const int state = step->state();
            dprintfx(D::ALWAYS, "doScanQueueJob: Step %s is marked %s.\n", step->id().c_str(),
                     Step::stateName(state));
            if ((state == Step::STATE_COMPLETED || state == Step::STATE_REMOVED) &&
                step->machineCount() > 0) {
                // The central manager hears of the end again: the report of
                // the daemon that stored it may have been lost with it.
                tellCM(record, state);
                // The execution daemons remove the files of a step that ended.
                Vector<Vector<string>> groups;
                record->step()->getStartdNodes(groups);
                string id = step->id();
                for (int i = 0; i < groups.size(); ++i)
                    sendHierJobCmd(id, 17, groups[i], nullptr,
                                   static_cast<time_t>(step->dispatchTime()), nullptr);
            } else if (isOutOnMachines(state)) {
                verifyJobStatus(record);
            }
            record->UnLock(label);
            record->rel_stepRef("doScanQueueStep");
        }
        if (step->jobType() == Step::PARALLEL && !ScheddRegistry::isBuiltInSchedulerJob(job))
            recordJobKey(step, step->jobKey());
    }
}
