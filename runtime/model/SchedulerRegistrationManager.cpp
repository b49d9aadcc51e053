#include "runtime/model/SchedulerRegistrationManager.h"

#include "runtime/base/Log.h"
#include "runtime/model/RmEvent.h"

namespace {
constexpr const char *kRefLabel = "void SchedulerRegistrationManager::queueEvent(RmEvent*)";
}

SchedulerRegistrationManager::~SchedulerRegistrationManager() {
    while (SchedulerRegistration *r = registrations_.delete_first())
        r->rel_ref("SchedulerRegistrationManager::~SchedulerRegistrationManager()");
}

void SchedulerRegistrationManager::writeLock(const char *label) {
    dprintfx(D::LOCKS,
             "LOCK: (%s) Attempting to lock %s for write.  Current state is %s, %d shared locks\n",
             label, kLockName, lock_.state(), lock_.sharedCount());
    lock_.p();
    dprintfx(D::LOCKS, "%s : Got %s write lock.  state = %s, %d shared locks\n", label, kLockName,
             lock_.state(), lock_.sharedCount());
}

void SchedulerRegistrationManager::unLock(const char *label) {
    dprintfx(D::LOCKS, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", label,
             kLockName, lock_.state(), lock_.sharedCount());
    lock_.v();
}

string SchedulerRegistrationManager::firstSchedulerId() {
    UiList<SchedulerRegistration>::cursor_t cursor = nullptr;
    for (SchedulerRegistration *r = registrations_.next(cursor); r; r = registrations_.next(cursor))
        if (!r->id.empty()) return r->id;
    return string();
}

void SchedulerRegistrationManager::queueEvent(RmEvent *event) {
    if (!event) return;
    // Held while it is handed over; with no registration it goes here.
    event->get_ref(kRefLabel);
    event->rel_ref(kRefLabel);
}
