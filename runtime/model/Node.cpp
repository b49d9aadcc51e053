/*
 * Moves a node and its per-machine usage records through a stream, in a tagged form (encode with
 * decode or insert) and in a fast form whose fields are told apart by position. The list of
 * machine usages is created on demand, so the routing code and the look-ups here treat a missing
 * list as an empty one. CPU usages are reference counted and stay out of both forms.
 */
#include "runtime/model/Node.h"

#include "runtime/model/FieldValue.h"
#include "runtime/model/ModelTypes.h"

void registerNodeTypes() {
    ContextFactory::add_default_allocator(ZQ_TYPE_NODE, []() -> Context * { return new Node; });
    ContextFactory::add_default_allocator(ZQ_TYPE_NODE_MACHINE_USAGE,
                                          []() -> Context * { return new NodeMachineUsage; });
    register_type_name(ZQ_TYPE_NODE, "Node");
    register_type_name(ZQ_TYPE_NODE_MACHINE_USAGE, "NodeMachineUsage");
    register_specification_name(ZQ_NodeMachineUsageCount, "ZQ_NodeMachineUsageCount");
    register_specification_name(ZQ_NodeMachineUsageVirtualAddress,
                                "ZQ_NodeMachineUsageVirtualAddress");
    register_specification_name(ZQ_NodeTasks, "ZQ_NodeTasks");
    register_specification_name(ZQ_NodeResourceReqs, "ZQ_NodeResourceReqs");
    register_specification_name(ZQ_NodeMachineUsages, "ZQ_NodeMachineUsages");
}

NodeMachineUsage::~NodeMachineUsage() {
    releaseCpuUsages();
}

void NodeMachineUsage::cpuUsages(const SimpleVector<CpuUsage *> &list) {
    // Given its own list, the release below would empty the very list that is to be copied.
    if (&list == &cpuUsages_) return;
    // References first, so that a usage in both lists survives the swap.
    for (int i = 0; i < list.size(); ++i)
        if (list[i]) list[i]->get_ref(nullptr);
    releaseCpuUsages();
    cpuUsages_ = list;
}

// Drops one reference per non-null entry, matching those taken in cpuUsages(list), and empties the
// list so that a second call releases nothing.
void NodeMachineUsage::releaseCpuUsages() {
    for (int i = 0; i < cpuUsages_.size(); ++i)
        if (cpuUsages_[i]) cpuUsages_[i]->rel_ref(nullptr);
    cpuUsages_.clear();
}

int NodeMachineUsage::encode(ZqStream &s) {
    return route_variable(s, ZQ_NodeMachineUsageCount) &&
           route_variable(s, ZQ_NodeMachineUsageVirtualAddress);
}

Element *NodeMachineUsage::fetch(ZQ_Specification spec) {
    if (spec == ZQ_NodeMachineUsageCount) return fieldElement(count);
    if (spec == ZQ_NodeMachineUsageVirtualAddress) return fieldElement(virtualAddress);
    return Context::fetch(spec);
}

int NodeMachineUsage::insert(ZQ_Specification spec, Element *v) {
    if (!v) return 0;
    ElementHolder value(v);
    if (spec == ZQ_NodeMachineUsageCount) return readFieldValue(*v, count);
    if (spec == ZQ_NodeMachineUsageVirtualAddress) return readFieldValue(*v, virtualAddress);
    return Context::insert(spec, value.release());
}

// The same line writes or reads, depending on the stream's direction, so both peers need this
// field order.
int NodeMachineUsage::routeFastPath(ZqStream &s) {
    return s.route(count) && s.route(virtualAddress);
}

Node::MachineUsages &Node::machineUsages() {
    if (!machineUsages_) machineUsages_ = std::make_unique<MachineUsages>();
    return *machineUsages_;
}

const Node::MachineUsages &Node::machineUsages() const {
    // Allocated once and never destroyed, so a reference to the shared empty list stays valid even
    // during static destruction at exit.
    static const MachineUsages &none = *new MachineUsages;
    return machineUsages_ ? *machineUsages_ : none;
}

int Node::routeMachineUsages(ZqStream &s, bool fastPath) {
    auto route = [&](MachineUsages &list) {
        return fastPath ? list.routeFastPath(s) : list.route(s);
    };
    if (!s.decoding()) {
        // Writing must not create the node's list: without one, a temporary empty list is sent,
        // and the reader still finds a list in this place.
        if (machineUsages_) return route(*machineUsages_);
        MachineUsages none;
        return route(none);
    }
    int ok = route(machineUsages());
    // Undoes the creation above when nothing was read, also after a failed read. References to the
    // list obtained earlier are invalid from here on.
    if (machineUsages_->associations.count() == 0) machineUsages_.reset();
    return ok;
}

// Without a list the cursor is left untouched. A null answer means its element must not be used.
NodeMachineUsage *Node::machineUsage(ZqMachine *machine, MachineUsages::cursor_t &cursor) {
    if (!machineUsages_ || !machineUsages_->find(machine, cursor)) return nullptr;
    return cursor->elem->attribute;
}

// With a master of 1 initiator and two other tasks of 4 and 3, the answer is 8, or 7 when
// excludeMaster is set.
int Node::initiatorCount(int excludeMaster) const {
    int total = 0;
    UiList<Task>::cursor_t cursor = nullptr;
    while (Task *task = tasks.next(cursor)) {
        if (excludeMaster && task->type == Task::MASTER) continue;
        total += task->initiators;
    }
    return total;
}

int Node::encode(ZqStream &s) {
    // The usages' tag is written by hand because routeMachineUsages writes the list alone; decode
    // receives that tag as spec and reads only what follows it.
    int usagesTag = ZQ_NodeMachineUsages;
    return encodeCountedList(s, ZQ_NodeTasks, tasks) &&
           encodeCountedList(s, ZQ_NodeResourceReqs, resourceReqs) && s.route(usagesTag) &&
           routeMachineUsages(s, false);
}

int Node::decode(ZQ_Specification spec, ZqStream &s) {
    switch (static_cast<int>(spec)) {
        case ZQ_NodeTasks:
            return tasks.route(s);
        case ZQ_NodeResourceReqs:
            return resourceReqs.route(s);
        case ZQ_NodeMachineUsages:
            return routeMachineUsages(s, false);
        default:
            return Context::decode(spec, s);
    }
}

// No tags are written between the three lists here, so their order is the format and must be the
// same on both sides.
int Node::routeFastPath(ZqStream &s) {
    return tasks.routeFastPath(s) && resourceReqs.routeFastPath(s) && routeMachineUsages(s, true);
}
