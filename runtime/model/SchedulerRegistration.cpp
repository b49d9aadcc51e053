/*
 * Makes a scheduler's registration a model object that can be written, read and looked up by field
 * code. The single list in forEachField drives encode, fetch, insert and routeFastPath, and its
 * order is the order on the stream. Events are not kept here: queueEvent passes them to the
 * registration manager.
 */
#include "runtime/model/SchedulerRegistration.h"

#include "runtime/model/FieldValue.h"
#include "runtime/model/ModelTypes.h"
#include "runtime/model/SchedulerRegistrationManager.h"
#include "runtime/stream/ZqStream.h"

void registerSchedulerRegistrationTypes() {
    ContextFactory::add_default_allocator(ZQ_TYPE_SCHEDULER_REGISTRATION, []() -> Context * {
        return SchedulerRegistration::createNew();
    });
    register_type_name(ZQ_TYPE_SCHEDULER_REGISTRATION, "SchedulerRegistration");
    register_specification_name(ZQ_RegistrationId, "ZQ_RegistrationId");
    register_specification_name(ZQ_RegistrationHostname, "ZQ_RegistrationHostname");
    register_specification_name(ZQ_RegistrationPort, "ZQ_RegistrationPort");
    register_specification_name(ZQ_RegistrationTime, "ZQ_RegistrationTime");
    register_specification_name(ZQ_RegistrationEventQueueEnabled,
                                "ZQ_RegistrationEventQueueEnabled");
}

// The chain stops at the first field for which f returns 0, so a failed write or read does not go
// on to the later fields.
template <class F>
int SchedulerRegistration::forEachField(F &&f) {
    return f(ZQ_RegistrationId, id) && f(ZQ_RegistrationHostname, hostname) &&
           f(ZQ_RegistrationPort, port) && f(ZQ_RegistrationTime, registration_time) &&
           f(ZQ_RegistrationEventQueueEnabled, eventQueueEnabled);
}

int SchedulerRegistration::encode(ZqStream &s) {
    return forEachField([&](ZQ_Specification code, auto &) { return route_variable(s, code); });
}

Element *SchedulerRegistration::fetch(ZQ_Specification spec) {
    Element *found = fetchField([this](auto &&f) { return forEachField(f); }, spec);
    return found ? found : Context::fetch(spec);
}

// Takes over v; a code that insertField answers with a negative result goes to the base class,
// together with the ownership.
int SchedulerRegistration::insert(ZQ_Specification spec, Element *v) {
    if (!v) return 0;
    ElementHolder value(v);
    int result = insertField([this](auto &&f) { return forEachField(f); }, spec, *v);
    return result >= 0 ? result : Context::insert(spec, value.release());
}

// Unlike encode, this sends the bare values without using their codes, so both ends must have the
// same fields in the same order.
int SchedulerRegistration::routeFastPath(ZqStream &s) {
    return forEachField([&](ZQ_Specification, auto &field) { return s.route(field); });
}

void SchedulerRegistration::queueEvent(RmEvent *event, SchedulerRegistrationManager &manager) {
    manager.queueEventTo(this, event);
}

// The text already ends with a newline.
string SchedulerRegistration::describe() const {
    return string::format("Scheduler <id=\"%s\", hostname=\"%s\", port=%d>\n", id.c_str(),
                          hostname.c_str(), port);
}
