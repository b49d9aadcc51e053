// SchedulerRegistrationManager: the schedulers registered through the
// resource manager to hear of this daemon's jobs, and the queue of events
// for them. Every read and change of the registrations, and every event
// handed over, happens under the "scheduler_registrations" write lock
// (writeLock/unLock), which comes after a step lock and before nothing
// else.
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

    // Takes the event and hands it to every registered scheduler (none
    // before the registration command is served); the event goes when no
    // registration keeps it. The caller holds the write lock.
    void queueEvent(RmEvent *event);

  private:
    Semaphore lock_{1, 0};
    // One reference on each.
    UiList<SchedulerRegistration> registrations_;
};
