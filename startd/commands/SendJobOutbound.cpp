/*
 * Asks a running starter for its step's job and puts the answered step in the starter table in
 * place of the old one. do_command() sends an empty record, decodes a job and then a pid, and
 * lists the step only if answersForTheStep() agrees. If the exchange fails, reInit() lists the old
 * step instead. The destructor releases the semaphore on either outcome.
 */
#include "startd/commands/SendJobOutbound.h"

#include <cerrno>

#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "runtime/model/Machine.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/store/StatusFile.h"
#include "runtime/stream/ZqStream.h"
#include "runtime/sync/Semaphore.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"

namespace {
constexpr const char *kLabel = "SendJobOutboundTransaction:";
constexpr int kSendJob = 88;
}  // namespace

SendJobOutboundTransaction::SendJobOutboundTransaction(StartdStep *step, Semaphore *done)
    : StartdOutboundTransaction(kSendJob, ZQ_SOCKET_STREAM, step), done_(done) {}

SendJobOutboundTransaction::~SendJobOutboundTransaction() {
    if (receivedJob) receivedJob->rel_ref(kLabel);
    if (done_) done_->v();
}

// The cheap checks on id and pid come first; the last one requires the answered step to hold a
// status for the local machine.
bool SendJobOutboundTransaction::answersForTheStep(StartdStep *received, int pid) {
    // The starter reached is the one the old step's file names: it may
    // speak only for that step, and only as that process.
    if (!received || received->id() != step_->id() || !StatusFile::validStepId(received->id()) ||
        pid != step_->starterPid())
        return false;
    Startd *d = Startd::theStartd;
    ZqMachine *local = d ? Machine::find_machine(d->localMachineName(), 1) : nullptr;
    bool here = local && received->machineStatus(local);
    if (local) local->rel_ref(kLabel);
    return here;
}

void SendJobOutboundTransaction::do_command() {
    stream_->encode();
    if (!stream_->endofrecord(1)) {
        dprintfx(D::ALWAYS, "%s Could not send transaction to starter, errno=%d.\n", kLabel, errno);
        status_ = 0;
        return;
    }
    // The decoding below is done under the starter-to-daemon route for this command, and the code
    // is cleared before the result is looked at.
    stream_->transactionCode =
        static_cast<int>(RouteFlag::make(ZQ_ROUTE_STARTER, ZQ_ROUTE_STARTD, kSendJob));
    stream_->decode();
    Job *job = Job::createNew(kLabel);
    Element *element = job;
    bool decoded = stream_->skiprecord() && Element::route_decode(*stream_, element);
    stream_->transactionCode = 0;
    if (!decoded) {
        dprintfx(D::ALWAYS, "%s Could not receive job from starter. errno=%d.\n", kLabel, errno);
        job->rel_ref(kLabel);
        status_ = 0;
        return;
    }
    // From here the destructor releases the job, so the later returns must not.
    receivedJob = job;
    JobStep::Cursor cursor = nullptr;
    auto *received = dynamic_cast<StartdStep *>(job->getFirstJobStep(cursor));
    // A pid that cannot be read becomes -1 and is left to the comparison with the asked starter's
    // pid.
    int pid = -1;
    if (!stream_->route(pid)) pid = -1;
    if (received) received->setStarterPid(pid);
    if (!answersForTheStep(received, pid)) {
        dprintfx(D::ALWAYS,
                 "%s The starter %d of step %s answered %s with pid %d; the step is not taken "
                 "from it.\n",
                 kLabel, step_->starterPid(), step_->id().c_str(),
                 received ? received->id().c_str() : "no step", pid);
        status_ = 0;
        return;
    }
    {
        // The old step gives up its files under its own write lock, and before the received step
        // is listed.
        SemaphoreWriteGuard stepGuard(step_->stepLock());
        step_->detachFiles();
    }
    StartdStep::get_ref(received, kLabel);
    if (Startd::theStartd) Startd::theStartd->starterTable().insertStep(received);
    StartdStep::rel_ref(received, kLabel);
}

// Gives up on the first failure, after handing the old step to the table.
int SendJobOutboundTransaction::reInit(int) {
    if (Startd::theStartd) Startd::theStartd->starterTable().insertReconStep(step_);
    return kGiveUp;
}
