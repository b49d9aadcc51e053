// SchedulerRegistrationManager: the schedulers registered through the
// resource manager to hear of a daemon's events, and the queue of events
// for them; the job-queue daemon and the resource manager each keep one.
// Every read and change of the registrations, and every event handed over,
// happens under the "scheduler_registrations" write lock (writeLock/unLock),
// which is the last lock either daemon takes.
//
// Registrations arrive with the registration command; until it is served
// the list stays empty and an event reaches nobody.
#pragma once

#include "lib/UiList.h"
#include "runtime/model/SchedulerRegistration.h"
#include "runtime/sync/Semaphore.h"

class RmEvent;

class SchedulerRegistrationManager {
  public:
    static constexpr const char *kLockName = "scheduler_registrations";

    SchedulerRegistrationManager() = default;
    ~SchedulerRegistrationManager();
    SchedulerRegistrationManager(const SchedulerRegistrationManager &) = delete;
    SchedulerRegistrationManager &operator=(const SchedulerRegistrationManager &) = delete;

    // The "scheduler_registrations" lock, traced with the holder's label.
    void writeLock(const char *label);
    void unLock(const char *label);

    // The id of the first registration whose id is not empty; empty when
    // there is none. The caller holds the write lock.
    string firstSchedulerId();

    // Where the registration file lives ("/tmp/spool" until the daemon
    // sets its configured spool directory).
    void setSpoolDirectory(const string &dir) { spoolDirectory_ = dir; }
    const string &spoolDirectory() const { return spoolDirectory_; }

    // Calls fn for each registration in list order. The caller holds the
    // write lock.
    template <class F>
    void forEach(F &&fn) {
        UiList<SchedulerRegistration>::cursor_t cursor = nullptr;
        for (SchedulerRegistration *r = registrations_.next(cursor); r;
             r = registrations_.next(cursor))
            fn(r);
    }

    // Takes the event and hands it to every registered scheduler (none
    // before the registration command is served); the event goes when no
    // registration keeps it. The caller holds the write lock.
    void queueEvent(RmEvent *event);

  private:
    Semaphore lock_{1, 0};
    string spoolDirectory_{"/tmp/spool"};
    // One reference on each.
    UiList<SchedulerRegistration> registrations_;
};
