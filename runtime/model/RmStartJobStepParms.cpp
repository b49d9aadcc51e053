/*
 * Carries a chosen placement (machines, their tasks, the tasks' CPUs, network usages) as parallel
 * flat lists and rebuilds the nested entries from them. A sender fills the lists through
 * addMachine and addNetwork, and encode writes them field by field through fetch. On the receiving
 * side insert replaces one list at a time, so the lists need not fit together until the last has
 * arrived. That is why verify_content must succeed before machines or networks is called: both
 * index across the lists without checks of their own.
 */
#include "runtime/model/RmStartJobStepParms.h"

#include "runtime/model/FieldValue.h"
#include "runtime/model/ModelTypes.h"

void registerRmStartJobStepParmsTypes() {
    ContextFactory::add_default_allocator(ZQ_TYPE_RM_START_JOB_STEP_PARMS,
                                          []() -> Context * { return new RmStartJobStepParms; });
    register_type_name(ZQ_TYPE_RM_START_JOB_STEP_PARMS, "RmStartJobStepParms");
}

namespace {
// The element width follows the vector's type: int64_t lists become 64-bit elements, int lists
// plain ones. readArray makes the same choice, so the two must change together.
template <class T>
Element *arrayOf(const std::vector<T> &values) {
    std::vector<Element *> items;
    items.reserve(values.size());
    for (T v : values) {
        if constexpr (sizeof(T) == sizeof(int64_t))
            items.push_back(Element::allocate_int64(v));
        else
            items.push_back(Element::allocate_int(v));
    }
    return Element::allocate_array(std::move(items));
}

// Replaces out only after each item has been read. A null item, one that does not convert, or more
// than kMaxEntries items (65536 still passes) returns 0 and leaves out as it was. An empty array
// is accepted and empties the list.
template <class T>
int readArray(Element &e, std::vector<T> &out) {
    std::vector<Element *> *items = nullptr;
    // The size is tested before the reserve below, so an oversized array costs no further
    // allocation here.
    if (!e.to_vector(items) || !items ||
        items->size() > static_cast<size_t>(RmStartJobStepParms::kMaxEntries))
        return 0;
    std::vector<T> read;
    read.reserve(items->size());
    for (Element *item : *items) {
        if constexpr (sizeof(T) == sizeof(int64_t)) {
            int64_t v = 0;
            if (!item || !item->to_int64(v)) return 0;
            read.push_back(v);
        } else {
            int v = 0;
            if (!item || !item->to_int(v)) return 0;
            read.push_back(v);
        }
    }
    out = std::move(read);
    return 1;
}

// Reads into a local list first, for the same reason as readArray: a failed or oversized read
// leaves out untouched.
int readTexts(Element &e, std::vector<string> &out) {
    std::vector<string> read;
    if (!readFieldValue(e, read) || read.size() > static_cast<size_t>(RmStartJobStepParms::kMaxEntries))
        return 0;
    out = std::move(read);
    return 1;
}
}  // namespace

// Flattens one machine. Suppose the first machine has task 0 on CPUs 0 and 1 and task 1 on CPU 2,
// and the second has task 2 on CPU 0. Then taskMachines_ is 0, 0, 1, taskCpuCounts_ is 2, 1, 1 and
// cpus_ is 0, 1, 2, 0. A CPU's owner is known only by position, so tasks and CPUs must be appended
// in the same order.
void RmStartJobStepParms::addMachine(const MachineEntry &m) {
    // Taken before the name is pushed, so it is the new machine's own index.
    const int index = static_cast<int>(machineNames_.size());
    machineNames_.push_back(m.name);
    taskCounts_.push_back(m.taskCount);
    for (const Task &t : m.tasks) {
        taskMachines_.push_back(index);
        taskIds_.push_back(t.id);
        taskCpuCounts_.push_back(static_cast<int>(t.cpus.size()));
        cpus_.insert(cpus_.end(), t.cpus.begin(), t.cpus.end());
    }
}

void RmStartJobStepParms::addNetwork(const NetworkEntry &n) {
    networkFirsts_.push_back(n.first);
    networkSeconds_.push_back(n.second);
    networkNames_.push_back(n.name);
    networkFlags_.push_back(n.flag);
    networkModes_.push_back(n.mode);
}

bool RmStartJobStepParms::verify_content() const {
    // A start names at least one machine: the resources are placed on them.
    if (stepId.empty() || machineNames_.empty() || machineNames_.size() != taskCounts_.size())
        return false;
    for (int count : taskCounts_)
        if (count < 1) return false;
    // A machine's task count is not compared with its listed tasks, since a machine may come with
    // a count and no tasks.
    const size_t tasks = taskMachines_.size();
    if (taskIds_.size() != tasks || taskCpuCounts_.size() != tasks) return false;
    size_t cpus = 0;
    int last = 0;
    for (size_t i = 0; i < tasks; ++i) {
        // Tasks come machine by machine, in the machines' order.
        const int m = taskMachines_[i];
        // Because last starts at 0, the first comparison also rejects a negative index. Machines
        // without tasks may be skipped: 0, 0, 2 passes, 0, 2, 1 does not.
        if (m < last || m >= static_cast<int>(machineNames_.size())) return false;
        last = m;
        // Negative counts must go before the cast below, which would turn them into huge sizes.
        if (taskCpuCounts_[i] < 0 || taskCpuCounts_[i] > kMaxEntries) return false;
        cpus += static_cast<size_t>(taskCpuCounts_[i]);
    }
    // With this equality the running offset in machines() ends exactly at the end of cpus_ and
    // cannot pass it.
    if (cpus != cpus_.size()) return false;
    for (int cpu : cpus_)
        if (cpu < 0) return false;
    const size_t n = networkFirsts_.size();
    return networkSeconds_.size() == n && networkNames_.size() == n &&
           networkFlags_.size() == n && networkModes_.size() == n;
}

// Undoes addMachine. The variable cpu is the offset of the current task's first CPU: with CPU
// counts 2, 1, 1 the tasks start at 0, 2 and 3.
std::vector<RmStartJobStepParms::MachineEntry> RmStartJobStepParms::machines() const {
    std::vector<MachineEntry> out(machineNames_.size());
    for (size_t i = 0; i < out.size(); ++i) {
        out[i].name = machineNames_[i];
        out[i].taskCount = taskCounts_[i];
    }
    size_t cpu = 0;
    for (size_t i = 0; i < taskMachines_.size(); ++i) {
        Task t;
        t.id = taskIds_[i];
        t.cpus.assign(cpus_.begin() + static_cast<long>(cpu),
                      cpus_.begin() + static_cast<long>(cpu + taskCpuCounts_[i]));
        cpu += static_cast<size_t>(taskCpuCounts_[i]);
        out[static_cast<size_t>(taskMachines_[i])].tasks.push_back(std::move(t));
    }
    return out;
}

std::vector<RmStartJobStepParms::NetworkEntry> RmStartJobStepParms::networks() const {
    std::vector<NetworkEntry> out(networkFirsts_.size());
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = {networkFirsts_[i], networkSeconds_[i], networkNames_[i], networkFlags_[i],
                  networkModes_[i]};
    return out;
}

// Empties the lists only; the step id, the wall-clock flag and the partition id keep their values.
void RmStartJobStepParms::freeResource() {
    machineNames_.clear();
    taskCounts_.clear();
    taskMachines_.clear();
    taskIds_.clear();
    taskCpuCounts_.clear();
    cpus_.clear();
    networkFirsts_.clear();
    networkSeconds_.clear();
    networkNames_.clear();
    networkFlags_.clear();
    networkModes_.clear();
}

int RmStartJobStepParms::encode(ZqStream &s) {
    // Relies on the codes running without a gap from the step id to the partition id. A field
    // added at either end needs this range changed, and each code in it needs a case in fetch and
    // in insert.
    for (int code = ZQ_RmStartStepId; code <= ZQ_RmStartPartitionId; ++code)
        if (!route_variable(s, ZQ_Specification(code))) return 0;
    return 1;
}

Element *RmStartJobStepParms::fetch(ZQ_Specification spec) {
    switch (static_cast<int>(spec)) {
        case ZQ_RmStartStepId: return fieldElement(stepId);
        case ZQ_RmStartWallClockEnforced: return fieldElement(wallClockEnforced);
        case ZQ_RmStartMachineNames: return fieldElement(machineNames_);
        case ZQ_RmStartMachineTaskCounts: return arrayOf(taskCounts_);
        case ZQ_RmStartTaskMachines: return arrayOf(taskMachines_);
        case ZQ_RmStartTaskIds: return arrayOf(taskIds_);
        case ZQ_RmStartTaskCpuCounts: return arrayOf(taskCpuCounts_);
        case ZQ_RmStartCpus: return arrayOf(cpus_);
        case ZQ_RmStartNetworkFirsts: return arrayOf(networkFirsts_);
        case ZQ_RmStartNetworkSeconds: return arrayOf(networkSeconds_);
        case ZQ_RmStartNetworkNames: return fieldElement(networkNames_);
        case ZQ_RmStartNetworkFlags: return arrayOf(networkFlags_);
        case ZQ_RmStartNetworkModes: return arrayOf(networkModes_);
        case ZQ_RmStartPartitionId: return fieldElement(partitionId);
        default: return Context::fetch(spec);
    }
}

int RmStartJobStepParms::insert(ZQ_Specification spec, Element *v) {
    if (!v) return 0;
    // The holder keeps the element through each case that reads it; only the default case releases
    // it, to the base class.
    ElementHolder value(v);
    switch (static_cast<int>(spec)) {
        case ZQ_RmStartStepId: return readFieldValue(*v, stepId);
        case ZQ_RmStartWallClockEnforced: return readFieldValue(*v, wallClockEnforced);
        case ZQ_RmStartMachineNames: return readTexts(*v, machineNames_);
        case ZQ_RmStartMachineTaskCounts: return readArray(*v, taskCounts_);
        case ZQ_RmStartTaskMachines: return readArray(*v, taskMachines_);
        case ZQ_RmStartTaskIds: return readArray(*v, taskIds_);
        case ZQ_RmStartTaskCpuCounts: return readArray(*v, taskCpuCounts_);
        case ZQ_RmStartCpus: return readArray(*v, cpus_);
        case ZQ_RmStartNetworkFirsts: return readArray(*v, networkFirsts_);
        case ZQ_RmStartNetworkSeconds: return readArray(*v, networkSeconds_);
        case ZQ_RmStartNetworkNames: return readTexts(*v, networkNames_);
        case ZQ_RmStartNetworkFlags: return readArray(*v, networkFlags_);
        case ZQ_RmStartNetworkModes: return readArray(*v, networkModes_);
        case ZQ_RmStartPartitionId: return readFieldValue(*v, partitionId);
        default: return Context::insert(spec, value.release());
    }
}
