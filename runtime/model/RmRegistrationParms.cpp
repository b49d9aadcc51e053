/*
 * One list, forEachField, pairs this class's three fields with their codes, and encode, fetch,
 * insert and routeFastPath all walk it, so a field added there reaches all four and its place in
 * the list is its place on the wire.
 */
#include "runtime/model/RmRegistrationParms.h"

#include "runtime/model/FieldValue.h"
#include "runtime/model/ModelTypes.h"

void registerRmRegistrationParmsTypes() {
    ContextFactory::add_default_allocator(ZQ_TYPE_RM_REGISTRATION_PARMS,
                                          []() -> Context * { return new RmRegistrationParms; });
    register_type_name(ZQ_TYPE_RM_REGISTRATION_PARMS, "RmRegistrationParms");
}

template <class F>
int RmRegistrationParms::forEachField(F &&f) {
    return f(ZQ_RmRegistrationUserName, userName) && f(ZQ_RmRegistrationUserId, userId) &&
           f(ZQ_RmRegistrationUnregister, unregister);
}

int RmRegistrationParms::encode(ZqStream &s) {
    return forEachField([&](ZQ_Specification code, auto &) { return route_variable(s, code); });
}

Element *RmRegistrationParms::fetch(ZQ_Specification spec) {
    Element *found = fetchField([this](auto &&f) { return forEachField(f); }, spec);
    return found ? found : Context::fetch(spec);
}

// A negative result from insertField passes the element on to the base class; release gives up the
// holder's ownership first, so the element has one owner at a time.
int RmRegistrationParms::insert(ZQ_Specification spec, Element *v) {
    if (!v) return 0;
    ElementHolder value(v);
    int result = insertField([this](auto &&f) { return forEachField(f); }, spec, *v);
    return result >= 0 ? result : Context::insert(spec, value.release());
}

int RmRegistrationParms::routeFastPath(ZqStream &s) {
    return forEachField([&](ZQ_Specification, auto &field) { return routeValue(s, field); });
}
