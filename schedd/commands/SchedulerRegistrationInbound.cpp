/*
 * Reads a list of scheduler registrations and an action, then changes the daemon's registration
 * manager under its write lock. For the two actions that add, a first pass builds one all-jobs
 * event per registration, and a second pass over the same list pairs each event with its
 * registration by position. A read that fails ends the transaction before anything is changed.
 */
#include "schedd/commands/SchedulerRegistrationInbound.h"

#include "lib/ContextList.h"
#include "runtime/base/Log.h"
#include "runtime/model/RmEvents.h"
#include "runtime/model/SchedulerRegistrationManager.h"
#include "runtime/stream/ZqStream.h"
#include "schedd/LmDaemon.h"
#include "schedd/LmJob.h"
#include "schedd/ScheddJob.h"

namespace {
constexpr const char *kFn = "virtual void SchedulerRegistrationInboundTransaction::do_command()";
constexpr const char *kAllJobsLabel = "void AllJobsRmEvent::addJob(Job*)";

const char *actionName(int action) {
    switch (action) {
        case 0: return "ALL";
        case 1: return "REGISTER";
        case 2: return "UNREGISTER";
        default: return "UNKNOWN";
    }
}

// Every job the registration may see: those of its scheduler and those of
// none, or every job for the resource manager's own (no id).
AllJobsRmEvent *allJobsFor(LmDaemon &daemon, const SchedulerRegistration &reg) {
    auto *event = new AllJobsRmEvent;
    event->schedulerId = reg.id;
    std::vector<ScheddJob *> jobs = daemon.registry().selectJobs(
        [&](ScheddJob *r) {
            const string &of = r->job()->schedulerId();
            return reg.id.empty() || of.empty() || of == reg.id;
        },
        kAllJobsLabel);
    for (ScheddJob *r : jobs) {
        event->addJob(r->job());
        // The selection took a reference on each record under this label; it is given back once
        // the job is in the event.
        r->rel_jobRef(kAllJobsLabel);
    }
    return event;
}
}  // namespace

void SchedulerRegistrationInboundTransaction::do_command() {
    dprintfx(D::ALWAYS, "Receive SchedulerRegistrationInbound.\n");
    dprintfx(D::COMMAND, "@@@ SchedulerRegistrationCmd\n");
    ContextList<SchedulerRegistration> list;
    // The registrations are passed to the manager by pointer, so this local list must not destroy
    // them when it goes out of scope.
    list.ownsElements = 0;
    list.lookupByKey = 0;
    int action = -1;
    stream_->decode();
    if (!list.routeFastPath(*stream_)) {
        dprintfx(D::GENERAL, "%s: unable to receive the list of SchedulerRegistration objects\n", kFn);
        status_ = 0;
        return;
    }
    if (!stream_->route(action)) {
        dprintfx(D::GENERAL, "%s: unable to receive _scheduler_registrations_action\n", kFn);
        status_ = 0;
        return;
    }
    list.ownsElements = 0;
    for (UiLink<SchedulerRegistration> *l = list.elements.firstLink(); l && l->elem; l = l->next)
        dprintfx(D::GENERAL, "SchedulerRegistration = <%s, %s, %d>, action = %s\n",
                 l->elem->id.c_str(), l->elem->hostname.c_str(), l->elem->port, actionName(action));
    LmDaemon *d = LmDaemon::theLmDaemon;
    if (!d) return;
    // The jobs are gathered before the registrations' lock, the last lock
    // the daemon takes, is held.
    std::vector<AllJobsRmEvent *> events;
    if (action == 0 || action == 1)
        for (UiLink<SchedulerRegistration> *l = list.elements.firstLink(); l && l->elem; l = l->next) {
            AllJobsRmEvent *event = allJobsFor(*d, *l->elem);
            // The handler holds each event until its last loop, so one without jobs, which is
            // never queued, is released too.
            event->get_ref(kFn);
            events.push_back(event);
        }
    SchedulerRegistrationManager &r = d->schedulerRegistrations();
    r.writeLock(kFn);
    // The old list is cleared and the new one added under a single hold, so nobody who takes this
    // lock sees the empty state between.
    if (action == 0) r.destroySchedulerRegistrations();
    size_t next = 0;
    for (UiLink<SchedulerRegistration> *l = list.elements.firstLink(); l && l->elem; l = l->next) {
        SchedulerRegistration *reg = l->elem;
        if (action == 0 || action == 1) {
            r.addSchedulerRegistration(reg);
            // The index advances even for an event without jobs. If the first of two events were
            // empty and not counted, the second scheduler would be matched with the first one's
            // event.
            AllJobsRmEvent *event = events[next++];
            if (!event->jobs().empty()) {
                dprintfx(D::GENERAL,
                         "Send ZQR_ALL_JOBS_EVENT to the new registered process, job cont is %d.\n",
                         static_cast<int>(event->jobs().size()));
                r.queueEvent(event);
            }
        } else if (action == 2) {
            r.removeSchedulerRegistration(reg->id);
        }
    }
    if (action < 0 || action > 2)
        dprintfx(D::ALWAYS, "%s: ERROR: unrecognized scheduler_registrations_action = %d\n", kFn,
                 action);
    r.unLock(kFn);
    // Released after the lock is free, so an event that ends here is not destroyed under it.
    for (AllJobsRmEvent *event : events) event->rel_ref(kFn);
}
