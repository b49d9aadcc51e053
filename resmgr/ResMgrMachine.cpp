/*
 * Keeps what the resource manager knows of one machine and turns the reports of its daemons into
 * state changes and events. scheddInfo() and startdInfo() read a report into the record under the
 * machine lock, then compare it with the flags to see what changed. schedd_reset(), schedd_down()
 * and machine_down() carry out the transitions and expect the caller to hold that lock. Update
 * Queues comes before it in the lock order, so a method that learns late that it needs both lets
 * the machine lock go, takes them in order and looks at the state again.
 */
#include "resmgr/ResMgrMachine.h"

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>

#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrLocks.h"
#include "resmgr/commands/SchedulerRegistrationOutbound.h"
#include "runtime/base/Log.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/config/ZqMachineGroup.h"
#include "runtime/config/ZqMachineStanza.h"
#include "runtime/model/RmEvents.h"
#include "runtime/model/SchedulerRegistration.h"
#include "runtime/model/ZqMachineGroupInstance.h"
#include "runtime/net/MachineQueue.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/process/Routes.h"
#include "runtime/sync/Thread.h"

namespace {
constexpr const char *kMachineLock = "resd_machine";
constexpr const char *kConsumableCpus = "ConsumableCpus";
constexpr const char *kConsumableMemory = "ConsumableMemory";
constexpr const char *kConsumableVirtualMemory = "ConsumableVirtualMemory";
constexpr const char *kConsumableLargePageMemory = "ConsumableLargePageMemory";
// Ten seconds at most for waitReportsApplied(), so that a report that hangs cannot hold its caller
// for good.
constexpr long kReportWaitMs = 10000;

// The daemon's Update Queues lock; tests without the daemon have none.
void takeUpdateQueues(const char *label) {
    if (ResMgrDaemon *d = ResMgrDaemon::theResMgr)
        ResMgrLocks::writeLock(d->updateQueuesLock(), ResMgrDaemon::kUpdateQueuesLock, label);
}
void releaseUpdateQueues(const char *label) {
    if (ResMgrDaemon *d = ResMgrDaemon::theResMgr)
        ResMgrLocks::release(d->updateQueuesLock(), ResMgrDaemon::kUpdateQueuesLock, label);
}

// Names the machine in the event's host list, whereas namedEvent() below fills in a single name;
// which one fits depends on the event class. Neither takes a reference on the new event, which is
// left to the queue it goes to.
template <class E>
E *machineEvent(ResMgrMachine &m) {
    auto *e = new E;
    e->machines.addHost(m.name());
    return e;
}

template <class E>
E *namedEvent(const string &name) {
    auto *e = new E;
    e->machineName = name;
    return e;
}
}  // namespace

// Takes the event over, so the caller must not use it afterwards. The registrations lock is taken
// here and must not be held already; a machine lock may be, since it comes earlier in the order.
void queueResMgrEvent(RmEvent *event) {
    static const char *const label = "void queueResMgrEvent(RmEvent*)";
    ResMgrDaemon *d = ResMgrDaemon::theResMgr;
    if (!d) {
        // With no daemon nobody would ever release the event. Taking and dropping one reference
        // brings its count back to zero and so disposes of it.
        event->get_ref(label);
        event->rel_ref(label);
        return;
    }
    SchedulerRegistrationManager &r = d->registrations();
    r.writeLock(label);
    r.queueEvent(event);
    r.unLock(label);
}

// Gives the bit of a resource in the enforcement mask, or 0 for a name not in the table, which
// init_params() logs. ConsumableCpus and ConsumableMemory together make kEnforceCpus |
// kEnforceMemory.
unsigned ResMgrMachine::enforcedResourceBit(const string &name) {
    static const struct {
        const char *name;
        unsigned bit;
    } known[] = {{kConsumableCpus, kEnforceCpus},
                 {kConsumableMemory, kEnforceMemory},
                 {kConsumableVirtualMemory, kEnforceVirtualMemory},
                 {kConsumableLargePageMemory, kEnforceLargePageMemory}};
    for (const auto &k : known)
        if (strcmpx(name.c_str(), k.name) == 0) return k.bit;
    return 0;
}

// A new record counts its daemons as down, so the first schedd report with state 0 is a change and
// goes through schedd_reset().
ResMgrMachine::ResMgrMachine() {
    set_schedd_state(kScheddDownState);
    set_startd_state("Down");
    dprintfx(D::ALWAYS, "ResMgrMachine constructor \n");
}

ResMgrMachine::~ResMgrMachine() {
    if (groupInstance_) {
        // A machine record that goes takes its place in the instance along.
        groupInstance_->delete_machine(name());
        // An instance without members is taken out of its group, so that later reports are not
        // matched with it. The reference of this machine still keeps the object alive for the line
        // below.
        if (groupInstance_->size() == 0)
            MachineGroupInstances::of(machineGroup_)
                .delete_machine_group_instance(groupInstance_->name);
        groupInstance_->rel_ref("ResMgrMachine::~ResMgrMachine()");
    }
    if (ownQueue_) ownQueue_->rel_ref("ResMgrMachine::~ResMgrMachine()");
}

// scheddInfo(), startdInfo(), sendAllAdapters(), schedd_up() and check_schedd() take this lock
// themselves and must be called without it.
void ResMgrMachine::lock(const char *label) {
    ResMgrLocks::writeLock(machineLock_, kMachineLock, label);
}
void ResMgrMachine::readLock(const char *label) {
    ResMgrLocks::readLock(machineLock_, kMachineLock, label);
}
void ResMgrMachine::unlock(const char *label) {
    ResMgrLocks::release(machineLock_, kMachineLock, label);
}

// Merges rather than replaces: an address that this report leaves out keeps its last known state.
void ResMgrMachine::takeInterfaceStates(const AdapterHeartbeatField::States &states) {
    for (const auto &[address, state] : states) interfaceStates_[address] = state;
}

// First sets the addresses already in the map, then adds those of the adapters. needNetmask only
// stops an adapter without a netmask from adding its address; if the address is in the map
// already, the first loop has set it regardless.
void ResMgrMachine::setInterfaceStates(int state, bool needNetmask) {
    for (auto &[address, current] : interfaceStates_) current = state;
    UiList<ZqAdapter>::cursor_t c = nullptr;
    for (ZqAdapter *a = adapters().next(c); a; a = adapters().next(c)) {
        // An aggregate stands for its members, which the list holds too.
        if (a->isKindOf(ConfigType::AGGREGATE_ADAPTER) || a->interfaceAddress().empty()) continue;
        if (needNetmask && a->interfaceNetmask().empty()) continue;
        interfaceStates_[a->interfaceAddress().c_str()] = state;
    }
}

void ResMgrMachine::traceInterfaceStates() const {
    if (!logWants(D::GENERAL)) return;
    for (const auto &[address, state] : interfaceStates_)
        dprintfx(D::GENERAL, "Interface %s of %s is %s\n", address.c_str(), name().c_str(),
                 heartbeatStatusName(state));
}

void ResMgrMachine::stampReport() { reportTime_ = static_cast<int64_t>(time(nullptr)); }

// The queue is made on first use, under objectLock_ so that two threads cannot each make one. It
// then stays until the destructor, which is why enQueue() can be called after the guard has ended.
// A result of 0 leaves the transaction with the caller.
int ResMgrMachine::queueLocal(OutboundTransAction *t) {
    {
        SemaphoreWriteGuard guard(objectLock_);
        if (!ownQueue_) {
            ownQueue_ = new LocalQueue;
            ownQueue_->get_ref("ResMgrMachine::queueLocal()");
        }
    }
    return ownQueue_->enQueue(t);
}

namespace {
// Queued behind the reports on a machine's own queue: once it runs, every
// report queued before it has been applied.
class ReportsAppliedMark : public OutboundTransAction {
  public:
    // Shared by the waiter and the mark through a shared_ptr: after a time-out the waiter has
    // gone, but the mark may still be queued and will write here later.
    struct Done {
        std::mutex lock;
        std::condition_variable changed;
        bool done = false;
    };
    explicit ReportsAppliedMark(std::shared_ptr<Done> done)
        : OutboundTransAction(0, ZQ_SOCKET_STREAM), done_(std::move(done)) {}
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override { signal(); }
    // A mark that is dropped without being run has to wake the waiter as well, which would
    // otherwise sit out the whole time limit.
    void purge() override { signal(); }
    void cancel() override { signal(); }
    int reInit(int) override { return kGiveUp; }

  private:
    void signal() {
        std::lock_guard<std::mutex> guard(done_->lock);
        done_->done = true;
        done_->changed.notify_all();
    }
    std::shared_ptr<Done> done_;
};
}  // namespace

// Call it without the machine lock. The reports need that lock to be applied, so a caller that
// held it would block them and run into the time limit.
void ResMgrMachine::waitReportsApplied() {
    {
        SemaphoreWriteGuard guard(objectLock_);
        // Without a queue no report was ever queued here and there is nothing to wait for;
        // queueLocal() would make a queue just for the mark.
        if (!ownQueue_) return;
    }
    auto done = std::make_shared<ReportsAppliedMark::Done>();
    auto *mark = new ReportsAppliedMark(done);
    if (!queueLocal(mark)) {
        delete mark;
        return;
    }
    std::unique_lock<std::mutex> guard(done->lock);
    // The condition is checked before the first wait, so a mark that has already run is noticed
    // although its notification came too early. After a time-out the method returns normally, and
    // only the log tells the difference.
    if (!done->changed.wait_for(guard, std::chrono::milliseconds(kReportWaitMs),
                                [&] { return done->done; }))
        dprintfx(D::ALWAYS, "%s: the reports of %s are still being applied.\n", programName(),
                 name().c_str());
}

// On a result of 0 the transaction was not queued and stays with the caller, which must delete it
// as schedd_reset() does.
int ResMgrMachine::queueSchedd(OutboundTransAction *t) {
    return Routes::queueToDaemon(name(), ZQ_ROUTE_SCHEDD, t, ZQ_SOCKET_STREAM);
}

void ResMgrMachine::configure(const ZqMachineStanza &stanza) {
    std::vector<string> rejected;
    std::vector<ZqResource *> offered = stanza.consumableResources(rejected);
    for (const string &word : rejected)
        dprintfx(D::ALWAYS,
                 "%s: The resource \"%s\" of machine %s is not name(amount); it is left out.\n", programName(), word.c_str(), name().c_str());
    // The list is rebuilt from the stanza. Amounts that consumables() had lowered or filled in go
    // back to the configured ones until the next startd report is applied.
    resources().clear();
    bool all = false;
    for (ZqResource *r : offered) {
        // One resource marked ALL is enough to set the machine's switch, so consumables() checks
        // the flag of ConsumableCpus as well before it acts.
        all = all || (r->flags & ZqResource::ALL);
        resources().append(r);
    }
    set_all_resources(all ? 1 : 0);
    resourceEnforcement_ = stanza.resourceEnforcement();
    machineGroup_ = stanza.machineGroup().empty() ? string(ZqMachineGroup::kImplicitGroup)
                                                  : stanza.machineGroup();
}

// The pointer is read and referenced under one hold; otherwise a report could swap the instance
// and drop its last reference in between. The result is null while no instance is known, and the
// caller must release any other.
ZqMachineGroupInstance *ResMgrMachine::machineGroupInstance() {
    static const char *const label =
        "ZqMachineGroupInstance* ResMgrMachine::machineGroupInstance()";
    readLock(label);
    ZqMachineGroupInstance *mgi = groupInstance_;
    if (mgi) mgi->get_ref(label);
    unlock(label);
    return mgi;
}

// Reads the instance from a startd report and settles where the machine belongs: it stays where it
// is if the report is like its current instance, joins a similar one of the group, or brings in a
// new one. When the machine lock is taken, at most one of fresh and similar is set. The references
// held by this method are separate from the one the machine keeps in groupInstance_. A result of 0
// means that no instance was read.
int ResMgrMachine::receive_machine_group_instance(ZqStream &stream) {
    static const char *const label =
        "int ResMgrMachine::receive_machine_group_instance(ZqStream&)";
    readLock(label);
    const string groupName = machineGroup_;
    unlock(label);
    if (groupName.empty()) {
        dprintfx(D::ALWAYS, "Machine %s has a NULL machine group.\n", name().c_str());
        return 0;
    }
    MachineGroupInstances &group = MachineGroupInstances::of(groupName);
    // Only this machine's queue changes its instance: cur stays its own
    // while the report is read.
    ZqMachineGroupInstance *cur = machineGroupInstance();
    auto *fresh = new ZqMachineGroupInstance;
    fresh->get_ref(label);
    if (cur) {
        cur->readLock();
        // The report is read over a copy, because other machines may share cur and a read that
        // fails halfway must not alter it.
        fresh->copyFields(*cur);
        cur->unlock();
    }
    if (!stream.route(static_cast<Element *>(fresh))) {
        dprintfx(D::ALWAYS, "Cannot receive ZqMachineGroupInstance update info from startd at %s\n",
                 name().c_str());
        fresh->rel_ref(label);
        if (cur) cur->rel_ref(label);
        return 0;
    }
    if (cur) {
        cur->readLock();
        const bool same = cur->similar_machine_group_instance(*fresh);
        cur->unlock();
        // Nothing has to move. With fresh and similar both null, the steps under the machine lock
        // below are all skipped.
        if (same) {
            fresh->rel_ref(label);
            fresh = nullptr;
        }
    }
    ZqMachineGroupInstance *similar = nullptr;
    if (fresh) {
        similar = group.find_similar_machine_group_instance(*fresh);
        if (similar) {
            fresh->rel_ref(label);
            fresh = nullptr;
        }
    }
    lock(label);
    // The machine leaves its old instance before it joins the next. Two references to cur are in
    // play: the machine's own is dropped in this block, while the one from machineGroupInstance()
    // lasts to the end and keeps cur valid until then.
    if (cur && (fresh || similar)) {
        dprintfx(D::GENERAL, "%s: removing machine %s from cur_mgi %s.\n", label, name().c_str(),
                 cur->name.c_str());
        groupInstance_ = nullptr;
        cur->delete_machine(name());
        if (cur->size() == 0) group.delete_machine_group_instance(cur->name);
        cur->rel_ref(label);  // the machine's
    }
    ZqMachineGroupInstance *joined = fresh ? fresh : similar;
    if (fresh) {
        // The name is generated only here, where the instance is known to be new. It must be set
        // before the instance enters the group, which finds and deletes its instances by name.
        fresh->name = group.generate_machine_group_instance_name();
        dprintfx(D::GENERAL, "%s: adding machine %s to new_mgi %s.\n", label, name().c_str(),
                 fresh->name.c_str());
        group.add_machine_group_instance(fresh);
    } else if (similar) {
        dprintfx(D::GENERAL, "%s: adding machine %s to similar_mgi %s.\n", label, name().c_str(),
                 similar->name.c_str());
    }
    if (joined) {
        joined->get_ref(label);  // the machine's
        groupInstance_ = joined;
        joined->add_machine(name());
    }
    unlock(label);
    if (fresh) fresh->rel_ref(label);
    if (similar) similar->rel_ref(label);
    if (cur) cur->rel_ref(label);
    return 1;
}

void ResMgrMachine::confirmAdapters() {
    // Read once, so that all adapters get the same number even if the count changes during the
    // loop.
    const int current = ZqConfig::global_config_count.load();
    UiList<ZqAdapter>::cursor_t c = nullptr;
    for (ZqAdapter *a = adapters().next(c); a; a = adapters().next(c)) a->setConfigCount(current);
}

void ResMgrMachine::resdInit(const string &name) {
    dprintfx(D::GENERAL, "Machine adapter list size is %d\n", adapters().count());
    UiList<ZqAdapter>::cursor_t c = nullptr;
    for (ZqAdapter *a = adapters().next(c); a; a = adapters().next(c))
        dprintfx(D::GENERAL, "The adapter \"%s\" is in machine %s with type %s and isCurrent = %d\n",
                 a->adapterName().c_str(), name.c_str(), a->networkType().c_str(), a->isCurrent());
    // The configured amount is kept apart because consumables() changes the resource itself. With
    // 16 configured, a report of 8 lowers the resource to 8, and a later report of 32 brings it
    // back to 16, not 32. Without ConsumableCpus the ceiling is 0 and has no effect.
    ZqResource *cpus = resource(string(kConsumableCpus));
    consumableCpusInitial_ = cpus ? static_cast<uint32_t>(cpus->initial) : 0;
}

int ResMgrMachine::scheddInfo(ZqStream &stream) {
    static const char *const label = "int ResMgrMachine::scheddInfo(ZqStream&)";
    dprintfx(D::GENERAL, "SCHEDD update for \"%s\"\n", name().c_str());
    lock(label);
    int ok;
    if (fenced()) {
        // A fenced daemon's report is read whole and dropped.
        ZqMachine scratch;
        ok = stream.route(static_cast<Element *>(&scratch));
    } else {
        ok = stream.route(static_cast<Element *>(this));
    }
    if (!ok) {
        dprintfx(D::ALWAYS, "Cannot receive machine from schedd\n");
        unlock(label);
        return 0;
    }
    // Returns before stampReport(), so the reports of a fenced daemon do not renew the report time
    // or mark the machine connected.
    if (fenced()) {
        dprintfx(D::ALWAYS, "SCHEDD update for \"%s\" discarded. Schedd has been fenced.\n",
                 name().c_str());
        unlock(label);
        return ok;
    }
    stampReport();
    set_connected(1);
    bool up = has(kScheddUp);
    // State 0 means up. State 0 with the flag clear is a daemon that has come up; another state
    // with the flag set is one that has gone down. If the two agree there is no transition, and
    // Update Queues is not needed.
    if ((schedd_state() == 0) != up) {
        // Asking for Update Queues with the machine lock held would reverse the order used in
        // reconfig(), and the two threads could wait for each other for ever.
        unlock(label);
        takeUpdateQueues(label);
        lock(label);
        // Another thread may have made the transition while neither lock was held. Flag and state
        // are therefore read again, or the daemon could be reset or taken down twice.
        up = has(kScheddUp);
        if (schedd_state() != 0 && up)
            schedd_down();
        else if (schedd_state() == 0 && !up)
            schedd_reset(22);
        releaseUpdateQueues(label);
    }
    unlock(label);
    return ok;
}

int ResMgrMachine::startdInfo(ZqStream &stream) {
    static const char *const label = "int ResMgrMachine::startdInfo(ZqStream&)";
    dprintfx(D::GENERAL, "STARTD update for \"%s\"\n", name().c_str());
    // The instance precedes the machine on the stream, so it is read first. The call also has to
    // stand before lock(), because it takes the machine lock itself.
    if (!receive_machine_group_instance(stream)) return 0;
    lock(label);
    // Saved now because the read overwrites it; the comparison below needs the old value.
    const int configTime = startd_configtime();
    if (!stream.route(static_cast<Element *>(this))) {
        dprintfx(D::ALWAYS, "Cannot receive update info from startd at %s\n", name().c_str());
        unlock(label);
        return 0;
    }
    stampReport();
    confirmAdapters();
    scrubAdapterList();
    bool config = true;
    // A startd that was down gets the configuration event in any case. One that was up gets it
    // only if its configuration time moved: 100 followed by 100 gives an update event, 100
    // followed by 170 a configuration event.
    if (!has(kStartdUp)) {
        setFlag(kStartdUp, true);
        dprintfx(D::ALWAYS, "Marking startd available in machine object for %s\n",
                 name().c_str());
    } else {
        config = startd_configtime() != configTime;
    }
    RmEvent *event = config ? static_cast<RmEvent *>(machineEvent<MachineConfigRmEvent>(*this))
                            : machineEvent<MachineUpdateRmEvent>(*this);
    // Has to follow the read, whose CPU and memory figures it uses, and stay under the machine
    // lock, since it changes the resources.
    consumables();
    unlock(label);
    if (config)
        dprintfx(D::GENERAL, "Send ZQR_MACHINE_CONFIG_EVENT for machine %s to all registered processes.\n", name().c_str());
    else
        dprintfx(D::GENERAL, "Send ZQR_MACHINE_UPDATE_EVENT for machine %s to all registered processes.\n", name().c_str());
    queueResMgrEvent(event);
    return 1;
}

// Fits the configured amounts to what the startd reported. The ALL step depends only on the
// machine's own resources; the limits after it also need the resource in ENFORCED_RESOURCES and
// enforcement switched on in the stanza. A resource that was altered is flagged CHANGED.
void ResMgrMachine::consumables() {
    ZqResource *cpus = resource(string(kConsumableCpus));
    if (all_resources() && cpus && (cpus->flags & ZqResource::ALL)) {
        int n = get_cpus();
        dprintfx(D::GENERAL,
                 "RXB(startdInfo): The ALL reserved word was specified. Setting initial resource value for ConsumableCpus to %d.\n", n);
        dprintfx(D::GENERAL,
                 "RXB(startdInfo): ConsumableCpus(ALL) initial value= %d , Startd Reported value =%d \n", 0, n);
        cpus->initial = cpus->current = n;
        cpus->flags |= ZqResource::CHANGED;
        // The reported count becomes the ceiling too, so the CPU limit below works out to the same
        // number and changes nothing.
        consumableCpusInitial_ = static_cast<uint32_t>(n);
    }
    ResMgrDaemon *d = ResMgrDaemon::theResMgr;
    const unsigned enforced = d ? d->enforcedResources() : 0;
    if (!enforced || !resourceEnforcement_) return;
    auto held = [&](unsigned bit, const char *name) {
        // Null if the resource is not enforced or the machine does not have it; the block that
        // asked is skipped in both cases.
        return (enforced & bit) ? resource(string(name)) : nullptr;
    };
    if (ZqResource *r = held(kEnforceCpus, kConsumableCpus)) {
        const uint32_t n = static_cast<uint32_t>(get_cpus());
        // Taking the smaller of report and ceiling lets the CPU amount rise again after a fall.
        // The memory amounts below can only go down until configure() sets them afresh.
        const uint32_t target = n < consumableCpusInitial_ ? n : consumableCpusInitial_;
        if (static_cast<uint32_t>(r->initial) != target) {
            dprintfx(D::GENERAL,
                     "RXB(startdInfo): ConsumableCpus current value %d is different with the actual available value Startd reported. Resetting to %d.\n", static_cast<int>(r->initial), static_cast<int>(target));
            r->initial = r->current = target;
            r->flags |= ZqResource::CHANGED;
        }
    }
    if (ZqResource *r = held(kEnforceMemory, kConsumableMemory)) {
        const int64_t reported = d->largePageMemory() ? get_total_real_memory() : get_real_memory();
        // With 4096 configured, a report of 2048 lowers the amount to 2048. A later report of 8192
        // is not below that and leaves it there.
        if (reported < r->initial) {
            dprintfx(D::GENERAL,
                     "RXB(startdInfo): ConsumableMemory initial value %lld is greater than Startd reported value. Resetting to %lld.\n", static_cast<long long>(r->initial), static_cast<long long>(reported));
            r->initial = reported;
            r->flags |= ZqResource::CHANGED;
        }
    }
    if (ZqResource *r = held(kEnforceVirtualMemory, kConsumableVirtualMemory)) {
        const long long total = get_total_real_memory(), swap = get_swap_space();
        long long limit = total;
        if (swap > 0) {
            // A report's figures are not trusted to fit when added.
            if (__builtin_add_overflow(total, swap / 1024, &limit)) limit = INT64_MAX;
            dprintfx(D::GENERAL, "RXB(startdInfo): total real memory+large page(%lld) swap space(%lld) \n", total, swap);
        } else {
            dprintfx(D::GENERAL, "RXB(startdInfo): total real memory+large page(%lld)\n", total);
        }
        dprintfx(D::GENERAL,
                 "RXB(startdInfo): ConsumableVirtualMemory initial_vmemory=%lld, max consumable vmem=%lld \n", static_cast<long long>(r->initial), limit);
        if (limit < r->initial) {
            dprintfx(D::GENERAL,
                     "RXB(startdInfo): ConsumableVirtualMemory initial value %lld is greater than Startd reported value.  Resetting to %lld.\n", static_cast<long long>(r->initial), limit);
            r->initial = limit;
            r->flags |= ZqResource::CHANGED;
        }
    }
    if (ZqResource *r = held(kEnforceLargePageMemory, kConsumableLargePageMemory)) {
        // Both factors are widened to 64 bits before they are multiplied, and the shift divides by
        // 1048576: 64 pages of 16777216 make 1073741824, which gives 1024.
        const long long limit = static_cast<long long>(
            (static_cast<uint64_t>(large_page_size()) * static_cast<uint64_t>(large_page_count())) >> 20);
        dprintfx(D::GENERAL,
                 "RXB(startdInfo): ConsumableLargePageMemory initial lpmemory=%lld, max consumable lpmem=%lld \n", static_cast<long long>(r->initial), limit);
        if (limit < r->initial) {
            dprintfx(D::GENERAL,
                     "RXB(startdInfo): ConsumableLargePageMemory initial value %lld is greater than Startd reported value.  Resetting to %lld.\n", static_cast<long long>(r->initial), limit);
            r->initial = limit;
            r->flags |= ZqResource::CHANGED;
        }
    }
}

void ResMgrMachine::sendAllAdapters(ZqStream &stream) {
    static const char *const label = "void ResMgrMachine::sendAllAdapters(ZqStream&)";
    dprintfx(D::COMMAND, "%s: %s from %s\n", programName(), "SendAllAdaptersLocalTransaction",
             name().c_str());
    lock(label);
    // What the report does not name again stays not current.
    const int stale = ZqConfig::global_config_count.load() - 1;
    UiList<ZqAdapter>::cursor_t c = nullptr;
    for (ZqAdapter *a = adapters().next(c); a; a = adapters().next(c)) a->setConfigCount(stale);
    if (stream.route(static_cast<Element *>(this)))
        confirmAdapters();
    else
        dprintfx(D::ALWAYS,
                 "SendAllAdaptersInboundTransaction::do_command: Error receiving machine context from Startd at %s\n", name().c_str());
    stampReport();
    // Adapters left unconfirmed want the liveness monitor's look now.
    if (evaluateMachineStatus())
        if (ResMgrDaemon *d = ResMgrDaemon::theResMgr) d->machineTimer().wakeup();
    unlock(label);
    dprintfx(D::GENERAL, "Send ZQR_MACHINE_UPDATE_ADAPTER_EVENT for machine %s to all registered processes.\n", name().c_str());
    queueResMgrEvent(machineEvent<MachineUpdateAdapterRmEvent>(*this));
}

// Needs Update Queues and the machine lock, which scheddInfo() and schedd_up() hold when they call
// it. The argument is not used.
void ResMgrMachine::schedd_reset(int) {
    static const char *const label = "void ResMgrMachine::schedd_reset(int)";
    if (!has(kScheddUp)) dprintfx(D::ALWAYS, "Schedd on machine %s is up\n", name().c_str());
    set_schedd_state(0);
    setFlag(kScheddUp, true);
    stampReport();
    if (has(kSendAllPending))
        dprintfx(D::ALWAYS,
                 "New Send All Command not queued for machine %s because one is already active.\n", name().c_str());
    else
        setFlag(kSendAllPending, true);

    auto *t = new SchedulerRegistrationOutboundTransaction;
    ResMgrDaemon *d = ResMgrDaemon::theResMgr;
    if (d) {
        // This daemon's own registration goes in first, so the job-queue daemon learns of it even
        // when no scheduler is registered. The reference that came with it is given back once it
        // has been added.
        SchedulerRegistration *mine = d->getMySchedulerRegistration();
        t->addSchedulerRegistration(mine);
        mine->rel_ref("SchedulerRegistration* ResMgrDaemon::getMySchedulerRegistration()");
        SchedulerRegistrationManager &r = d->registrations();
        // One hold covers both the walk over the registrations and the event, so the list cannot
        // change between them. The event is queued directly because queueResMgrEvent() would ask
        // for the same lock again.
        r.writeLock(label);
        r.forEach([t](SchedulerRegistration *reg) { t->addSchedulerRegistration(reg); });
        dprintfx(D::GENERAL, "Send ZQR_JOB_MGR_UP_EVENT to all registered processes.\n");
        r.queueEvent(namedEvent<JobMgrUpRmEvent>(name()));
        r.unLock(label);
    }
    t->action = 0;
    // Without a route the transaction is still owned here. The daemon keeps its up state all the
    // same.
    if (!queueSchedd(t)) {
        dprintfx(D::ALWAYS, "%s: no route to the job-queue daemon on %s.\n", label, name().c_str());
        delete t;
    }
}

void ResMgrMachine::schedd_down() {
    // The event goes out only on the change from up to down, so repeated calls do not send it
    // again. State and flag are set in either case.
    if (has(kScheddUp)) {
        dprintfx(D::ALWAYS, "Schedd on machine %s is down\n", name().c_str());
        dprintfx(D::GENERAL, "Send ZQR_JOB_MGR_DOWN_EVENT to all registered processes.\n");
        queueResMgrEvent(namedEvent<JobMgrDownRmEvent>(name()));
    }
    set_schedd_state(kScheddDownState);
    setFlag(kScheddUp, false);
}

void ResMgrMachine::machine_down() {
    dprintfx(D::ALWAYS, "Schedd on %s no longer available.\n", name().c_str());
    set_connected(0);
    // This does not suppress the event from schedd_down() at the end, which goes by the kScheddUp
    // flag and not by the state.
    set_schedd_state(kScheddDownState);
    stampReport();
    // A startd that was already down causes no second event, so the method can be called again for
    // the same machine.
    if (has(kStartdUp)) {
        setFlag(kStartdUp, false);
        set_startd_state("Down");
        dprintfx(D::ALWAYS, "Startd on machine %s is down\n", name().c_str());
        dprintfx(D::GENERAL, "Send ZQR_MACHINE_DOWN_EVENT for machine %s to all registered processes.\n", name().c_str());
        queueResMgrEvent(namedEvent<MachineDownRmEvent>(name()));
    }
    if (has(kScheddUp)) schedd_down();
}

void ResMgrMachine::schedd_up() {
    static const char *const label = "void ResMgrMachine::schedd_up()";
    lock(label);
    setFlag(kReported, true);
    if (!has(kConnected)) {
        // State 0 without a connection means the daemon was last known as up, so it is reset right
        // away. In any other state only the connection is noted, and scheddInfo() does the reset
        // once a report brings state 0.
        if (schedd_state() == 0) {
            unlock(label);
            takeUpdateQueues(label);
            lock(label);
            // Tested again because another thread may have connected the machine while the lock
            // was free; its reset must not be repeated.
            if (!has(kConnected)) {
                set_connected(1);
                if (schedd_state() == 0) schedd_reset(22);
            }
            releaseUpdateQueues(label);
        } else {
            set_connected(1);
        }
    }
    unlock(label);
}

// The answer holds for the moment of the lock and may be out of date once it is released. If the
// daemon is down, the pending mark is cleared as well, so that the next schedd_reset() can set it
// anew.
bool ResMgrMachine::check_schedd() {
    static const char *const label = "bool ResMgrMachine::check_schedd()";
    lock(label);
    bool up = has(kScheddUp);
    if (!up) setFlag(kSendAllPending, false);
    unlock(label);
    return up;
}
