/*
 * Transfers reservations through streams, computes the times of recurring occurrences and splits
 * occurrence numbers off reservation ids. Most of a reservation's fields pass through one field
 * list, forEachField, shared by encode, fetch, insert and the fast path. The actual end time is
 * kept apart as an atomic value and comes last in both stream forms. The schedule methods convert
 * between times and zero-based occurrence indexes, with -1 for none.
 */
#include "runtime/model/Reservation.h"

#include <cstdint>
#include <string>

#include "runtime/base/Log.h"
#include "runtime/model/FieldValue.h"
#include "runtime/model/ModelTypes.h"

void registerReservationTypes() {
    ContextFactory::add_default_allocator(ZQ_TYPE_RESERVATION,
                                          []() -> Context * { return new Reservation; });
    register_type_name(ZQ_TYPE_RESERVATION, "Reservation");
    static const std::pair<ZQ_Specification, const char *> names[] = {
        {ZQ_ReservationId, "ZQ_ReservationId"},
        {ZQ_ReservationOwner, "ZQ_ReservationOwner"},
        {ZQ_ReservationGroup, "ZQ_ReservationGroup"},
        {ZQ_ReservationStartTime, "ZQ_ReservationStartTime"},
        {ZQ_ReservationDuration, "ZQ_ReservationDuration"},
        {ZQ_ReservationState, "ZQ_ReservationState"},
        {ZQ_ReservationMode, "ZQ_ReservationMode"},
        {ZQ_ReservationMachines, "ZQ_ReservationMachines"},
        {ZQ_ReservationUsers, "ZQ_ReservationUsers"},
        {ZQ_ReservationGroups, "ZQ_ReservationGroups"},
        {ZQ_ReservationBoundSteps, "ZQ_ReservationBoundSteps"},
        {ZQ_ReservationCreationTime, "ZQ_ReservationCreationTime"},
        {ZQ_ReservationActualEndTime, "ZQ_ReservationActualEndTime"},
        {ZQ_ReservationRecurrence, "ZQ_ReservationRecurrence"},
        {ZQ_ReservationLastTime, "ZQ_ReservationLastTime"},
        {ZQ_ReservationNumber, "ZQ_ReservationNumber"},
        {ZQ_ReservationUpdateCount, "ZQ_ReservationUpdateCount"},
        {ZQ_ReservationCanceledOccurrences, "ZQ_ReservationCanceledOccurrences"},
        {ZQ_ReservationPendingRemovals, "ZQ_ReservationPendingRemovals"},
        {ZQ_ReservationOccurrenceMarker, "ZQ_ReservationOccurrenceMarker"},
    };
    for (const auto &[code, name] : names) register_specification_name(code, name);
}

Reservation::~Reservation() {
    if (firstOccurrence_) firstOccurrence_->rel_ref("Reservation::firstOccurrence");
}

void Reservation::setFirstOccurrence(Reservation *occurrence) {
    static const char *const label = "Reservation::firstOccurrence";
    // The new reference is taken before the old one is dropped, so setting the same occurrence
    // again cannot destroy it in between. Null just clears the link.
    if (occurrence) occurrence->get_ref(label);
    if (firstOccurrence_) firstOccurrence_->rel_ref(label);
    firstOccurrence_ = occurrence;
}

bool Reservation::isCanceled(int occurrence) const {
    for (int c : canceledOccurrences)
        if (c == occurrence) return true;
    return false;
}

// Writers take turns under the lock, while actualReservationEndTime reads the atomic value without
// it. The traces before, within and at the end of the locked section show the lock's value at each
// step.
void Reservation::setActualReservationEndTime(int64_t time) {
    static const char *const fn = "void Reservation::setActualReservationEndTime(time_t)";
    dprintfx(D::LOCKS, "RES: %s: Attempting to lock Reservation %s for write, value = %d\n", fn,
             id_.c_str(), lock_.value());
    lock_.p();
    dprintfx(D::LOCKS, "RES: %s: Got Reservation write lock, value = %d\n", fn, lock_.value());
    actualEndTime_ = time;
    dprintfx(D::LOCKS, "RES: %s: Releasing lock on Reservation %s , value = %d\n", fn, id_.c_str(),
             lock_.value());
    lock_.v();
}

int64_t Reservation::actualReservationEndTime() { return actualEndTime_.load(); }

// The first occurrence strictly later than after. With first_ 1000 and period_ 100, 999 gives
// 1000, 1200 gives 1300 and 1250 gives 1300 as well: 250 / 100 + 1 is 3 periods past the first.
int64_t RecurringSchedule::nextOccurrence(int64_t after) const {
    if (period_ <= 0) return -1;
    if (after < first_) return first_;
    // Past the last representable occurrence there is none.
    const int64_t passed = (after - first_) / period_ + 1;
    // Compares by division, because the product and sum below could overflow before a direct test
    // noticed it.
    if (passed > (INT64_MAX - first_) / period_) return -1;
    return first_ + passed * period_;
}

// Index 0 is the first occurrence. In the example above, 1250 leads to 1300 and so to index 3; a
// time before first_ gives 0.
int64_t RecurringSchedule::indexAfter(int64_t after) const {
    const int64_t next = nextOccurrence(after);
    return next < 0 ? -1 : (next - first_) / period_;
}

int64_t RecurringSchedule::timeAtIndex(int64_t index) const {
    if (index < 0) return -1;
    // Answered before the period is looked at, so index 0 has a time even in a schedule with no
    // positive period.
    if (index == 0) return first_;
    if (period_ <= 0 || index > (INT64_MAX - first_) / period_) return -1;
    return first_ + index * period_;
}

// Splits "a.r.12" into "a.r" and 12. An id without a valid occurrence number comes back whole with
// occurrence -1.
string cut_occurrence_id(const string &id, int &occurrence) {
    occurrence = -1;
    string cut = cut_occurrence_id(id);
    // The one-argument form either returns the id unchanged or shortens it, so equal lengths mean
    // that nothing was cut.
    if (cut.length() == id.length()) return cut;
    // The added 1 skips the dot, which belongs to neither part.
    const std::string suffix = std::string(id.c_str()).substr(cut.length() + 1);
    // More digits than an int holds name no occurrence.
    if (suffix.size() > 9) return id;
    // Cannot throw: the suffix is one to nine digits, at most 999999999, which fits an int.
    occurrence = std::stoi(suffix);
    return cut;
}

// The result is a string literal that the caller must not free. For example, 5 gives the unknown
// text and -3 the refused one, while -8 and -9 are picked out first.
const char *reservation_rc(int code) {
    // The codes this daemon gives itself; the central manager's others are
    // its refusals.
    switch (code) {
        case 0: return "RESERVATION_OK";
        case -8: return "RESERVATION_CM_CANT_CONNECT";
        case -9: return "RESERVATION_NO_NUMBER";
        default: return code > 0 ? "RESERVATION_UNKNOWN_RC" : "RESERVATION_REFUSED";
    }
}

string cut_occurrence_id(const string &id) {
    const std::string text = id.c_str();
    const size_t dot = text.rfind('.');
    // An id with no dot, or with nothing after the last one, has no number to cut.
    if (dot == std::string::npos || dot + 1 == text.size()) return id;
    for (size_t i = dot + 1; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return id;
    // The number must follow an "r" of its own: "r.12" or "<id>.r.12".
    if (dot < 1 || text[dot - 1] != 'r' || (dot >= 2 && text[dot - 2] != '.')) return id;
    // The dot goes with the number: "r.12" becomes "r" and "a.r.12" becomes "a.r", while "ar.12"
    // was already returned whole above.
    return string(text.substr(0, dot).c_str());
}

// The order matters to the fast path, which sends no codes. The walk ends at the first field whose
// visitor answers 0. The actual end time is missing here because it is atomic, so each user of the
// list handles it separately.
template <class F>
int Reservation::forEachField(F &&f) {
    return f(ZQ_ReservationId, id_) && f(ZQ_ReservationOwner, owner) &&
           f(ZQ_ReservationGroup, group) && f(ZQ_ReservationStartTime, startTime) &&
           f(ZQ_ReservationDuration, duration) && f(ZQ_ReservationState, state) &&
           f(ZQ_ReservationMode, mode) && f(ZQ_ReservationMachines, machines) &&
           f(ZQ_ReservationUsers, users) && f(ZQ_ReservationGroups, groups) &&
           f(ZQ_ReservationBoundSteps, boundSteps) && f(ZQ_ReservationCreationTime, creationTime) &&
           f(ZQ_ReservationRecurrence, recurrence) && f(ZQ_ReservationLastTime, lastTime) &&
           f(ZQ_ReservationNumber, number) && f(ZQ_ReservationUpdateCount, updateCount) &&
           f(ZQ_ReservationCanceledOccurrences, canceledOccurrences) &&
           f(ZQ_ReservationPendingRemovals, pendingRemovals) &&
           f(ZQ_ReservationOccurrenceMarker, occurrenceMarker);
}

int Reservation::encode(ZqStream &s) {
    return forEachField([&](ZQ_Specification code, auto &) { return route_variable(s, code); }) &&
           route_variable(s, ZQ_ReservationActualEndTime);
}

Element *Reservation::fetch(ZQ_Specification spec) {
    // Read through the accessor, since the field list does not know this code.
    if (spec == ZQ_ReservationActualEndTime) return fieldElement(actualReservationEndTime());
    Element *found = fetchField([this](auto &&f) { return forEachField(f); }, spec);
    return found ? found : Context::fetch(spec);
}

int Reservation::insert(ZQ_Specification spec, Element *v) {
    if (!v) return 0;
    ElementHolder value(v);
    if (spec == ZQ_ReservationActualEndTime) {
        // Read into a plain variable first, so a value of the wrong kind leaves the stored time as
        // it was.
        int64_t t = 0;
        if (!readFieldValue(*v, t)) return 0;
        actualEndTime_ = t;
        return 1;
    }
    int result = insertField([this](auto &&f) { return forEachField(f); }, spec, *v);
    // Negative means the code is not in the field list; 0 from a listed field is a refusal and
    // does not reach the base class.
    return result >= 0 ? result : Context::insert(spec, value.release());
}

int Reservation::routeFastPath(ZqStream &s) {
    if (!forEachField([&](ZQ_Specification, auto &field) { return routeValue(s, field); }))
        return 0;
    // The stream works on a plain integer, so the atomic value passes through a copy. It is stored
    // back only when decoding; doing so after a write could undo a time set by another thread
    // meanwhile.
    int64_t end = actualEndTime_.load();
    if (!s.route(end)) return 0;
    if (s.decoding()) actualEndTime_ = end;
    return 1;
}
