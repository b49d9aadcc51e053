// The job's files and its first step: the executables and the job command
// file into the spool, then the first step locked and the job's files
// acknowledged.

#include <ctime>

#include "runtime/base/Log.h"
#include "runtime/config/Keyword.h"
#include "runtime/model/Machine.h"
#include "runtime/net/ConnectionStream.h"
#include "runtime/stream/ZqStream.h"
#include "schedd/LmDaemon.h"
#include "schedd/LmJob.h"
#include "schedd/ScheddStep.h"
#include "schedd/commands/JobArrival.h"

namespace {
constexpr uint64_t kReservation = 0x100000000ULL;
// Clients above this version send the JCF flag.
constexpr int kVersionWithJcfFlag = 99;
// MAX_JCF_SIZE without a configuration.
constexpr int64_t kDefaultMaxJcfSize = 16 << 20;

// The version the client announced for this request.
int clientVersion(ZqStream &stream) {
    // A stream that is not a ConnectionStream carries no announced version of its own, so the
    // answer falls back on peerProtocolVersion().
    if (auto *connection = dynamic_cast<ConnectionStream *>(&stream))
        return connection->peerVersion;
    return peerProtocolVersion();
}
}  // namespace

// Interactive steps get one common start time and nothing is read from the stream. For other jobs
// each stage runs only if the one before it succeeded, and files gathers what they receive, so
// that commitSpoolFiles or discardSpoolFiles can deal with all of it at once.
bool JobArrival::receiveFiles() {
    if (job_->isInteractive()) {
        const int64_t now = time(nullptr);
        JobStep::Cursor cursor = nullptr;
        for (Step *s = job_->getFirstJobStep(cursor); s; s = job_->getNextJobStep(cursor))
            s->setStartTime(now);
        return true;
    }
    stream_.decode();
    LmDaemon::SpoolFiles files;
    // The record has to be skipped before the executables are read; if skiprecord fails, no
    // executable is asked for.
    bool received = stream_.skiprecord() && daemon_.receiveSubmitExecutables(stream_, job_, files);
    if (!received)
        dprintfx(D::ALWAYS, "JOB_ARRIVED: Cannot receive executables from request.\n");
    else if (clientVersion(stream_) > kVersionWithJcfFlag)
        received = receiveJobCommandFile(files);
    // Every file is in whole under its temporary name: all of them become
    // durable and take their names together.
    if (received && daemon_.commitSpoolFiles(files)) return true;
    // Every failure above ends here, a failed commit included. The received files are discarded
    // and the job is ended before the client reads its 0, so a refused client does not find the
    // job still queued.
    daemon_.discardSpoolFiles(files);
    endJob(true);
    answer(0);
    connectionUsable_ = false;
    return false;
}

bool JobArrival::receiveJobCommandFile(LmDaemon::SpoolFiles &files) {
    int flag = 0;
    if (!stream_.skiprecord() || !stream_.route(flag)) {
        dprintfx(D::ALWAYS, "JOB_ARRIVED: Cannot receive JCF flag from request.\n");
        return false;
    }
    // A flag of 0 is a complete answer: the client sends no job command file, so nothing more is
    // read and the arrival goes on.
    if (!flag) return true;
    dprintfx(D::MULTICLUSTER, "(VARNOK)JOB_ARRIVED: Receiving users JCF.\n");
    if (!stream_.skiprecord() || !daemon_.receiveSubmitUsersJCF(stream_, job_, files)) {
        dprintfx(D::ALWAYS, "JOB_ARRIVED: Cannot receive users JCF from request.\n");
        return false;
    }
    return true;
}

int64_t LmDaemon::maxJcfSize() {
    // Without a configured MAX_JCF_SIZE the limit is 16 << 20, which is 16777216.
    return clusterInt(Kw::MAX_JCF_SIZE, kDefaultMaxJcfSize);
}

bool JobArrival::lockFirstStep() {
    JobStep::Cursor cursor = nullptr;
    Step *first = job_->getFirstJobStep(cursor);
    // This check comes before the lock because firstStep_ may be null, which stillRegistered()
    // counts as not registered.
    if (!stillRegistered()) {
        dprintfx(D::ALWAYS,
                 "%s: Unable to find job step %s on Schedd BTree for recently added job %s.\n",
                 kArrivalLabel, first ? first->id().c_str() : "", job_->id().c_str());
        // The client's file records have been read by now, so unlike in receiveFiles the
        // connection stays usable after the refusal.
        endJob(true);
        answer(0);
        return false;
    }
    firstStep_->Lock(kArrivalLabel);
    firstStepLocked_ = true;
    dprintfx(kReservation, "AR: %s: step %s is locked.\n", kArrivalLabel,
             firstStep_->stepId().c_str());
    if (answer(1)) return true;
    // The client did not get its answer, so the job is not kept. Lock and reference are given back
    // before endJob, the order announceJob follows too.
    releaseFirstStep();
    endJob(true);
    connectionUsable_ = false;
    return false;
}

bool JobArrival::stillRegistered() const {
    return firstStep_ && firstStep_->inTree;
}

// Clearing firstStep_ and firstStepLocked_ makes a second call do nothing, so an error path may
// call this and the destructor can still follow.
void JobArrival::releaseFirstStep() {
    if (!firstStep_) return;
    if (firstStepLocked_) {
        dprintfx(kReservation, "AR: %s: step %s is unlocked.\n", kArrivalLabel,
                 firstStep_->stepId().c_str());
        firstStep_->UnLock(kArrivalLabel);
        firstStepLocked_ = false;
    }
    // The unlock has to come first: once the reference is dropped the record may be gone, and
    // neither its lock nor its stepId() could be used.
    firstStep_->rel_stepRef(kArrivalLabel);
    firstStep_ = nullptr;
}
