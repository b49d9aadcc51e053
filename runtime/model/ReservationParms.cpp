/*
 * Carries a reservation request through the element interface with one ordered list of code and
 * member pairs behind sending, lookup and storing. encode() routes each code of that list, while
 * fetch() and insert() search it first and leave a code it doesn't hold to Context. Registration
 * ties the type code to an allocator and a printable name.
 */
#include "runtime/model/ReservationParms.h"

#include "runtime/model/FieldValue.h"
#include "runtime/model/ModelTypes.h"

void registerReservationParmsTypes() {
    ContextFactory::add_default_allocator(ZQ_TYPE_MAKE_RESERVATION_PARMS,
                                          []() -> Context * { return new ZqMakeReservationParms; });
    register_type_name(ZQ_TYPE_MAKE_RESERVATION_PARMS, "ZqMakeReservationParms");
}

// Stops at the first f that returns 0, so the result is 1 only when every call succeeded. The
// order here is the order encode() sends in. A member missing here is not encoded, and its code
// falls through to Context.
template <class F>
int ZqMakeReservationParms::forEachField(F &&f) {
    return f(ZQ_MakeReservationKind, kind) && f(ZQ_MakeReservationStepId, stepId) &&
           f(ZQ_MakeReservationBinding, binding) && f(ZQ_MakeReservationNumber, number) &&
           f(ZQ_MakeReservationHost, host) && f(ZQ_MakeReservationUser, user) &&
           f(ZQ_MakeReservationAdministrator, administrator) &&
           f(ZQ_MakeReservationStartTime, startTime) && f(ZQ_MakeReservationDuration, duration) &&
           f(ZQ_MakeReservationMachines, machines) && f(ZQ_MakeReservationUsers, users) &&
           f(ZQ_MakeReservationGroups, groups) && f(ZQ_MakeReservationMode, mode) &&
           f(ZQ_MakeReservationRecurrence, recurrence);
}

namespace {
// No texts give an empty string; "a" and "b" give "a b".
string joined(const std::vector<string> &texts) {
    string all;
    for (const string &t : texts) all += (all.length() ? " " : "") + t;
    return all;
}
}  // namespace

string ZqMakeReservationParms::printData() const {
    return string::format(
        "kind = %d\nstep id = %s\nbinding = %s\nnumber = %d\nhost = %s\nuser = %s\n"
        "administrator = %d\nstart time = %lld\nduration = %lld\nmachines = %s\nusers = %s\n"
        "groups = %s\nmode = %d\nrecurrence = %lld\n",
        kind, stepId.c_str(), binding ? "set" : "none", number, host.c_str(), user.c_str(),
        administrator, static_cast<long long>(startTime), static_cast<long long>(duration),
        joined(machines).c_str(), joined(users).c_str(), joined(groups).c_str(), mode,
        static_cast<long long>(recurrence));
}

int ZqMakeReservationParms::encode(ZqStream &s) {
    return forEachField([&](ZQ_Specification code, auto &) { return route_variable(s, code); });
}

Element *ZqMakeReservationParms::fetch(ZQ_Specification spec) {
    Element *found = fetchField([this](auto &&f) { return forEachField(f); }, spec);
    return found ? found : Context::fetch(spec);
}

int ZqMakeReservationParms::insert(ZQ_Specification spec, Element *v) {
    if (!v) return 0;
    // The holder keeps v while the fields are tried; release() gives it up only when a negative
    // result passes it on to Context.
    ElementHolder value(v);
    int result = insertField([this](auto &&f) { return forEachField(f); }, spec, *v);
    return result >= 0 ? result : Context::insert(spec, value.release());
}
