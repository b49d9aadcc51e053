/*
 * Keeps one kind of machine as a record that can be sent, compared and shared by the machines that
 * match it. A single visitor over the fields drives encoding, the fast path, fetch and insert, so
 * these agree on the fields and their order. A registry for each group finds similar instances,
 * makes names and holds a reference on each instance it keeps. Locks nest in one order: the
 * registry's first, then an instance's.
 */
#include "runtime/model/ZqMachineGroupInstance.h"

#include "runtime/model/FieldValue.h"
#include "runtime/model/ModelTypes.h"
#include "runtime/model/Types.h"

namespace {
constexpr const char *kHeld = "MachineGroupInstances";
}  // namespace

void registerMachineGroupInstanceTypes() {
    static const struct {
        ZQ_Specification code;
        const char *name;
    } names[] = {{ZQ_MgiName, "ZQ_MgiName"},
                 {ZQ_MgiLevel, "ZQ_MgiLevel"},
                 {ZQ_MgiCpus, "ZQ_MgiCpus"},
                 {ZQ_MgiRealMemory, "ZQ_MgiRealMemory"},
                 {ZQ_MgiArchitecture, "ZQ_MgiArchitecture"},
                 {ZQ_MgiOpsys, "ZQ_MgiOpsys"}};
    for (const auto &[code, name] : names) register_specification_name(code, name);
    ContextFactory::add_default_allocator(ZQ_TYPE_MACHINE_GROUP_INSTANCE,
                                          []() -> Context * { return new ZqMachineGroupInstance; });
    register_type_name(ZQ_TYPE_MACHINE_GROUP_INSTANCE, "ZqMachineGroupInstance");
}

// Calls f on the fields in order and stops at the first zero, so the result is 1 only when f
// accepted them all. The order is also the order on the wire, so both ends must share it.
template <class F>
int ZqMachineGroupInstance::forEachField(F &&f) {
    return f(ZQ_MgiName, name) && f(ZQ_MgiLevel, level) && f(ZQ_MgiCpus, cpus) &&
           f(ZQ_MgiRealMemory, realMemory) && f(ZQ_MgiArchitecture, architecture) &&
           f(ZQ_MgiOpsys, opsys);
}

void ZqMachineGroupInstance::copyFields(const ZqMachineGroupInstance &other) {
    name = other.name;
    level = other.level;
    cpus = other.cpus;
    realMemory = other.realMemory;
    architecture = other.architecture;
    opsys = other.opsys;
}

int ZqMachineGroupInstance::encode(ZqStream &s) {
    return forEachField([&](ZQ_Specification code, auto &) { return route_variable(s, code); });
}

Element *ZqMachineGroupInstance::fetch(ZQ_Specification spec) {
    Element *found = fetchField([this](auto &&f) { return forEachField(f); }, spec);
    return found ? found : Context::fetch(spec);
}

int ZqMachineGroupInstance::insert(ZQ_Specification spec, Element *v) {
    if (!v) return 0;
    ElementHolder value(v);
    int result = insertField([this](auto &&f) { return forEachField(f); }, spec, *v);
    // A negative result means that the code is none of these fields; the holder then gives up v
    // and the base class receives it.
    return result >= 0 ? result : Context::insert(spec, value.release());
}

int ZqMachineGroupInstance::routeFastPath(ZqStream &s) {
    return forEachField([&](ZQ_Specification, auto &field) { return routeValue(s, field); });
}

// Takes no lock itself: the search below holds the read lock of the instance it calls this on.
bool ZqMachineGroupInstance::similar_machine_group_instance(
    const ZqMachineGroupInstance &other) const {
    return level == other.level && cpus == other.cpus && realMemory == other.realMemory &&
           architecture == other.architecture && opsys == other.opsys;
}

void ZqMachineGroupInstance::add_machine(const string &machine) {
    SemaphoreWriteGuard guard(memberMachinesLock_);
    members_.insert(machine.c_str());
}

void ZqMachineGroupInstance::delete_machine(const string &machine) {
    SemaphoreWriteGuard guard(memberMachinesLock_);
    members_.erase(machine.c_str());
}

int ZqMachineGroupInstance::size() {
    SemaphoreWriteGuard guard(memberMachinesLock_);
    return static_cast<int>(members_.size());
}

MachineGroupInstances &MachineGroupInstances::of(const string &group) {
    static std::mutex lock;
    // Kept for the life of the process: machines refer to their group.
    static auto *groups = new std::map<std::string, MachineGroupInstances *>;
    std::lock_guard<std::mutex> guard(lock);
    // A new name yields a null slot, filled while the lock is still held, so two callers asking at
    // once get the same object.
    MachineGroupInstances *&g = (*groups)[group.c_str()];
    if (!g) g = new MachineGroupInstances(group);
    return *g;
}

ZqMachineGroupInstance *MachineGroupInstances::find_similar_machine_group_instance(
    ZqMachineGroupInstance &mgi) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto &[name, held] : byName_) {
        if (held == &mgi) continue;
        held->readLock();
        bool similar = held->similar_machine_group_instance(mgi);
        held->unlock();
        if (similar) {
            // Referenced while the registry is locked, or a deletion could drop the registry's
            // reference before the caller has its own.
            held->get_ref(kHeld);
            return held;
        }
    }
    return nullptr;
}

string MachineGroupInstances::generate_machine_group_instance_name() {
    std::lock_guard<std::mutex> guard(lock_);
    // The counter only rises, so deleting an instance does not free its number: group g gives g.1,
    // then g.2.
    return string::format("%s.%d", group_.c_str(), ++generated_);
}

void MachineGroupInstances::add_machine_group_instance(ZqMachineGroupInstance *mgi) {
    // Taken before the old reference is dropped, so adding the same instance again cannot bring
    // its count to zero in between.
    mgi->get_ref(kHeld);
    ZqMachineGroupInstance *old = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        ZqMachineGroupInstance *&slot = byName_[mgi->name.c_str()];
        old = slot;
        slot = mgi;
    }
    if (old) old->rel_ref(kHeld);
}

void MachineGroupInstances::delete_machine_group_instance(const string &name) {
    ZqMachineGroupInstance *gone = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = byName_.find(name.c_str());
        if (it == byName_.end()) return;
        gone = it->second;
        byName_.erase(it);
    }
    // Released after the lock is gone, so that whatever the release sets off does not hold up the
    // registry.
    gone->rel_ref(kHeld);
}
