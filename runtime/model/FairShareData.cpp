/*
 * Moves the fields of a fair-share entry in and out of streams and elements. One private template,
 * forEachField, pairs the specification codes with their members; the tagged writer, both look-ups
 * and the untagged form walk that list, so a field added there reaches all four.
 */
#include "runtime/model/FairShareData.h"

#include "runtime/model/FieldValue.h"
#include "runtime/model/ModelTypes.h"

void registerFairShareTypes() {
    ContextFactory::add_default_allocator(ZQ_TYPE_FAIR_SHARE_DATA,
                                          []() -> Context * { return new FairShareData; });
    register_type_name(ZQ_TYPE_FAIR_SHARE_DATA, "FairShareData");
    register_specification_name(ZQ_FairShareName, "ZQ_FairShareName");
    register_specification_name(ZQ_FairShareKind, "ZQ_FairShareKind");
    register_specification_name(ZQ_FairShareCpuUsage, "ZQ_FairShareCpuUsage");
    register_specification_name(ZQ_FairShareBgUsage, "ZQ_FairShareBgUsage");
    register_specification_name(ZQ_FairShareTimeStamp, "ZQ_FairShareTimeStamp");
}

template <class F>
int FairShareData::forEachField(F &&f) {
    // The && chain stops as soon as f answers 0, which is how fetchField and insertField end their
    // search. The untagged form carries no codes, so this order is its layout and both ends must
    // agree on it.
    return f(ZQ_FairShareName, name) && f(ZQ_FairShareKind, kind) &&
           f(ZQ_FairShareCpuUsage, cpuUsage) && f(ZQ_FairShareBgUsage, bgUsage) &&
           f(ZQ_FairShareTimeStamp, timeStamp);
}

int FairShareData::encode(ZqStream &s) {
    return forEachField([&](ZQ_Specification code, auto &) { return route_variable(s, code); });
}

Element *FairShareData::fetch(ZQ_Specification spec) {
    Element *found = fetchField([this](auto &&f) { return forEachField(f); }, spec);
    return found ? found : Context::fetch(spec);
}

int FairShareData::insert(ZQ_Specification spec, Element *v) {
    if (!v) return 0;
    ElementHolder value(v);
    int result = insertField([this](auto &&f) { return forEachField(f); }, spec, *v);
    // Only -1, no field with that code, passes the element on, and release gives up the holder's
    // ownership to the base. A 0, a value of the wrong kind, is the final answer.
    return result >= 0 ? result : Context::insert(spec, value.release());
}

int FairShareData::routeFastPath(ZqStream &s) {
    return forEachField([&](ZQ_Specification, auto &field) { return routeValue(s, field); });
}
