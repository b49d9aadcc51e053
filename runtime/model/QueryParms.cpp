/*
 * Sends and receives the query and control records by way of one field list per class,
 * forEachField, which pairs each specification code with its member. Encoding, fetching, inserting
 * and the fast path all pass a visitor over that list, so a field added there takes part in all
 * four. Codes outside the list go to Context.
 */
#include "runtime/model/QueryParms.h"

#include "runtime/model/FieldValue.h"
#include "runtime/model/ModelTypes.h"

void registerQueryParmsTypes() {
    ContextFactory::add_default_allocator(ZQ_TYPE_QUERY_PARMS,
                                          []() -> Context * { return new QueryParms; });
    ContextFactory::add_default_allocator(ZQ_TYPE_CONTROL_PARMS,
                                          []() -> Context * { return new ControlParms; });
    register_type_name(ZQ_TYPE_QUERY_PARMS, "QueryParms");
    register_type_name(ZQ_TYPE_CONTROL_PARMS, "ControlParms");
}

// Visits the fields in a fixed order and stops at the first visitor that answers 0, which makes
// the whole walk answer 0. On the fast path this order is the format, so moving or inserting a
// field changes what peers must agree on.
template <class F>
int QueryParms::forEachField(F &&f) {
    return f(ZQ_QueryParmsUserName, userName) && f(ZQ_QueryParmsUserId, userId) &&
           f(ZQ_QueryParmsFlags, flags) && f(ZQ_QueryParmsUsers, users) &&
           f(ZQ_QueryParmsStepIds, stepIds) && f(ZQ_QueryParmsJobIds, jobIds) &&
           f(ZQ_QueryParmsHosts, hosts) && f(ZQ_QueryParmsGroups, groups) &&
           f(ZQ_QueryParmsClasses, classes) && f(ZQ_QueryParmsProcessIds, processIds);
}

int QueryParms::encode(ZqStream &s) {
    // Only the code is used here; route_variable is given the code rather than the member.
    return forEachField([&](ZQ_Specification code, auto &) { return route_variable(s, code); });
}

Element *QueryParms::fetch(ZQ_Specification spec) {
    Element *found = fetchField([this](auto &&f) { return forEachField(f); }, spec);
    return found ? found : Context::fetch(spec);
}

int QueryParms::insert(ZQ_Specification spec, Element *v) {
    if (!v) return 0;
    ElementHolder value(v);
    // A negative result means that no field has this code, and only then does the base class get
    // the element. A result of 0 is a refusal by a field that does have it, and is returned as it
    // is.
    int result = insertField([this](auto &&f) { return forEachField(f); }, spec, *v);
    return result >= 0 ? result : Context::insert(spec, value.release());
}

// No codes are sent: each value is recognized by its position alone.
int QueryParms::routeFastPath(ZqStream &s) {
    return forEachField([&](ZQ_Specification, auto &field) { return routeValue(s, field); });
}

// Works as the query's list does, with the inherited user name, user id and command type ahead of
// the hosts.
template <class F>
int ControlParms::forEachField(F &&f) {
    return f(ZQ_ControlParmsUserName, userName) && f(ZQ_ControlParmsUserId, userId) &&
           f(ZQ_ControlParmsCommand, commandType) && f(ZQ_ControlParmsHosts, hosts);
}

int ControlParms::encode(ZqStream &s) {
    return forEachField([&](ZQ_Specification code, auto &) { return route_variable(s, code); });
}

Element *ControlParms::fetch(ZQ_Specification spec) {
    Element *found = fetchField([this](auto &&f) { return forEachField(f); }, spec);
    return found ? found : Context::fetch(spec);
}

int ControlParms::insert(ZQ_Specification spec, Element *v) {
    if (!v) return 0;
    ElementHolder value(v);
    int result = insertField([this](auto &&f) { return forEachField(f); }, spec, *v);
    // The element is released to the base class only on this path; otherwise the holder keeps it
    // until return.
    return result >= 0 ? result : Context::insert(spec, value.release());
}

int ControlParms::routeFastPath(ZqStream &s) {
    return forEachField([&](ZQ_Specification, auto &field) { return routeValue(s, field); });
}
