#include "runtime/model/ZqMachine.h"

#include <mutex>
#include <set>

#include "runtime/base/Log.h"
#include "runtime/model/FieldValue.h"
#include "runtime/stream/ZqStream.h"

namespace {
template <class>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
    using type = T;
};

struct ClassDefaults {
    std::mutex lock;
    ZqMachine *record = nullptr;
    std::set<int> hybridTypes;
};

ClassDefaults &classDefaults() {
    static ClassDefaults *d = new ClassDefaults;
    return *d;
}

// The default record with a reference for the caller, or null.
ZqMachine *referencedDefaultRecord(const char *label) {
    ClassDefaults &d = classDefaults();
    std::lock_guard<std::mutex> guard(d.lock);
    if (d.record) d.record->get_ref(label);
    return d.record;
}
}  // namespace

struct ZqMachine::Field {
    ZQ_Specification code;
    Element *(*fetch)(const ZqMachine &);
    int (*store)(ZqMachine &, const Element &);
    int (*route)(ZqMachine &, ZqStream &);
};

template <auto Member, auto Setter>
ZqMachine::Field ZqMachine::makeField(ZQ_Specification code) {
    using T = typename MemberOf<decltype(Member)>::type;
    Field f;
    f.code = code;
    f.fetch = [](const ZqMachine &m) -> Element * { return fieldElement(m.*Member); };
    f.store = [](ZqMachine &m, const Element &e) -> int {
        T v{};
        if (!readFieldValue(e, v)) return 0;
        (m.*Setter)(v);
        return 1;
    };
    f.route = [](ZqMachine &m, ZqStream &s) -> int {
        T v = m.*Member;
        if (!s.route(v)) return 0;
        if (s.decoding()) (m.*Setter)(v);
        return 1;
    };
    return f;
}

const std::vector<ZqMachine::Field> &ZqMachine::fields() {
    static const std::vector<Field> table = [] {
        std::vector<Field> t = {
            makeField<&ZqMachine::architecture_, &ZqMachine::set_architecture>(
                ZQ_MachineArchitecture),
            makeField<&ZqMachine::customMetric_, &ZqMachine::set_custom_metric>(
                ZQ_MachineCustomMetric),
            makeField<&ZqMachine::disk_, &ZqMachine::set_disk>(ZQ_MachineDisk),
            makeField<&ZqMachine::keyboardIdle_, &ZqMachine::set_keyboard_idle>(
                ZQ_MachineKeyboardIdle),
            makeField<&ZqMachine::loadAverage_, &ZqMachine::set_load_average>(
                ZQ_MachineLoadAverage),
            makeField<&ZqMachine::tmp_, &ZqMachine::set_tmp>(ZQ_MachineTmp),
            makeField<&ZqMachine::masterNodeExclusive_, &ZqMachine::set_master_node_exclusive>(
                ZQ_MachineMasterNodeExclusive),
            makeField<&ZqMachine::opsys_, &ZqMachine::set_opsys>(ZQ_MachineOpsys),
            makeField<&ZqMachine::startdConfigtime_, &ZqMachine::set_startd_configtime>(
                ZQ_MachineStartdConfigtime),
            makeField<&ZqMachine::startdRunning_, &ZqMachine::set_startd_running>(
                ZQ_MachineStartdRunning),
            makeField<&ZqMachine::startdEnteredstate_, &ZqMachine::set_startd_enteredstate>(
                ZQ_MachineStartdEnteredstate),
            makeField<&ZqMachine::startdState_, &ZqMachine::set_startd_state>(
                ZQ_MachineStartdState),
            makeField<&ZqMachine::pagesPagedIn_, &ZqMachine::set_pages_paged_in>(
                ZQ_MachinePagesPagedIn),
            makeField<&ZqMachine::pagesPagedOut_, &ZqMachine::set_pages_paged_out>(
                ZQ_MachinePagesPagedOut),
            makeField<&ZqMachine::pagesFreed_, &ZqMachine::set_pages_freed>(ZQ_MachinePagesFreed),
            makeField<&ZqMachine::pagesScanned_, &ZqMachine::set_pages_scanned>(
                ZQ_MachinePagesScanned),
            makeField<&ZqMachine::freeRealMemory_, &ZqMachine::set_free_real_memory>(
                ZQ_MachineFreeRealMemory),
            makeField<&ZqMachine::hierarchicalLevelDelay_,
                      &ZqMachine::set_hierarchical_level_delay>(ZQ_MachineHierarchicalLevelDelay),
            makeField<&ZqMachine::largePageFree_, &ZqMachine::set_large_page_free>(
                ZQ_MachineLargePageFree),
            makeField<&ZqMachine::startdMicrosecTime_, &ZqMachine::set_startd_microsec_time>(
                ZQ_MachineStartdMicrosecTime),
        };
        return t;
    }();
    return table;
}

const ZqMachine::Field *ZqMachine::findField(ZQ_Specification spec) {
    for (const Field &f : fields())
        if (f.code == spec) return &f;
    return nullptr;
}

namespace {
[[maybe_unused]] const bool registered = [] {
    ContextFactory::add_context_allocator(ZQ_TYPE_MACHINE,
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
    };
    for (const auto &[code, name] : names) register_specification_name(code, name);
    return true;
}();
}  // namespace

ZqMachine::ZqMachine(const string &name) : Machine(name) {}

ZqMachine::~ZqMachine() = default;

int ZqMachine::encode(ZqStream &s) {
    if (!route_variable(s, ZQ_MachineName)) return 0;
    for (const Field &f : fields())
        if (!route_variable(s, f.code)) return 0;
    return 1;
}

Element *ZqMachine::fetch(ZQ_Specification spec) {
    if (spec == ZQ_MachineName) return Element::allocate_string(name_);
    if (const Field *f = findField(spec)) return f->fetch(*this);
    return Machine::fetch(spec);
}

int ZqMachine::insert(ZQ_Specification spec, Element *v) {
    if (!v) return 0;
    ElementHolder value(v);
    if (spec == ZQ_MachineName) {
        string text;
        return readFieldValue(*v, text) && setName(text);
    }
    if (const Field *f = findField(spec)) return f->store(*this, *v);
    return Machine::insert(spec, value.release());
}

int ZqMachine::routeFastPath(ZqStream &s) {
    string name = name_;
    if (!s.route(name)) return 0;
    if (s.decoding() && !setName(name)) return 0;
    for (const Field &f : fields())
        if (!f.route(*this, s)) return 0;
    return 1;
}

void ZqMachine::append_step_list(Element *list) {
    std::vector<Element *> *items = nullptr;
    if (!list || !list->to_vector(items)) return;
    string text;
    for (Element *item : *items)
        if (item && readFieldValue(*item, text)) stepList_.insert(text);
}

void ZqMachine::set_step_list(Element *list) {
    stepList_.clear();
    if (list) append_step_list(list);
}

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

int ZqMachine::reInit() {
    if (isHybridType(sub_type())) return 1;
    ZqMachine *defaults = referencedDefaultRecord("int ZqMachine::reInit()");
    if (!defaults) return 0;
    defaults->rel_ref("int ZqMachine::reInit()");
    init(name_);
    return 1;
}

void ZqMachine::init(const string &name) {
    setName(name);
    static const char *const label = "virtual void ZqMachine::init(const string&)";
    ZqMachine *defaults = referencedDefaultRecord(label);
    if (!defaults) return;
    if (defaults != this) takeFieldsFrom(*defaults);
    defaults->rel_ref(label);
}

void ZqMachine::takeFieldsFrom(const ZqMachine &other) {
    for (const Field &f : fields()) {
        ElementHolder value(f.fetch(other));
        f.store(*this, *value.get());
    }
}

void ZqMachine::setDefaultRecord(ZqMachine *record) {
    static const char *const label = "static void ZqMachine::setDefaultRecord(ZqMachine*)";
    if (record) record->get_ref(label);
    ZqMachine *previous = nullptr;
    {
        ClassDefaults &d = classDefaults();
        std::lock_guard<std::mutex> guard(d.lock);
        previous = d.record;
        d.record = record;
    }
    if (previous) previous->rel_ref(label);
}

void ZqMachine::registerHybridType(int subType) {
    ClassDefaults &d = classDefaults();
    std::lock_guard<std::mutex> guard(d.lock);
    d.hybridTypes.insert(subType);
}

bool ZqMachine::isHybridType(int subType) {
    ClassDefaults &d = classDefaults();
    std::lock_guard<std::mutex> guard(d.lock);
    return d.hybridTypes.count(subType) != 0;
}
