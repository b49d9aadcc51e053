/*
 * Carries the tasks of a step, their instances and their resource requirements between memory,
 * tagged elements and streams. Each class has a tagged route by field code and a fast path that
 * sends bare values in a fixed order. Task and TaskInstance drive both from a forEachField list,
 * while nested lists and the machine binding are handled beside it. An instance holds a counted
 * reference to its machine but sends just the name, which the reader looks up again.
 */
#include "runtime/model/Task.h"

#include "runtime/model/FieldValue.h"
#include "runtime/model/ModelTypes.h"

namespace {

// Labels both the taking and the release of an instance's reference, so the two calls carry the
// same text.
const char *const kMachineLabel = "void TaskInstance::setMachine(ZqMachine*)";
}  // namespace

void registerTaskTypes() {
    // The factory gets one allocator per type code, each making an empty object whose fields are
    // filled in afterwards.
    ContextFactory::add_default_allocator(ZQ_TYPE_RESOURCE_REQ,
                                          []() -> Context * { return new ZqResourceReq; });
    ContextFactory::add_default_allocator(ZQ_TYPE_TASK_INSTANCE,
                                          []() -> Context * { return new TaskInstance; });
    ContextFactory::add_default_allocator(ZQ_TYPE_TASK, []() -> Context * { return new Task; });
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
    register_specification_name(ZQ_TaskExecutable, "ZQ_TaskExecutable");
    register_specification_name(ZQ_TaskArguments, "ZQ_TaskArguments");
    register_specification_name(ZQ_TaskExecutableIndex, "ZQ_TaskExecutableIndex");
    register_specification_name(ZQ_TaskInstanceTaskId, "ZQ_TaskInstanceTaskId");
    register_specification_name(ZQ_TaskInstanceState, "ZQ_TaskInstanceState");
    register_specification_name(ZQ_TaskInstancePid, "ZQ_TaskInstancePid");
}

// --- ZqResourceReq ---

int ZqResourceReq::encode(ZqStream &s) {
    return route_variable(s, ZQ_ResourceReqName) && route_variable(s, ZQ_ResourceReqAmount);
}

Element *ZqResourceReq::fetch(ZQ_Specification spec) {
    // With two fields, plain comparisons do the work that a field list does in the other classes.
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
    // The name comes before the amount in both directions, since the same line reads and writes.
    return s.route(name) && s.route(amount);
}

// --- TaskInstance ---

TaskInstance::~TaskInstance() {
    // Gives back the machine reference, if one is held.
    setMachine(nullptr);
}

void TaskInstance::setMachine(ZqMachine *machine) {
    // Binding the same machine again must leave the reference count alone.
    if (machine == machine_) return;
    // The new machine is held before the old one is let go, so nothing that the release sets off
    // can take the new one away.
    if (machine) machine->get_ref(kMachineLabel);
    if (machine_) machine_->rel_ref(kMachineLabel);
    machine_ = machine;
}

// An empty name unbinds the instance, and so does a name that the lookup doesn't find.
void TaskInstance::bindByName(const string &name) {
    ZqMachine *found = name.empty() ? nullptr : Machine::find_machine(name, 1);
    setMachine(found);
    // The lookup's own reference is dropped only after setMachine has taken one. For a new machine
    // that is two taken and one returned, leaving the one the instance holds; for the machine
    // already bound the count ends where it began.
    if (found) found->rel_ref("static ZqMachine* Machine::find_machine(const string&, int)");
}

template <class F>
int TaskInstance::forEachField(F &&f) {
    // The machine is left out because it travels as a name and not as the member itself. The order
    // here is the order of the fast path.
    return f(ZQ_TaskInstanceIndex, index) && f(ZQ_TaskInstanceTaskId, taskId) &&
           f(ZQ_TaskInstanceState, state) && f(ZQ_TaskInstancePid, pid);
}

int TaskInstance::encode(ZqStream &s) {
    return forEachField([&](ZQ_Specification code, auto &) { return route_variable(s, code); }) &&
           route_variable(s, ZQ_TaskInstanceMachine);
}

Element *TaskInstance::fetch(ZQ_Specification spec) {
    // An unbound instance yields an empty name, which insert turns back into no machine.
    if (spec == ZQ_TaskInstanceMachine) return fieldElement(machine_ ? machine_->name() : string());
    Element *found = fetchField([this](auto &&f) { return forEachField(f); }, spec);
    return found ? found : Context::fetch(spec);
}

int TaskInstance::insert(ZQ_Specification spec, Element *v) {
    if (!v) return 0;
    ElementHolder value(v);
    // A readable name that matches no machine still returns 1; the instance just ends up unbound.
    if (spec == ZQ_TaskInstanceMachine) {
        string name;
        if (!readFieldValue(*v, name)) return 0;
        bindByName(name);
        return 1;
    }
    int result = insertField([this](auto &&f) { return forEachField(f); }, spec, *v);
    // A negative result marks a code outside the field list, and just then is the element released
    // to the base class.
    return result >= 0 ? result : Context::insert(spec, value.release());
}

int TaskInstance::encodeField(ZqStream &s, ZQ_Specification spec) {
    return encodeFieldOf([this](auto &&f) { return forEachField(f); }, s, spec);
}

int TaskInstance::decodeField(ZQ_Specification spec, ZqStream &s) {
    return decodeFieldOf([this](auto &&f) { return forEachField(f); }, spec, s);
}

int TaskInstance::routeFastPath(ZqStream &s) {
    // When writing, this is the name sent; when reading, the routed value replaces it.
    string name = machine_ ? machine_->name() : string();
    if (!forEachField([&](ZQ_Specification, auto &field) { return s.route(field); }) ||
        !s.route(name))
        return 0;
    // Binding waits until all values have arrived, so a failed read keeps the old machine, though
    // some of the plain fields may already have changed. A writer has no need to look up its own
    // machine.
    if (s.decoding()) bindByName(name);
    return 1;
}

// --- Task ---

template <class F>
int Task::forEachField(F &&f) {
    // The two counted lists are not in this chain, so each method that must carry them names them
    // itself.
    return f(ZQ_TaskType, type) && f(ZQ_TaskInitiators, initiators) &&
           f(ZQ_TaskExecutable, executable) && f(ZQ_TaskArguments, arguments) &&
           f(ZQ_TaskExecutableIndex, executableIndex);
}

int Task::encode(ZqStream &s) {
    // The plain fields go first, then each list under its own code; a failure at any point skips
    // the rest.
    return forEachField([&](ZQ_Specification code, auto &) { return route_variable(s, code); }) &&
           encodeCountedList(s, ZQ_TaskInstances, instances) &&
           encodeCountedList(s, ZQ_TaskResourceReqs, resourceReqs);
}

// The lists are read straight into the members here, and other codes take the base class's path.
int Task::decode(ZQ_Specification spec, ZqStream &s) {
    if (spec == ZQ_TaskInstances) return instances.route(s);
    if (spec == ZQ_TaskResourceReqs) return resourceReqs.route(s);
    return Context::decode(spec, s);
}

Element *Task::fetch(ZQ_Specification spec) {
    // The list codes are not found here, so they go on to Context::fetch like any unknown code.
    Element *found = fetchField([this](auto &&f) { return forEachField(f); }, spec);
    return found ? found : Context::fetch(spec);
}

int Task::insert(ZQ_Specification spec, Element *v) {
    if (!v) return 0;
    // Holds the element until this method returns or release() passes it to the base class.
    ElementHolder value(v);
    int result = insertField([this](auto &&f) { return forEachField(f); }, spec, *v);
    return result >= 0 ? result : Context::insert(spec, value.release());
}

int Task::encodeField(ZqStream &s, ZQ_Specification spec) {
    return encodeFieldOf([this](auto &&f) { return forEachField(f); }, s, spec);
}

int Task::decodeField(ZQ_Specification spec, ZqStream &s) {
    return decodeFieldOf([this](auto &&f) { return forEachField(f); }, spec, s);
}

int Task::routeFastPath(ZqStream &s) {
    // The arguments are a vector of strings, so routeValue is used here, where TaskInstance, with
    // integers alone, calls the stream directly. The lists follow in the same order as in encode.
    return forEachField([&](ZQ_Specification, auto &field) { return routeValue(s, field); }) &&
           instances.routeFastPath(s) && resourceReqs.routeFastPath(s);
}
