/*
 * Serves two requests about schedulers: one adds or removes a registration, the other says that a
 * scheduler's event queue has stopped. For the first, do_command hands a fresh registration to
 * serve, which reads the request, checks the user, changes the daemon's registrations and reports
 * through its out parameters what to pass on. do_command then answers the peer and only afterwards
 * queues the change to connected machines. The second request gets no reply and works on the
 * stored registration. Both touch the shared registrations only between writeLock and unLock.
 */
#include "resmgr/commands/RegistrationInbound.h"

#include <cerrno>
#include <ctime>

#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/commands/SchedulerRegistrationOutbound.h"
#include "resmgr/commands/UserCommand.h"
#include "runtime/base/Log.h"
#include "runtime/model/RmEvents.h"
#include "runtime/model/RmRegistrationParms.h"
#include "runtime/model/SchedulerRegistration.h"
#include "runtime/net/PeerMachine.h"
#include "runtime/security/UserIdentity.h"
#include "runtime/stream/ZqStream.h"

namespace {
constexpr const char *kFn = "virtual void RmRegistrationInboundTransaction::do_command()";
constexpr const char *kDisabledFn = "virtual void EventQueueDisabledInboundTransaction::do_command()";
constexpr int kUnreadable = -1, kDone = 0, kInvalidUser = 1, kNotAdministrator = 2, kNotRegistered = 3;

// The element of that type read from the stream, or null.
template <class T>
T *decodeAs(ZqStream &s) {
    Element *e = nullptr;
    if (!Element::route_decode(s, e) || !e) return nullptr;
    // An element of another type is freed here, because the caller sees only null and could not
    // free it.
    auto *typed = dynamic_cast<T *>(e);
    if (!typed) e->deallocate();
    return typed;
}

// Takes no reference on the event it returns. Without a daemon the event still comes back, with no
// machine added.
AllMachinesRmEvent *allMachinesFor(const string &id) {
    static const char *const label = "AllMachinesRmEvent *allMachinesFor(const string&)";
    auto *event = new AllMachinesRmEvent;
    event->schedulerId = id;
    if (ResMgrDaemon *d = ResMgrDaemon::theResMgr) {
        ResMgrDaemon::MachineWalk walk(*d, label);
        for (ZqMachine *m : walk.machines()) event->machines.addHost(m->name());
    }
    return event;
}
}  // namespace

bool readRegistrationRequest(ZqStream &s, RmRegistrationParms *&parms, SchedulerRegistration *&reg) {
    parms = decodeAs<RmRegistrationParms>(s);
    if (!parms) {
        dprintfx(D::ALWAYS, "Could not receive registration parms, errno=%d.\n", errno);
        return false;
    }
    reg = decodeAs<SchedulerRegistration>(s);
    if (!reg) {
        dprintfx(D::ALWAYS, "Could not receive registration data, errno=%d.\n", errno);
        // The parameters were decoded already, so they are freed here, and the null keeps the
        // caller from using or freeing them again.
        parms->deallocate();
        parms = nullptr;
        return false;
    }
    return true;
}

void passRegistrationOn(SchedulerRegistration *reg, int action) {
    static const char *const label = "void passRegistrationOn(SchedulerRegistration*, int)";
    ResMgrDaemon *d = ResMgrDaemon::theResMgr;
    if (!d) return;
    ResMgrDaemon::MachineWalk walk(*d, label);
    for (ZqMachine *m : walk.machines()) {
        auto *rm = dynamic_cast<ResMgrMachine *>(m);
        if (!rm) continue;
        dprintfx(D::LOCKS, "%s: Requesting shared lock for machine %s.\n", label, rm->name().c_str());
        // The machine stays locked from the test of its connected flag until the transaction is
        // queued. A machine that is not connected is skipped, and nothing is kept here to send it
        // later.
        rm->lock(label);
        dprintfx(D::LOCKS, "%s: Acquired shared lock for machine %s.\n", label, rm->name().c_str());
        if (rm->has(ResMgrMachine::kConnected)) {
            auto *t = new SchedulerRegistrationOutboundTransaction;
            t->addSchedulerRegistration(reg);
            t->action = action;
            // A refused transaction goes with the queue's reference.
            rm->queueSchedd(t);
        }
        rm->unlock(label);
        dprintfx(D::LOCKS, "%s: Released lock for machine %s.\n", label, rm->name().c_str());
    }
}

int RmRegistrationInboundTransaction::serve(SchedulerRegistration *reg, bool &passOn,
                                           bool &unregister) {
    stream_->decode();
    RmRegistrationParms *parms = nullptr;
    SchedulerRegistration *received = nullptr;
    if (!readRegistrationRequest(*stream_, parms, received)) return kUnreadable;
    // From here every return frees both decoded elements, which is why the fields needed later are
    // copied into reg, the object that outlives this call.
    ElementHolder heldParms(parms), heldReceived(received);
    reg->id = received->id;
    reg->hostname = received->hostname;
    reg->port = received->port;
    userName_ = parms->userName;
    // The user is the one the connection proved, whatever the request says.
    if (!UserIdentity::userMatches(parms->userName) ||
        static_cast<int>(UserIdentity::current().uid) != parms->userId) {
        // Both the name and the numeric id must agree: a request giving uid 501 over a connection
        // proved as uid 500 ends here with reply 1, before any registration is touched.
        dprintfx(D::ALWAYS, "%s User %s(%d) is not valid on this host.\n", kFn,
                 parms->userName.c_str(), parms->userId);
        return kInvalidUser;
    }
    if (!UserCommand::provedAdministrator()) {
        dprintfx(D::ALWAYS, "%s User %s(%d) is not a Tarvex administrator.\n", kFn,
                 parms->userName.c_str(), parms->userId);
        return kNotAdministrator;
    }
    // Set before the change is tried, so an unregister that finds no such id here (reply 3) is
    // still passed on with action 2. Requests refused above leave it false and go no further.
    passOn = true;
    ResMgrDaemon *d = ResMgrDaemon::theResMgr;
    if (!d) return kDone;
    SchedulerRegistrationManager &registrations = d->registrations();
    if (parms->unregister) {
        unregister = true;
        registrations.writeLock(kFn);
        const bool removed = registrations.removeSchedulerRegistration(reg->id);
        registrations.unLock(kFn);
        if (removed) return kDone;
        dprintfx(D::ALWAYS,
                 "%s Request to unregister scheduler failed. Scheduler ID \"%s\" is not registered.\n",
                 kFn, reg->id.c_str());
        return kNotRegistered;
    }
    // The time comes from this daemon's clock, not from the request; a later disabled-queue notice
    // is compared with it.
    reg->registration_time = static_cast<int64_t>(time(nullptr));
    dprintfx(D::GENERAL, "Registering scheduler id=%s, hostname=%s, port=%d, registration_time=%d\n",
             reg->id.c_str(), reg->hostname.c_str(), reg->port,
             static_cast<int>(reg->registration_time));
    registrations.writeLock(kFn);
    registrations.addSchedulerRegistration(reg);
    registrations.unLock(kFn);
    dprintfx(D::GENERAL, "%s Send ZQR_ALL_MACHINES_EVENT.\n", kFn);
    // The machine list is built with the registrations unlocked, so the walk over the machines
    // does not run inside that lock.
    AllMachinesRmEvent *event = allMachinesFor(reg->id);
    registrations.writeLock(kFn);
    registrations.queueEvent(event);
    registrations.unLock(kFn);
    return kDone;
}

void RmRegistrationInboundTransaction::do_command() {
    dprintfx(D::GENERAL, "Got register for events command\n");
    dprintfx(D::COMMAND, "@@@ RmRegistrationCmd\n");
    auto *reg = new SchedulerRegistration;
    // This reference keeps reg alive through serve and passRegistrationOn, so it is dropped last.
    reg->get_ref(kFn);
    bool passOn = false, unregister = false;
    int reply = serve(reg, passOn, unregister);
    // The reply goes out for every outcome, -1 for an unreadable request included, and a failed
    // send does not stop the change from being passed on.
    stream_->encode();
    if (!stream_->route(reply) || !stream_->endofrecord(1))
        dprintfx(D::ALWAYS, "Could not send ack after receiving registration data, errno=%d.\n", errno);
    if (passOn) passRegistrationOn(reg, unregister ? 2 : 1);
    reg->rel_ref(kFn);
}

void EventQueueDisabledInboundTransaction::do_command() {
    dprintfx(D::COMMAND, "@@@ EventQueueDisabledInboundTransaction transaction received from %s\n",
             peer() ? peer()->name().c_str() : "");
    stream_->decode();
    auto *received = decodeAs<SchedulerRegistration>(*stream_);
    if (!received) {
        dprintfx(D::ALWAYS, "%s: unable to receive scheduler_registration data\n", kDisabledFn);
        status_ = 0;
        return;
    }
    ElementHolder held(received);
    ResMgrDaemon *d = ResMgrDaemon::theResMgr;
    if (!d) return;
    SchedulerRegistrationManager &registrations = d->registrations();
    // One hold covers the lookup and every use of stored, since an unregister on another thread
    // takes the same lock to remove it.
    registrations.writeLock(kDisabledFn);
    SchedulerRegistration *stored = registrations.getSchedulerRegistration(received->id);
    string why;
    const string speaker = PeerMachine::of(peer(), why);
    if (!stored) {
        if (!received->id.empty())
            dprintfx(D::ALWAYS,
                     "ERROR: EventQueueDisabledInboundTransaction::do_command(): Scheduler registration \"%s\" is not found in RMD. Possibly, RMD spool is not on NFS.\n",
                     received->id.c_str());
    } else if (strcasecmpx(speaker.c_str(), stored->hostname.c_str()) != 0) {
        // Only the registered scheduler's machine may disable its queue.
        dprintfx(D::ALWAYS, "%s: %s may not disable the event queue of %s", kDisabledFn,
                 speaker.c_str(), stored->describe().c_str());
    } else if (received->registration_time >= stored->registration_time &&
               stored->eventQueueEnabled) {
        // The notice counts only if it is no older than the stored registration: with 200 stored,
        // a notice carrying 150 belongs to an earlier registration and is ignored, while 200
        // passes.
        dprintfx(D::ALWAYS,
                 "EventQueueDisabledInboundTransaction::do_command(): Starting ResourceMananagerUpRmEvent to re-establish contact.\n");
        auto *up = new ResourceManagerUpRmEvent;
        up->schedulerId = stored->id;
        up->get_ref(kDisabledFn);
        stored->queueEvent(up, registrations);
        up->rel_ref(kDisabledFn);
        // With the flag cleared, a repeated notice fails the enabled test above, so the up event
        // is not queued again while the flag stays 0.
        stored->eventQueueEnabled = 0;
        dprintfx(D::ALWAYS,
                 "EventQueueDisabledInboundTransaction::do_command(): Event queue for scheduler %s on %s has been disabled.\n",
                 stored->id.c_str(), stored->hostname.c_str());
    }
    registrations.unLock(kDisabledFn);
}
