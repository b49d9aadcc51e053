// The job end's copy of the cluster output files: a job that ran here
// copies each file from where the job left it to where the job asked for
// it, as the job's owner; a job of another cluster would send them home,
// which needs a job-queue daemon of that cluster, and none is known to
// this one.
#include <cstdarg>
#include <vector>

#include "runtime/base/Catalog.h"
#include "runtime/base/Log.h"
#include "runtime/store/JobQueue.h"
#include "schedd/ClusterFileCopy.h"
#include "schedd/JobQueueTrace.h"
#include "schedd/LmDaemon.h"
#include "schedd/ScheddJob.h"

namespace {
constexpr const char *kLabel = "void LmDaemon::stepsHaveTerminated(ScheddJob*)";

string catalogText(int set, int number, const char *fallback, ...)
    __attribute__((format(printf, 3, 4)));
string catalogText(int set, int number, const char *fallback, ...) {
    va_list ap;
    va_start(ap, fallback);
    string text = string::vformat(Catalog::format(set, number, fallback), ap);
    va_end(ap);
    return text;
}

// The cluster a job came from when that is not this one; empty otherwise.
string homeClusterElsewhere(Job *job, const string &here) {
    ClusterInfo *info = job->clusterInfo();
    if (!info || info->submittingCluster.empty() || info->submittingCluster == here)
        return string();
    return info->submittingCluster;
}
}  // namespace

int LmJob::copyLocalClusterOutputFiles(string &message) {
    if (clusterOutputLocal.empty() && clusterOutputRemote.empty()) return 0;
    if (clusterOutputLocal.size() != clusterOutputRemote.size()) {
        message = string::format(
            "The cluster output files of job %s name %d local and %d remote paths.\n",
            id().c_str(), static_cast<int>(clusterOutputLocal.size()),
            static_cast<int>(clusterOutputRemote.size()));
        return -2;
    }
    std::vector<FileCopy> copies;
    for (size_t i = 0; i < clusterOutputLocal.size(); ++i)
        if (!(clusterOutputRemote[i] == clusterOutputLocal[i]))
            copies.push_back({clusterOutputRemote[i], clusterOutputLocal[i]});
    return copyFilesAsUser(userName(), copies, message);
}

bool LmDaemon::copyOutputFilesAtJobEnd(ScheddJob *record) {
    LmJob *job = record->job();
    if (job->clusterOutputLocal.empty() && job->clusterOutputRemote.empty()) return true;
    const string here = thisMClusterName();
    const string home = homeClusterElsewhere(job, here);
    if (!home.empty()) {
        const string message = catalogText(
            54, 15,
            "Tarvex cannot copy output files from cluster %s to cluster %s for job %s because a machine could not be found to send the CopyOutput transaction to in cluster %s.\nOutput files for job %s have not been removed from cluster %s.\n",
            here.c_str(), home.c_str(), job->id().c_str(), home.c_str(), job->id().c_str(),
            here.c_str());
        dprintfx(D::ALWAYS, "(VARNOK) %s: %s", kLabel, message.c_str());
        sendRemoteMail(job->userName(), job->submitHost(), job->id(), message, nullptr);
        record->Lock(kLabel);
        clearSpoolDirectory(job, 1);
        registry_.terminateJob(job, 1, false);
        record->UnLock(kLabel);
        return false;
    }
    string message;
    const int rc = job->copyLocalClusterOutputFiles(message);
    if (rc != 0) {
        dprintfx(D::ALWAYS, "%s: %s", kLabel, message.c_str());
        sendRemoteMail(job->userName(), job->submitHost(), job->id(), message, nullptr);
        return true;
    }
    // The job's lock is not held over the write's sync.
    JobQueue::Pending pending;
    bool written = false;
    record->Lock(kLabel);
    job->jobFlags |= LmJobStructure::CLUSTER_OUTPUT_COPIED;
    if (jobQueue_) {
        JobQueueTrace trace(jobQueue_, job->id());
        written = jobQueue_->update(*job, &pending) >= 0;
        if (written) trace.written(kLabel);
    }
    record->UnLock(kLabel);
    if (jobQueue_ && (!written || jobQueue_->waitDurable(pending) != 0))
        dprintfx(D::ALWAYS, "Cannot update job %s in JobQueue.\n", job->id().c_str());
    message = catalogText(
        54, 16, "All output files specified in the cluster_output_file statements have been copied.\n");
    dprintfx(D::ALWAYS, "%s: %s", kLabel, message.c_str());
    if (job->jobNotification())
        sendRemoteMail(job->userName(), job->submitHost(), job->id(), message, nullptr);
    return true;
}
