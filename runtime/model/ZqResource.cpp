/*
 * Moves a machine's resource record to and from a stream and gives access to its fields by code,
 * all through one visitor that fixes their order.
 */
#include "runtime/model/ZqResource.h"

#include "runtime/model/FieldValue.h"

template <class F>
int ZqResource::forEachField(F &&f) {
    return f(ZQ_ResourceName, name) && f(ZQ_ResourceInitial, initial) &&
           f(ZQ_ResourceCurrent, current) && f(ZQ_ResourceFlags, flags);
}

int ZqResource::encode(ZqStream &s) {
    return forEachField([&](ZQ_Specification code, auto &) { return route_variable(s, code); });
}

Element *ZqResource::fetch(ZQ_Specification spec) {
    Element *found = fetchField([this](auto &&f) { return forEachField(f); }, spec);
    return found ? found : Context::fetch(spec);
}

int ZqResource::insert(ZQ_Specification spec, Element *v) {
    if (!v) return 0;
    ElementHolder value(v);
    int result = insertField([this](auto &&f) { return forEachField(f); }, spec, *v);
    // Only a code that matched no field here goes on to the base class, and v is handed over with
    // it.
    return result >= 0 ? result : Context::insert(spec, value.release());
}

int ZqResource::routeFastPath(ZqStream &s) {
    return forEachField([&](ZQ_Specification, auto &field) { return routeValue(s, field); });
}
