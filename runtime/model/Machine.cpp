/*
 * Keeps a process-wide table of machines by name under one mutex and hands out pointers into it.
 * The table holds a reference on each machine, taken when add_machine or locate enters it and
 * dropped by remove_machine. locate and machinesByName, and find_machine when asked, take a
 * further reference for the caller while the mutex is held; get_machine and add_machine return a
 * pointer without one. Machines are made outside the mutex, so both registering paths delete
 * theirs when another thread entered the name first.
 */
#include "runtime/model/Machine.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "runtime/base/Log.h"
#include "runtime/model/RefTrace.h"
#include "runtime/model/RouteFilter.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/sync/Thread.h"

namespace {
struct Registry {
    std::mutex lock;
    std::unordered_map<string, ZqMachine *> byName;
};

// Never destroyed, so that the registered machines stay reachable (and are
// not taken for leaks) while the process exits.
Registry &registry() {
    static Registry *r = new Registry;
    return *r;
}

const string *keyName(const Element &key) {
    if (key.type() != ZQ_TYPE_STRING) return nullptr;
    return &static_cast<const StringElement &>(key).value;
}
}  // namespace

Machine::AllocFcn Machine::_allocFcn = nullptr;

Machine::Machine(const string &name) : name_(name) {}

Machine::~Machine() = default;

// A registered machine keeps its name, since the table finds it under that name: a different name
// returns 0 and changes nothing, the same name returns 1. Takes the registry mutex, which is not
// recursive, so the caller must not hold it.
int Machine::setName(const string &name) {
    std::lock_guard<std::mutex> guard(registry().lock);
    if (registered_ && !(name == name_)) return 0;
    name_ = name;
    return 1;
}

int Machine::getLastKnownVersion() {
    static const char *const fn = "int Machine::getLastKnownVersion()";
    dprintfx(D::LOCKS,
             "LOCK: (%s) Attempting to lock %s for read.  Current state is %s, %d shared locks\n",
             fn, "protocol lock", protocolLock_.state(), protocolLock_.sharedCount());
    protocolLock_.pr();
    dprintfx(D::LOCKS, "%s : Got %s read lock.  state = %s, %d shared locks\n", fn, "protocol lock",
             protocolLock_.state(), protocolLock_.sharedCount());
    int version = lastKnownVersion_;
    dprintfx(D::LOCKS, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", fn,
             "protocol lock", protocolLock_.state(), protocolLock_.sharedCount());
    protocolLock_.v();
    return version;
}

void Machine::setLastKnownVersion(int version) {
    protocolLock_.p();
    lastKnownVersion_ = version;
    protocolLock_.v();
}

Element *Machine::key() const {
    return Element::allocate_string(name_);
}

int Machine::matches(Element *key) const {
    const string *name = key ? keyName(*key) : nullptr;
    return name && *name == name_;
}

int Machine::enableRoute() const {
    return routeAdmits(const_cast<Machine *>(this));
}

int Machine::nameCompare(const string &a, const string &b) {
    return strcasecmpx(a.c_str(), b.c_str());
}

int Machine::get_ref(const char *label) {
    int count = Context::get_ref(label);
    if (debugFlagsSet(D::MACHINE))
        dprintfx(D::REFCOUNT, "+REF(MACHINE): %s: count incremented to %d, label %s.\n",
                 name_.c_str(), count, refLabel(label));
    return count;
}

int Machine::rel_ref(const char *label) {
    string name = name_;  // the object may be gone once released
    int count = Context::rel_ref(label);
    if (debugFlagsSet(D::MACHINE))
        dprintfx(D::REFCOUNT, "-REF(MACHINE): %s: count decremented to %d, label %s.\n",
                 name.c_str(), count, refLabel(label));
    return count;
}

ZqMachine *Machine::createMachine() {
    return _allocFcn ? _allocFcn() : new ZqMachine();
}

ZqMachine *Machine::get_machine(const string &name) {
    return find_machine(name, 0);
}

ZqMachine *Machine::find_machine(const string &name, int withRef) {
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.byName.find(name);
    if (it == r.byName.end()) return nullptr;
    // Taken under the registry lock so that a concurrent remove_machine
    // cannot drop the last reference in between.
    if (withRef) it->second->get_ref("static ZqMachine* Machine::find_machine(const string&, int)");
    return it->second;
}

namespace {
// Per thread, so that one thread's permission to register unknown names does not extend to lookups
// made by another.
thread_local bool registerUnknownMachines = false;
}  // namespace

Machine::RegisterUnknownMachines::RegisterUnknownMachines() : saved_(registerUnknownMachines) {
    registerUnknownMachines = true;
}

Machine::RegisterUnknownMachines::~RegisterUnknownMachines() {
    // Restores the earlier value rather than false, so that the end of an inner scope leaves an
    // outer one switched on.
    registerUnknownMachines = saved_;
}

bool Machine::registeringUnknownMachines() {
    return registerUnknownMachines;
}

// Returns the machine with a reference the caller must release, or null for a key that is not a
// string. An unknown name is registered only while this thread has registering switched on, and
// never when empty.
ZqMachine *Machine::locate(Element &key) {
    static const char *const label = "static ZqMachine* Machine::locate(Element&)";
    const string *name = keyName(key);
    if (!name) return nullptr;
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        auto it = r.byName.find(*name);
        if (it != r.byName.end()) {
            it->second->get_ref(label);
            return it->second;
        }
    }
    if (!registerUnknownMachines || name->empty()) return nullptr;
    dprintfx(D::MACHINE, "%s: Machine %s is not in the configuration; registered for the jobs "
                         "that name it.\n",
             label, name->c_str());
    // Made outside the registry lock (a daemon's factory may look machines
    // up); registered, and the caller's reference taken, under it.
    ZqMachine *made = createMachine();
    if (!made) return nullptr;
    made->name_ = *name;
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    // The mutex was free while the machine was made, so the name may have been entered meanwhile;
    // emplace then changes nothing and yields the earlier entry. A new machine gets two references
    // here, the registry's and the caller's; an earlier one gets just the caller's.
    auto [it, added] = r.byName.emplace(*name, made);
    if (added) {
        made->registered_ = true;
        made->get_ref(label);  // the registry's
    } else {
        delete made;  // another thread registered the name first
    }
    it->second->get_ref(label);
    return it->second;
}

// Makes a machine that carries the key's name without entering it in the table, so setName may
// still rename it. Null when the key is not a string.
ZqMachine *Machine::allocate(Element &key) {
    const string *name = keyName(key);
    if (!name) return nullptr;
    ZqMachine *machine = createMachine();
    if (machine) machine->name_ = *name;
    return machine;
}

ZqMachine *Machine::add_machine(const string &name) {
    if (ZqMachine *known = get_machine(name)) return known;
    // Made outside the registry lock: a daemon's factory may look machines up.
    ZqMachine *machine = createMachine();
    if (!machine) return nullptr;
    machine->name_ = name;
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto [it, added] = r.byName.emplace(name, machine);
    if (!added) {
        delete machine;  // another thread registered the name first
        return it->second;
    }
    machine->registered_ = true;
    machine->get_ref("static ZqMachine* Machine::add_machine(const string&)");
    return machine;
}

std::vector<ZqMachine *> Machine::machinesByName(const char *label) {
    std::vector<ZqMachine *> out;
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        out.reserve(r.byName.size());
        for (auto &[name, machine] : r.byName) {
            // One reference per entry, which the caller must release; they also keep the machines
            // alive during the sort, which runs outside the mutex.
            machine->get_ref(label);
            out.push_back(machine);
        }
    }
    std::sort(out.begin(), out.end(), [](ZqMachine *a, ZqMachine *b) {
        return strcmpx(a->name().c_str(), b->name().c_str()) < 0;
    });
    return out;
}

int Machine::remove_machine(const string &name) {
    Registry &r = registry();
    ZqMachine *machine = nullptr;
    {
        std::lock_guard<std::mutex> guard(r.lock);
        auto it = r.byName.find(name);
        if (it == r.byName.end()) return 0;
        machine = it->second;
        // Cleared under the same mutex setName checks it under; a machine that others still hold
        // can be renamed from here on.
        machine->registered_ = false;
        r.byName.erase(it);
    }
    // Outside the lock: the release may delete the machine.
    machine->rel_ref("static int Machine::remove_machine(const string&)");
    return 1;
}

// Prefers the version on the thread, then the peer machine's last known one, then
// kProtocolVersion. With 0 in both places known becomes false and kProtocolVersion is returned, so
// a caller that must tell this fallback from a real version has to pass known.
int peerProtocolVersion(bool *known) {
    Thread *self = Thread::origin_thread();
    Machine *peer = self->peerMachine();
    int version = self->peerVersion();
    if (version <= 0 && peer) version = peer->getLastKnownVersion();
    // A machine never heard from is unknown, not one at version 0.
    if (known) *known = version > 0;
    return version > 0 ? version : Machine::kProtocolVersion;
}

ZqMachine *Machine::add_aux_in_addr(const string &name, const in_addr &addr) {
    ZqMachine *m = get_machine(name);
    if (!m) return nullptr;
    // Held over both the search and the append, so that two threads adding the same address leave
    // one entry.
    std::lock_guard<std::mutex> hold(m->auxLock_);
    for (const in_addr &known : m->aux_)
        if (known.s_addr == addr.s_addr) return m;
    m->aux_.push_back(addr);
    return m;
}

std::vector<in_addr> Machine::auxAddresses() {
    std::lock_guard<std::mutex> hold(auxLock_);
    return aux_;
}
