/*
 * Keeps the registered schedulers in a list and passes events to them through senders held in a
 * map, one per distinct id, host and port. A sender is made when the first event for its
 * registration is handed over, and it goes again once no listed registration has its key. An event
 * enters at queueEvent, which picks the registrations it is for, and queueEventTo passes it to the
 * sender that senderFor finds or makes. The list and event methods take no lock themselves, so
 * callers bracket whole sequences with writeLock and unLock.
 */
#include "runtime/model/SchedulerRegistrationManager.h"

#include <set>

#include "runtime/base/Log.h"
#include "runtime/model/RmEvents.h"
#include "runtime/net/RouteFlag.h"

namespace {
constexpr const char *kRefLabel = "void SchedulerRegistrationManager::queueEvent(RmEvent*)";

// queueEvent compares ids exactly for these kinds, so an event with an empty scheduler id reaches
// just the registrations that have no id.
bool addressedOnly(const RmEvent &event) {
    return event.eventType == RmEventKind::AllJobs || event.eventType == RmEventKind::AllMachines;
}
}  // namespace

SchedulerRegistrationManager::SchedulerRegistrationManager() {
    list_.ownsElements = 0;
    list_.lookupByKey = 0;
}

SchedulerRegistrationManager::~SchedulerRegistrationManager() { list_.clearList(); }

void SchedulerRegistrationManager::writeLock(const char *label) {
    // The state printed here is read before the lock is held, so it may have changed by the time
    // p() returns.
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
    string found;
    forEach([&](SchedulerRegistration *r) {
        // forEach has no early exit; the test on found makes the first match stick while the walk
        // runs on.
        if (found.empty() && !r->id.empty()) found = r->id;
    });
    return found;
}

// The line breaks keep the parts apart: id "ab" with host "c" and id "a" with host "bc" would
// otherwise run together into one key and share a sender.
string SchedulerRegistrationManager::senderKey(const SchedulerRegistration &reg) {
    return string::format("%s\n%s\n%d", reg.id.c_str(), reg.hostname.c_str(), reg.port);
}

void SchedulerRegistrationManager::addSchedulerRegistration(SchedulerRegistration *reg) {
    if (!reg) return;
    const string key = senderKey(*reg);
    UiList<SchedulerRegistration>::cursor_t c = nullptr;
    for (SchedulerRegistration *r = list_.elements.next(c); r; r = list_.elements.next(c)) {
        if (r == reg || senderKey(*r) != key) continue;
        UiList<SchedulerRegistration>::cursor_t at = nullptr;
        list_.delete_elem(r, at);
        // The walk has to end here, because c still stands on the link that was just taken out.
        break;
    }
    // A scheduler that registers again is heard again.
    auto known = senders_.find(key);
    // A sender that has not been dropped stays with whatever it still holds; an erased one is made
    // again by senderFor at the next event.
    if (known != senders_.end() && known->second->dropped()) senders_.erase(known);
    list_.insert_last(reg, c);
}

bool SchedulerRegistrationManager::removeSchedulerRegistration(const string &id) {
    bool removed = false;
    // One id may be listed with several hosts or ports. Each round searches from the head again,
    // so no cursor is carried across a deletion.
    for (;;) {
        SchedulerRegistration *found = getSchedulerRegistration(id);
        if (!found) break;
        UiList<SchedulerRegistration>::cursor_t at = nullptr;
        list_.delete_elem(found, at);
        removed = true;
    }
    if (removed) dropUnlistedSenders();
    return removed;
}

void SchedulerRegistrationManager::replaceSchedulerRegistrations(
    ContextList<SchedulerRegistration> &list) {
    list_.clearList();
    UiList<SchedulerRegistration>::cursor_t c = nullptr;
    // The other list's references pass to this one.
    while (SchedulerRegistration *r = list.elements.delete_first()) list_.elements.insert_last(r, c);
    // Senders whose key is also in the new list carry on as they are.
    dropUnlistedSenders();
}

void SchedulerRegistrationManager::destroySchedulerRegistrations() {
    list_.clearList();
    dropUnlistedSenders();
}

SchedulerRegistration *SchedulerRegistrationManager::getSchedulerRegistration(const string &id) {
    SchedulerRegistration *found = nullptr;
    forEach([&](SchedulerRegistration *r) {
        if (!found && r->id == id) found = r;
    });
    return found;
}

void SchedulerRegistrationManager::dropUnlistedSenders() {
    std::set<string> listed;
    forEach([&](SchedulerRegistration *r) { listed.insert(senderKey(*r)); });
    // erase returns the element after the erased one, which is why the loop header has no step of
    // its own.
    for (auto it = senders_.begin(); it != senders_.end();)
        it = listed.count(it->first) ? std::next(it) : senders_.erase(it);
}

RmEventSender *SchedulerRegistrationManager::senderFor(const SchedulerRegistration &reg) {
    const string key = senderKey(reg);
    auto it = senders_.find(key);
    if (it != senders_.end()) return it->second.get();
    // The resource manager's own registration has no id.
    const int kind = reg.id.empty() ? ZQ_ROUTE_RESMGR : ZQ_ROUTE_API;
    auto sender = std::make_unique<RmEventSender>(reg.hostname, reg.port, kind, limits_);
    // The plain pointer is taken first because sender is null once it has been moved into the map.
    RmEventSender *made = sender.get();
    senders_.emplace(key, std::move(sender));
    return made;
}

void SchedulerRegistrationManager::queueEventTo(SchedulerRegistration *reg, RmEvent *event) {
    // This test comes before senderFor, so a registration with its queue disabled does not get a
    // sender made for it here.
    if (!reg || !event || !reg->eventQueueEnabled) return;
    senderFor(*reg)->send(event);
}

void SchedulerRegistrationManager::queueEvent(RmEvent *event) {
    if (!event) return;
    // Held while it is handed over; with no registration it goes here.
    event->get_ref(kRefLabel);
    const bool addressed = addressedOnly(*event);
    forEach([&](SchedulerRegistration *r) {
        if (addressed && r->id != event->schedulerId) return;
        queueEventTo(r, event);
    });
    // After this the event lives on the references of others, so a caller without one of its own
    // must not touch it again.
    event->rel_ref(kRefLabel);
}

void SchedulerRegistrationManager::waitDelivered(long timeoutMs) {
    // The senders are waited for in turn, so the limits add up: three senders at 2000 ms each can
    // take 6000 ms.
    for (auto &entry : senders_) entry.second->waitIdle(timeoutMs);
}
