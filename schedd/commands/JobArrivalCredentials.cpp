// The credentials of an arriving job: the exchange after the final answer,
// the job's submitting credential, and the user hold of a job whose
// delegated credentials could not be taken.
#include <ctime>

#include "runtime/base/Log.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/mail/LocalMailer.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/security/CredHalvane.h"
#include "runtime/store/JobQueue.h"
#include "runtime/stream/ZqStream.h"
#include "schedd/JobQueueTrace.h"
#include "schedd/LmDaemon.h"
#include "schedd/LmJob.h"
#include "schedd/ScheddStep.h"
#include "schedd/commands/JobArrival.h"

namespace {
// Only a job arriving from a submit client exchanges credentials.
constexpr int kJobArrived = 34;
}  // namespace

bool JobArrival::takeCredentials() {
    Credential *credential = job_->credential();
    if (RouteFlag::number(stream_.routeContext) != kJobArrived || !credential) return true;
    if (CredHalvane::configured()) credential->getHalvaneIdentity(stream_);
    if (credential->receiveExportedCreds(stream_) >= 0) return true;
    // Whatever the client sent is not known to have been read whole.
    connectionUsable_ = false;
    if (job_->isInteractive()) {
        dprintfx(D::ALWAYS,
                 "Error occured obtaining delegated DCE credentials for job %s[%s]. Job is not "
                 "run.\n",
                 job_->id().c_str(), job_->name().c_str());
        releaseFirstStep();
        endJob(false);
        return false;
    }
    // The hold takes each step's lock; nobody else knows the job yet.
    firstStep_->UnLock(kArrivalLabel);
    daemon_.putJobOnUserHold(job_);
    firstStep_->Lock(kArrivalLabel);
    return true;
}

void JobArrival::storeCredentials() {
    const char *id = job_->id().c_str();
    if (Credential *credential = job_->credential()) job_->submittingCredential(*credential);
    dprintfx(D::JOBQUEUE, "(%s)Spooling credentials\n", id);
    JobQueue *queue = daemon_.jobQueue();
    JobQueueTrace trace(queue, job_->id());
    // The client was told the job is done: it stays as it was stored at
    // its arrival, with its files. Nothing waits for this write to be
    // durable: the client was answered before the credentials came, so a
    // crash that loses it leaves what a crash just before it would, and
    // the queue's next sync (any later change of the job) or its close
    // makes it durable.
    // Only the job record changes (its credentials), unless the steps were
    // stamped after the store (an interactive job's start): a step
    // changed since then by anyone else was written by them.
    JobQueue::Pending unwaited;
    const int rc = !queue ? -1
                   : job_->isInteractive() ? queue->update(*job_, &unwaited)
                                           : queue->updateJobRecord(*job_, &unwaited);
    if (rc < 0) {
        dprintfx(D::ALWAYS,
                 "JOB_ARRIVED: Cannot update job %s in JobQueue with its credentials. The job "
                 "stays as stored at its arrival.\n",
                 id);
        return;
    }
    trace.written(kArrivalLabel);
    dprintfx(D::JOBQUEUE, "(%s)Spooled credentials\n", id);
}

void LmDaemon::putJobOnUserHold(Job *job) {
    static const char *const label = "void LmDaemon::putJobOnUserHold(Job*)";
    const char *id = job->id().c_str();
    const char *name = job->name().c_str();
    dprintfx(D::ALWAYS,
             "%s: Error occured obtaining delegated DCE credentials for job %s[%s]. Job will be "
             "placed on User Hold.\n",
             label, id, name);
    const int64_t now = time(nullptr);
    JobStep::Cursor cursor = nullptr;
    for (Step *step = job->getFirstJobStep(cursor); step; step = job->getNextJobStep(cursor)) {
        auto *lmStep = dynamic_cast<LmStep *>(step);
        ScheddStep *record = lmStep ? registry_.findStep(lmStep, label) : nullptr;
        if (!record) continue;
        // Out of the counters and back, so that the step counts as held.
        record->Lock(label);
        registry_.dequeueStep(record);
        step->stepVars().holdType = StepVars::USER_HOLD;
        step->setFlags(step->flags() | Step::USER_HOLD);
        step->setUserHoldTime(now);
        registry_.enqueueStep(record);
        JobQueueTrace trace(jobQueue_, step->id());
        if (jobQueue_ && jobQueue_->update(*step) >= 0)
            trace.written(label);
        else
            dprintfx(D::ALWAYS, "%s: Unable to update JobQueue with step %s.\n", label,
                     step->id().c_str());
        record->UnLock(label);
        record->rel_stepRef(label);
    }
    JobQueueTrace trace(jobQueue_, job->id());
    if (jobQueue_ && jobQueue_->update(*job) >= 0)
        trace.written(label);
    else
        dprintfx(D::ALWAYS,
                 "%s: Unable to update JobQueue with job %s[%s], for failure to obtain delegated "
                 "DCE credentials.\n",
                 label, id, name);

    // The administrators hear of the first failure only.
    const bool first = credentialFailures_++ == 0;
    string recipients;
    if (first && cluster())
        for (const string &admin : cluster()->administrators()) recipients += admin + " ";
    recipients += job->userName();
    LocalMailer mail;
    mail.initialize(recipients, string(), string());
    mail.append_line(
        "%s: Error occured obtaining delegated DCE credentials for job %s[%s]. Job "
        "will be placed on User Hold.\n",
        myName(), id, name);
    if (mail.send() != 0)
        dprintfx(D::ALWAYS, "%s: The mail about job %s could not be sent.\n", label, id);
}
