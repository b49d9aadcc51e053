// Who hears of a job that was kept: the central manager (a job of the
// built-in scheduler) and the registered schedulers.
#include "runtime/base/Log.h"
#include "schedd/LmDaemon.h"
#include "schedd/LmJob.h"
#include "schedd/ScheddJob.h"
#include "runtime/model/AddJobRmEvent.h"
#include "schedd/commands/JobArrival.h"
#include "schedd/commands/JobArrivedOutbound.h"
#include "runtime/model/SchedulerRegistrationManager.h"

namespace {
// The first step's reservation id of a job that makes a reservation.
constexpr const char *kMakesReservation = "MAKERES";
}  // namespace

// The order of the calls matters. takeRegisteredSchedulerId may replace the scheduler id of an
// interactive job, and both the test for the built-in scheduler and the event read that id
// afterwards. An interactive job given a registered scheduler's id is therefore not reported to
// the central manager as a built-in one.
bool JobArrival::announceJob() {
    string id = job_->id();
    if (!record_ || !stillRegistered()) {
        dprintfx(D::ALWAYS,
                 "Unable to find recently arrived job %s[%s] in job tree. No further processing "
                 "will occur.\n",
                 id.c_str(), job_->name().c_str());
        releaseFirstStep();
        // An interactive job sent no files, so its spool is left alone; any other job has its
        // spool files cleared.
        endJob(!job_->isInteractive());
        return false;
    }
    if (job_->isInteractive()) takeRegisteredSchedulerId();
    if (job_->schedulerId() == ScheddRegistry::kBuiltInScheduler) reportToCentralManager();
    queueJobAddEvent();
    return true;
}

void JobArrival::takeRegisteredSchedulerId() {
    SchedulerRegistrationManager &registrations = daemon_.schedulerRegistrations();
    registrations.writeLock(kArrivalLabel);
    string registered = registrations.firstSchedulerId();
    // With no scheduler registered the id comes back empty and the job keeps the one it arrived
    // with.
    if (!registered.empty()) job_->setSchedulerId(registered);
    registrations.unLock(kArrivalLabel);
}

void JobArrival::reportToCentralManager() {
    // The report takes its own reference on record_ in its constructor, so it can stay queued
    // after this arrival has ended.
    auto *report = new JobArrivedOutboundTransaction(record_);
    JobStep::Cursor cursor = nullptr;
    Step *first = job_->getFirstJobStep(cursor);
    // A job without a first step counts as making no reservation and takes the job update queue.
    const bool makesReservation = first && first->reservationId() == kMakesReservation;
    // A refused report goes with the queue's reference (logged there).
    if (makesReservation)
        daemon_.queueNegotiator(report);
    else
        daemon_.queueJobUpdateToNegotiator(report);
}

void JobArrival::queueJobAddEvent() {
    dprintfx(D::GENERAL, "Send ZQR_JOB_ADD_EVENT for job %s.\n", job_->id().c_str());
    auto *event = new AddJobRmEvent;
    // The event carries the scheduler id the job has at this point, after any change by
    // takeRegisteredSchedulerId.
    event->schedulerId = job_->schedulerId();
    event->job(job_);
    SchedulerRegistrationManager &registrations = daemon_.schedulerRegistrations();
    registrations.writeLock(kArrivalLabel);
    registrations.queueEvent(event);
    registrations.unLock(kArrivalLabel);
}

// Returns 1 only when the queue took the transaction. A null transaction gives 0 without a
// message; a missing central manager name, a missing queue or a refusal by the queue gives 0 with
// both messages.
int LmDaemon::queueJobUpdateToNegotiator(OutboundTransAction *t) {
    if (!t) return 0;
    // Read in advance for the message below, because t may no longer exist once it has been
    // refused or handed to the queue.
    const int number = t->number();
    if (centralManager().empty() || !cmQueue_)
        MachineQueue::refuse(t);
    else if (cmQueue_->enQueue(t))
        return 1;
    dprintfx(D::CATALOG | D::ALWAYS, 28, 66,
             "%1$s: 7628-436 Cannot find central manager.\n\tUnable to queue command (%2$d) to "
             "central manager.\n",
             myName(), number);
    dprintfx(D::CATALOG | D::ALWAYS, 28, 20,
             "%1$s: Verify configuration files and reconfigure this daemon.\n", myName());
    return 0;
}
