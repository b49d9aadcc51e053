#include "runtime/model/Task.h"

#include "runtime/model/FieldValue.h"

namespace {
[[maybe_unused]] const bool registered = [] {
    ContextFactory::add_context_allocator(ZQ_TYPE_RESOURCE_REQ,
                                          []() -> Context * { return new ZqResourceReq; });
    ContextFactory::add_context_allocator(ZQ_TYPE_TASK_INSTANCE,
                                          []() -> Context * { return new TaskInstance; });
    ContextFactory::add_context_allocator(ZQ_TYPE_TASK, []() -> Context * { return new Task; });
    register_type_name(ZQ_TYPE_RESOURCE_REQ, "ZqResourceReq");
    register_type_name(ZQ_TYPE_TASK_INSTANCE, "TaskInstance");
    register_type_name(ZQ_TYPE_TASK, "Task");
    register_specification_name(ZQ_ResourceReqName, "ZQ_ResourceReqName");
    register_specification_name(ZQ_ResourceReqAmount, "ZQ_ResourceReqAmount");
    register_specification_name(ZQ_TaskInstanceIndex, "ZQ_TaskInstanceIndex");
    register_specification_name(ZQ_TaskInstanceMachine, "ZQ_TaskInstanceMachine");
    register_specification_name(ZQ_TaskType, "ZQ_TaskType");
    register_specification_name(ZQ_TaskInitiators, "ZQ_TaskInitiators");
    register_specification_name(ZQ_TaskInstances, "ZQ_TaskInstances");
    register_specification_name(ZQ_TaskResourceReqs, "ZQ_TaskResourceReqs");
    return true;
}();

const char *const kMachineLabel = "void TaskInstance::setMachine(ZqMachine*)";
}  // namespace

// --- ZqResourceReq ---

int ZqResourceReq::encode(ZqStream &s) {
    return route_variable(s, ZQ_ResourceReqName) && route_variable(s, ZQ_ResourceReqAmount);
}

Element *ZqResourceReq::fetch(ZQ_Specification spec) {
    if (spec == ZQ_ResourceReqName) return fieldElement(name);
    if (spec == ZQ_ResourceReqAmount) return fieldElement(amount);
    return Context::fetch(spec);
}

int ZqResourceReq::insert(ZQ_Specification spec, Element *v) {
    if (!v) return 0;
    ElementHolder value(v);
    if (spec == ZQ_ResourceReqName) return readFieldValue(*v, name);
    if (spec == ZQ_ResourceReqAmount) return readFieldValue(*v, amount);
    return Context::insert(spec, value.release());
}

int ZqResourceReq::routeFastPath(ZqStream &s) {
    return s.route(name) && s.route(amount);
}

// --- TaskInstance ---

TaskInstance::~TaskInstance() {
    setMachine(nullptr);
}

void TaskInstance::setMachine(ZqMachine *machine) {
    if (machine == machine_) return;
    if (machine) machine->get_ref(kMachineLabel);
    if (machine_) machine_->rel_ref(kMachineLabel);
    machine_ = machine;
}

void TaskInstance::bindByName(const string &name) {
    ZqMachine *found = name.empty() ? nullptr : Machine::find_machine(name, 1);
    setMachine(found);
    if (found) found->rel_ref("static ZqMachine* Machine::find_machine(const string&, int)");
}

int TaskInstance::encode(ZqStream &s) {
    return route_variable(s, ZQ_TaskInstanceIndex) && route_variable(s, ZQ_TaskInstanceMachine);
}

Element *TaskInstance::fetch(ZQ_Specification spec) {
    if (spec == ZQ_TaskInstanceIndex) return fieldElement(index);
    if (spec == ZQ_TaskInstanceMachine) return fieldElement(machine_ ? machine_->name() : string());
    return Context::fetch(spec);
}

int TaskInstance::insert(ZQ_Specification spec, Element *v) {
    if (!v) return 0;
    ElementHolder value(v);
    if (spec == ZQ_TaskInstanceIndex) return readFieldValue(*v, index);
    if (spec == ZQ_TaskInstanceMachine) {
        string name;
        if (!readFieldValue(*v, name)) return 0;
        bindByName(name);
        return 1;
    }
    return Context::insert(spec, value.release());
}

int TaskInstance::routeFastPath(ZqStream &s) {
    string name = machine_ ? machine_->name() : string();
    if (!s.route(index) || !s.route(name)) return 0;
    if (s.decoding()) bindByName(name);
    return 1;
}

// --- Task ---

int Task::encode(ZqStream &s) {
    return route_variable(s, ZQ_TaskType) && route_variable(s, ZQ_TaskInitiators) &&
           encodeCountedList(s, ZQ_TaskInstances, instances) &&
           encodeCountedList(s, ZQ_TaskResourceReqs, resourceReqs);
}

int Task::decode(ZQ_Specification spec, ZqStream &s) {
    if (spec == ZQ_TaskInstances) return instances.route(s);
    if (spec == ZQ_TaskResourceReqs) return resourceReqs.route(s);
    return Context::decode(spec, s);
}

Element *Task::fetch(ZQ_Specification spec) {
    if (spec == ZQ_TaskType) return fieldElement(type);
    if (spec == ZQ_TaskInitiators) return fieldElement(initiators);
    return Context::fetch(spec);
}

int Task::insert(ZQ_Specification spec, Element *v) {
    if (!v) return 0;
    ElementHolder value(v);
    if (spec == ZQ_TaskType) return readFieldValue(*v, type);
    if (spec == ZQ_TaskInitiators) return readFieldValue(*v, initiators);
    return Context::insert(spec, value.release());
}

int Task::routeFastPath(ZqStream &s) {
    return s.route(type) && s.route(initiators) && instances.routeFastPath(s) &&
           resourceReqs.routeFastPath(s);
}
