// SchedulerRegistrationManager: the schedulers registered through the
// resource manager to hear of a daemon's events, and the delivery of those
// events; the job-queue daemon and the resource manager each keep one.
// Every read and change of the registrations, and every event handed over,
// happens under the "scheduler_registrations" write lock (writeLock/unLock),
// which is the last lock either daemon takes.
//
// Each registration (by id, host and port) has a sender of its own (see
// RmEventSender). An event goes to every registration whose event queue is
// enabled, except the all-jobs and all-machines events, which go only to
// the registration their scheduler id names.
#pragma once

#include <map>
#include <memory>

#include "lib/ContextList.h"
#include "runtime/model/RmEventSender.h"
#include "runtime/model/SchedulerRegistration.h"
#include "runtime/sync/Semaphore.h"

class RmEvent;

class SchedulerRegistrationManager {
  public:
    static constexpr const char *kLockName = "scheduler_registrations";

    SchedulerRegistrationManager();
    virtual ~SchedulerRegistrationManager();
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

    // The list's operations; the caller holds the write lock.
    // Appends reg with a reference of the list's own; an earlier
    // registration of the same id, host and port is replaced (the same
    // scheduler registering again), and its dropped sender starts anew.
    virtual void addSchedulerRegistration(SchedulerRegistration *reg);
    // Removes every registration of that id; true when there was one.
    virtual bool removeSchedulerRegistration(const string &id);
    // The list's registrations (and its references) become the manager's.
    void replaceSchedulerRegistrations(ContextList<SchedulerRegistration> &list);
    void destroySchedulerRegistrations();
    // The first registration of that id, or null.
    SchedulerRegistration *getSchedulerRegistration(const string &id);
    int count() const { return list_.elements.count(); }

    // Calls fn for each registration in list order.
    template <class F>
    void forEach(F &&fn) {
        UiList<SchedulerRegistration>::cursor_t cursor = nullptr;
        for (SchedulerRegistration *r = list_.elements.next(cursor); r;
             r = list_.elements.next(cursor))
            fn(r);
    }

    // Takes the event and hands it to the registrations it is for; the
    // event goes when the last sender is done with it.
    void queueEvent(RmEvent *event);
    // Hands the event to that registration alone (the caller keeps its
    // reference).
    void queueEventTo(SchedulerRegistration *reg, RmEvent *event);

    void setDeliveryLimits(const RmEventSender::Limits &limits) { limits_ = limits; }
    // Waits until every sender has sent what it holds, at most timeoutMs
    // each; for shutdown and the benchmarks.
    void waitDelivered(long timeoutMs);

  protected:
    ContextList<SchedulerRegistration> list_;

  private:
    static string senderKey(const SchedulerRegistration &reg);
    RmEventSender *senderFor(const SchedulerRegistration &reg);
    // Senders of registrations no longer listed go.
    void dropUnlistedSenders();

    Semaphore lock_{1, 0};
    string spoolDirectory_{"/tmp/spool"};
    RmEventSender::Limits limits_;
    std::map<string, std::unique_ptr<RmEventSender>> senders_;
};
