/*
 * Moves a machine's values between its members, generic elements and two stream forms, driven by
 * one table that pairs a field's code with functions to fetch, store and route it. Incoming values
 * end in setField, which writes and records only a difference; the name, the adapter and resource
 * lists and the CPU inventory are handled beside the table. A default record and a set of hybrid
 * types are shared by the whole class under one mutex. Set that record before calling init or
 * reInit, since they copy its table fields into a machine.
 */
#include "runtime/model/ZqMachine.h"

#include <mutex>
#include <set>

#include "runtime/base/Log.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/model/FieldValue.h"
#include "runtime/model/ModelTypes.h"
#include "runtime/stream/ZqStream.h"

namespace {
// Yields the value type of a pointer to member, so makeField can declare a local of the field's
// own type. For a pointer of type int64_t ZqMachine::*, the specialisation gives int64_t; other
// arguments have no definition and fail to compile.
template <class>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
    using type = T;
};

// State shared by all machines. The lock covers both members below it, and the record pointer
// stands for one counted reference owned by the class.
struct ClassDefaults {
    std::mutex lock;
    ZqMachine *record = nullptr;
    std::set<int> hybridTypes;
};

// Built on first call and never deleted, so it can be used from static initialisers and stays
// valid while other static objects are destroyed at exit.
ClassDefaults &classDefaults() {
    static ClassDefaults *d = new ClassDefaults;
    return *d;
}

// The default record with a reference for the caller, or null.
ZqMachine *referencedDefaultRecord(const char *label) {
    // The reference is taken while the lock is held. Otherwise setDefaultRecord on another thread
    // could release the record between reading the pointer and counting it. The caller must pair a
    // non-null answer with rel_ref.
    ClassDefaults &d = classDefaults();
    std::lock_guard<std::mutex> guard(d.lock);
    if (d.record) d.record->get_ref(label);
    return d.record;
}
}  // namespace

// One table row. The three functions are plain pointers taking the machine as an argument, so one
// static table serves all machines; store and route answer 0 on failure and 1 on success, even
// when the value was equal and nothing changed.
struct ZqMachine::Field {
    ZQ_Specification code;
    Element *(*fetch)(const ZqMachine &);
    int (*store)(ZqMachine &, const Element &);
    int (*route)(ZqMachine &, ZqStream &);
};

// Every field is read through setField, so that a decoded value is stored
// as sent (a daemon's own setter rules apply to its measurements only) and
// recorded as changed when it differs.
template <auto Member, ZQ_Specification Code>
ZqMachine::Field ZqMachine::makeField() {
    using T = typename MemberOf<decltype(Member)>::type;
    // Member and Code are template arguments, so the lambdas capture nothing and can convert to
    // the plain function pointers in Field.
    Field f;
    f.code = Code;
    f.fetch = [](const ZqMachine &m) -> Element * { return fieldElement(m.*Member); };
    f.store = [](ZqMachine &m, const Element &e) -> int {
        // Reads into a local first, so an element that cannot be converted leaves the member and
        // the changed-field set as they were.
        T v{};
        if (!readFieldValue(e, v)) return 0;
        m.setField(m.*Member, v, Code);
        return 1;
    };
    f.route = [](ZqMachine &m, ZqStream &s) -> int {
        // Works on a copy: encoding sends the current value, while decoding overwrites the copy
        // and setField then compares it with the old member. Routing straight into the member
        // would make that comparison equal, and the change would go unrecorded.
        T v = m.*Member;
        if (!routeValue(s, v)) return 0;
        if (s.decoding()) m.setField(m.*Member, v, Code);
        return 1;
    };
    return f;
}

// The order of the rows is the order of the untagged form, which carries no codes, so sender and
// receiver must agree on it; moving or inserting a row changes that format. The table is built on
// the first call.
const std::vector<ZqMachine::Field> &ZqMachine::fields() {
    static const std::vector<Field> table = {
        makeField<&ZqMachine::architecture_, ZQ_MachineArchitecture>(),
        makeField<&ZqMachine::customMetric_, ZQ_MachineCustomMetric>(),
        makeField<&ZqMachine::disk_, ZQ_MachineDisk>(),
        makeField<&ZqMachine::keyboardIdle_, ZQ_MachineKeyboardIdle>(),
        makeField<&ZqMachine::loadAverage_, ZQ_MachineLoadAverage>(),
        makeField<&ZqMachine::tmp_, ZQ_MachineTmp>(),
        makeField<&ZqMachine::masterNodeExclusive_, ZQ_MachineMasterNodeExclusive>(),
        makeField<&ZqMachine::opsys_, ZQ_MachineOpsys>(),
        makeField<&ZqMachine::startdConfigtime_, ZQ_MachineStartdConfigtime>(),
        makeField<&ZqMachine::startdRunning_, ZQ_MachineStartdRunning>(),
        makeField<&ZqMachine::startdEnteredstate_, ZQ_MachineStartdEnteredstate>(),
        makeField<&ZqMachine::startdState_, ZQ_MachineStartdState>(),
        makeField<&ZqMachine::pagesPagedIn_, ZQ_MachinePagesPagedIn>(),
        makeField<&ZqMachine::pagesPagedOut_, ZQ_MachinePagesPagedOut>(),
        makeField<&ZqMachine::pagesFreed_, ZQ_MachinePagesFreed>(),
        makeField<&ZqMachine::pagesScanned_, ZQ_MachinePagesScanned>(),
        makeField<&ZqMachine::freeRealMemory_, ZQ_MachineFreeRealMemory>(),
        makeField<&ZqMachine::hierarchicalLevelDelay_, ZQ_MachineHierarchicalLevelDelay>(),
        makeField<&ZqMachine::largePageFree_, ZQ_MachineLargePageFree>(),
        makeField<&ZqMachine::startdMicrosecTime_, ZQ_MachineStartdMicrosecTime>(),
        makeField<&ZqMachine::aliases_, ZQ_MachineAliases>(),
        makeField<&ZqMachine::address_, ZQ_MachineAddress>(),
        makeField<&ZqMachine::public_, ZQ_MachinePublic>(),
        makeField<&ZqMachine::fenced_, ZQ_MachineFenced>(),
        makeField<&ZqMachine::cpus_, ZQ_MachineCpus>(),
        makeField<&ZqMachine::features_, ZQ_MachineFeatures>(),
        makeField<&ZqMachine::machineGroup_, ZQ_MachineGroupName>(),
        makeField<&ZqMachine::scheddState_, ZQ_MachineScheddState>(),
        makeField<&ZqMachine::allResources_, ZQ_MachineAllResources>(),
        makeField<&ZqMachine::machineSpeed_, ZQ_MachineSpeed>(),
        makeField<&ZqMachine::realMemory_, ZQ_MachineRealMemory>(),
        makeField<&ZqMachine::subnet_, ZQ_MachineSubnet>(),
        makeField<&ZqMachine::swapSpace_, ZQ_MachineSwapSpace>(),
        makeField<&ZqMachine::largePageSize_, ZQ_MachineLargePageSize>(),
        makeField<&ZqMachine::largePageRealMemory_, ZQ_MachineLargePageRealMemory>(),
        makeField<&ZqMachine::totalRealMemory_, ZQ_MachineTotalRealMemory>(),
        makeField<&ZqMachine::largePageCount_, ZQ_MachineLargePageCount>(),
        makeField<&ZqMachine::rdmaCount_, ZQ_MachineRdmaCount>(),
    };
    return table;
}

// Linear search by code. Null means only that the code is not in the table: ZQ_MachineName and the
// two list codes give null too, so callers deal with those separately.
const ZqMachine::Field *ZqMachine::findField(ZQ_Specification spec) {
    for (const Field &f : fields())
        if (f.code == spec) return &f;
    return nullptr;
}

// Registers allocators and printable names for machines and resources. A new field needs a name
// here as well as a row in fields().
void registerMachineTypes() {
    // Creation goes through Machine::createMachine instead of naming a class here, so that
    // function decides which machine object a decoded element becomes.
    ContextFactory::add_default_allocator(ZQ_TYPE_MACHINE,
                                          []() -> Context * { return Machine::createMachine(); });
    register_type_name(ZQ_TYPE_MACHINE, "ZqMachine");
    static const std::pair<ZQ_Specification, const char *> names[] = {
        {ZQ_MachineName, "ZQ_MachineName"},
        {ZQ_MachineArchitecture, "ZQ_MachineArchitecture"},
        {ZQ_MachineCustomMetric, "ZQ_MachineCustomMetric"},
        {ZQ_MachineDisk, "ZQ_MachineDisk"},
        {ZQ_MachineKeyboardIdle, "ZQ_MachineKeyboardIdle"},
        {ZQ_MachineLoadAverage, "ZQ_MachineLoadAverage"},
        {ZQ_MachineTmp, "ZQ_MachineTmp"},
        {ZQ_MachineMasterNodeExclusive, "ZQ_MachineMasterNodeExclusive"},
        {ZQ_MachineOpsys, "ZQ_MachineOpsys"},
        {ZQ_MachineStartdConfigtime, "ZQ_MachineStartdConfigtime"},
        {ZQ_MachineStartdRunning, "ZQ_MachineStartdRunning"},
        {ZQ_MachineStartdEnteredstate, "ZQ_MachineStartdEnteredstate"},
        {ZQ_MachineStartdState, "ZQ_MachineStartdState"},
        {ZQ_MachinePagesPagedIn, "ZQ_MachinePagesPagedIn"},
        {ZQ_MachinePagesPagedOut, "ZQ_MachinePagesPagedOut"},
        {ZQ_MachinePagesFreed, "ZQ_MachinePagesFreed"},
        {ZQ_MachinePagesScanned, "ZQ_MachinePagesScanned"},
        {ZQ_MachineFreeRealMemory, "ZQ_MachineFreeRealMemory"},
        {ZQ_MachineHierarchicalLevelDelay, "ZQ_MachineHierarchicalLevelDelay"},
        {ZQ_MachineLargePageFree, "ZQ_MachineLargePageFree"},
        {ZQ_MachineStartdMicrosecTime, "ZQ_MachineStartdMicrosecTime"},
        {ZQ_MachineAdapters, "ZQ_MachineAdapters"},
        {ZQ_MachineAliases, "ZQ_MachineAliases"},
        {ZQ_MachineAddress, "ZQ_MachineAddress"},
        {ZQ_MachinePublic, "ZQ_MachinePublic"},
        {ZQ_MachineFenced, "ZQ_MachineFenced"},
        {ZQ_MachineCpus, "ZQ_MachineCpus"},
        {ZQ_MachineFeatures, "ZQ_MachineFeatures"},
        {ZQ_MachineGroupName, "ZQ_MachineGroupName"},
        {ZQ_MachineScheddState, "ZQ_MachineScheddState"},
        {ZQ_MachineAllResources, "ZQ_MachineAllResources"},
        {ZQ_MachineResources, "ZQ_MachineResources"},
        {ZQ_MachineSpeed, "ZQ_MachineSpeed"},
        {ZQ_MachineRealMemory, "ZQ_MachineRealMemory"},
        {ZQ_MachineSubnet, "ZQ_MachineSubnet"},
        {ZQ_MachineSwapSpace, "ZQ_MachineSwapSpace"},
        {ZQ_MachineLargePageSize, "ZQ_MachineLargePageSize"},
        {ZQ_MachineLargePageRealMemory, "ZQ_MachineLargePageRealMemory"},
        {ZQ_MachineTotalRealMemory, "ZQ_MachineTotalRealMemory"},
        {ZQ_MachineLargePageCount, "ZQ_MachineLargePageCount"},
        {ZQ_MachineRdmaCount, "ZQ_MachineRdmaCount"},
        {ZQ_MachineAvailableCpus, "ZQ_MachineAvailableCpus"},
        {ZQ_MachineMcms, "ZQ_MachineMcms"},
        {ZQ_MachineSmtBootState, "ZQ_MachineSmtBootState"},
        {ZQ_MachineSmtState, "ZQ_MachineSmtState"},
        {ZQ_MachinePCores, "ZQ_MachinePCores"},
        {ZQ_ResourceName, "ZQ_ResourceName"},
        {ZQ_ResourceInitial, "ZQ_ResourceInitial"},
        {ZQ_ResourceCurrent, "ZQ_ResourceCurrent"},
        {ZQ_ResourceFlags, "ZQ_ResourceFlags"},
    };
    for (const auto &[code, name] : names) register_specification_name(code, name);
    ContextFactory::add_default_allocator(ZQ_TYPE_RESOURCE,
                                          []() -> Context * { return new ZqResource; });
    register_type_name(ZQ_TYPE_RESOURCE, "ZqResource");
}

// Construction only names the machine. The default record's values arrive later, through init.
ZqMachine::ZqMachine(const string &name) : Machine(name) {}

ZqMachine::~ZqMachine() = default;

// Stops at the first failure and returns 0, so the lists are written only after the name and all
// table fields have gone out.
int ZqMachine::encode(ZqStream &s) {
    if (!route_variable(s, ZQ_MachineName)) return 0;
    for (const Field &f : fields())
        if (!route_variable(s, f.code)) return 0;
    return encodeCountedList(s, ZQ_MachineAdapters, adapters_) &&
           encodeCountedList(s, ZQ_MachineResources, resources_);
}

// The two lists read themselves from the stream, as they have no table row; other codes take the
// base class's path.
int ZqMachine::decode(ZQ_Specification spec, ZqStream &s) {
    if (spec == ZQ_MachineAdapters) return adapters_.route(s);
    if (spec == ZQ_MachineResources) return resources_.route(s);
    return Machine::decode(spec, s);
}

// Tries the name, the table, the CPU inventory and then the base class. The element is made for
// the caller, who has to release it, as takeFieldsFrom does with its holder.
Element *ZqMachine::fetch(ZQ_Specification spec) {
    if (spec == ZQ_MachineName) return Element::allocate_string(name_);
    if (const Field *f = findField(spec)) return f->fetch(*this);
    if (CpuInventory::isField(spec)) return cpuInventory_.fetch(spec);
    return Machine::fetch(spec);
}

int ZqMachine::insert(ZQ_Specification spec, Element *v) {
    if (!v) return 0;
    // Takes ownership of v at once, so the early returns below release it, on success and on
    // failure alike.
    ElementHolder value(v);
    if (spec == ZQ_MachineName) {
        string text;
        return readFieldValue(*v, text) && setName(text);
    }
    if (const Field *f = findField(spec)) return f->store(*this, *v);
    if (CpuInventory::isField(spec)) {
        if (!cpuInventory_.store(spec, *v)) return 0;
        // The inventory does not go through setField, so its code is recorded here after any
        // successful store, even if the value is the same as before.
        changedFields_.set(spec);
        return 1;
    }
    // Ownership passes on to the base class; without release() the holder would free the element a
    // second time.
    return Machine::insert(spec, value.release());
}

// Values are recognised by position alone, so the steps must match on both sides. A failure part
// way returns 0 and keeps the fields decoded up to then.
int ZqMachine::routeFastPath(ZqStream &s) {
    string name = name_;
    if (!s.route(name)) return 0;
    if (s.decoding() && !setName(name)) return 0;
    for (const Field &f : fields())
        if (!f.route(*this, s)) return 0;
    return adapters_.route(s) && resources_.route(s);
}

void ZqMachine::set_feature_list(Element *list) {
    std::vector<string> texts;
    if (list) readFieldValue(*list, texts);
    features_ = std::move(texts);
    // Set directly because setField would skip a list equal to the stored one.
    changedFields_.set(ZQ_MachineFeatures);
}

bool ZqMachine::answersTo(const string &name) const {
    if (nameCompare(name, name_) == 0) return true;
    for (const string &alias : aliases_)
        if (nameCompare(name, alias) == 0) return true;
    return false;
}

// Takes no reference for the caller, so the pointer is good only while something else, such as
// this list, holds the resource. Names are compared with ==, not with nameCompare as in answersTo.
ZqResource *ZqMachine::resource(const string &resourceName) const {
    UiList<ZqResource>::cursor_t cursor = nullptr;
    while (ZqResource *r = resources_.next(cursor))
        if (r->name == resourceName) return r;
    return nullptr;
}

// Collects the first adapter of each name, then rebuilds the list only if something was left out.
// With names a, b, a, kept becomes a, b and the list is refilled in that order; with a, b it is
// not touched.
void ZqMachine::scrubAdapterList() {
    static const char *const label = "void ZqMachine::scrubAdapterList()";
    std::vector<ZqAdapter *> kept;
    bool dropped = false;
    UiList<ZqAdapter>::cursor_t c = nullptr;
    for (ZqAdapter *a = adapters_.next(c); a; a = adapters_.next(c)) {
        bool twice = false;
        for (ZqAdapter *k : kept) twice = twice || k->adapterName() == a->adapterName();
        if (twice) {
            dropped = true;
            continue;
        }
        // Keeps the adapter alive through clear() below, which releases the list's own references.
        a->get_ref(label);
        kept.push_back(a);
    }
    if (dropped) {
        adapters_.clear();
        for (ZqAdapter *a : kept) adapters_.append(a);
    }
    // Runs whether or not the list was rebuilt, since a reference was taken for each kept adapter
    // in both cases.
    for (ZqAdapter *a : kept) a->rel_ref(label);
}

// Stops at the first adapter that is not current; an empty list gives 0.
int ZqMachine::evaluateMachineStatus() {
    UiList<ZqAdapter>::cursor_t c = nullptr;
    for (ZqAdapter *a = adapters_.next(c); a; a = adapters_.next(c))
        if (!a->isCurrent()) return 1;
    return 0;
}

void ZqMachine::setConfigCount(int count) {
    SemaphoreWriteGuard guard(configCountLock_);
    configCount_ = count;
}

int ZqMachine::configCount() {
    SemaphoreReadGuard guard(configCountLock_);
    return configCount_;
}

// The test is equality, not order: a machine count of 4 against a global count of 5 is not
// current, and neither is 6.
int ZqMachine::isCurrent() {
    return configCount() == ZqConfig::global_config_count.load();
}

// A null list, or an element that is not an array, changes nothing. Null or unreadable items are
// skipped and the rest are still added.
void ZqMachine::append_step_list(Element *list) {
    std::vector<Element *> *items = nullptr;
    if (!list || !list->to_vector(items)) return;
    string text;
    for (Element *item : *items)
        if (item && readFieldValue(*item, text)) stepList_.insert(text);
}

// Clears before reading, so an element that is not an array also leaves the list empty.
void ZqMachine::set_step_list(Element *list) {
    stepList_.clear();
    if (list) append_step_list(list);
}

// The status is stored whatever the printer options are; they only decide on the log line. It has
// no specification code and is not recorded as a changed field.
void ZqMachine::setMachineHeartbeatStatusValue(int status) {
    heartbeatStatus_ = status;
    if (Printer::defPrinter()->options() & 2)
        dprintfx(D::HEARTBEAT | D::GENERAL, "%s: %s heartbeat state is set to  %d\n",
                 "void ZqMachine::setMachineHeartbeatStatusValue(int)", name_.c_str(), status);
}

int ZqMachine::machineHeartbeatStatusValue() {
    if (Printer::defPrinter()->options() & 2)
        dprintfx(D::HEARTBEAT, "HB: %s: %s heartbeat state is %d\n",
                 "int ZqMachine::machineHeartbeatStatusValue()", name_.c_str(), heartbeatStatus_);
    return heartbeatStatus_;
}

// A hybrid type returns before any field is touched. The reference taken below only tests that a
// default record exists and is given back at once, because init takes its own.
int ZqMachine::reInit() {
    if (isHybridType(sub_type())) return 1;
    ZqMachine *defaults = referencedDefaultRecord("int ZqMachine::reInit()");
    if (!defaults) return 0;
    defaults->rel_ref("int ZqMachine::reInit()");
    init(name_);
    return 1;
}

// The rename happens even without a default record; the other fields then keep their values.
void ZqMachine::init(const string &name) {
    setName(name);
    static const char *const label = "virtual void ZqMachine::init(const string&)";
    ZqMachine *defaults = referencedDefaultRecord(label);
    if (!defaults) return;
    // The default record may itself be initialised, and then there is nothing to copy.
    if (defaults != this) takeFieldsFrom(*defaults);
    defaults->rel_ref(label);
}

// Copies table fields only, so adapters, resources and CPU inventory stay the machine's own.
// Values pass through the same fetch and store as outside callers use, so a disk value of 500 over
// a stored 500 is not recorded, while 500 over 0 is.
void ZqMachine::takeFieldsFrom(const ZqMachine &other) {
    for (const Field &f : fields()) {
        // A machine's names and address are its own, never the default's.
        if (f.code == ZQ_MachineAliases || f.code == ZQ_MachineAddress) continue;
        // The holder frees the temporary element at the end of each pass.
        ElementHolder value(f.fetch(other));
        f.store(*this, *value.get());
    }
}

void ZqMachine::setDefaultRecord(ZqMachine *record) {
    static const char *const label = "static void ZqMachine::setDefaultRecord(ZqMachine*)";
    // Counts the new record before the old one is released, so passing the record already set
    // cannot drop its last reference.
    if (record) record->get_ref(label);
    ZqMachine *previous = nullptr;
    {
        ClassDefaults &d = classDefaults();
        std::lock_guard<std::mutex> guard(d.lock);
        previous = d.record;
        d.record = record;
    }
    // Released after the lock is gone: the last release may destroy the record, and code run by
    // that must be able to call isHybridType, which takes the same non-recursive mutex.
    if (previous) previous->rel_ref(label);
}

// Registering a type twice has no further effect, as the types are kept in a set.
void ZqMachine::registerHybridType(int subType) {
    ClassDefaults &d = classDefaults();
    std::lock_guard<std::mutex> guard(d.lock);
    d.hybridTypes.insert(subType);
}

// reInit asks this with the machine's virtual sub_type(), so a subclass is judged by its own type
// code.
bool ZqMachine::isHybridType(int subType) {
    ClassDefaults &d = classDefaults();
    std::lock_guard<std::mutex> guard(d.lock);
    return d.hybridTypes.count(subType) != 0;
}
