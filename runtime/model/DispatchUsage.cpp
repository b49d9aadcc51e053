/*
 * Turns usage records and their events into stream data and back, and keeps the event list of a
 * dispatch. In the tagged form a usage travels as one array element, built by usageElement for
 * fetch() and taken apart by readUsage for insert(), while the event list goes out as a counted
 * list that decode() must pick out by its tag. The untagged form sends the same fields bare, in a
 * fixed order. Recording an event copies the dispatch's current usages into it, so the usages have
 * to be set first.
 */
#include "runtime/model/DispatchUsage.h"

#include <ctime>

#include "runtime/model/FieldValue.h"
#include "runtime/model/ModelTypes.h"

namespace {
// Maps a tag to the usage it addresses, so that fetch() and insert() agree on it; null sends the
// caller on to the Context base.
Rusage *usageField(EventUsage &e, ZQ_Specification spec) {
    if (spec == ZQ_EventUsageStarter) return &e.starterUsage;
    if (spec == ZQ_EventUsageJob) return &e.jobUsage;
    return nullptr;
}

Rusage *usageField(DispatchUsage &d, ZQ_Specification spec) {
    if (spec == ZQ_DispatchUsageStarter) return &d.starterUsage;
    if (spec == ZQ_DispatchUsageJob) return &d.jobUsage;
    return nullptr;
}
}  // namespace

// Must run before a tagged event list is read: Element::route_decode creates each event from its
// type code and fails when no allocator is found. The untagged reader makes its events directly
// and does not need this.
void registerDispatchUsageTypes() {
    ContextFactory::add_default_allocator(ZQ_TYPE_DISPATCH_USAGE,
                                          []() -> Context * { return new DispatchUsage; });
    ContextFactory::add_default_allocator(ZQ_TYPE_EVENT_USAGE,
                                          []() -> Context * { return new EventUsage; });
    register_type_name(ZQ_TYPE_DISPATCH_USAGE, "DispatchUsage");
    register_type_name(ZQ_TYPE_EVENT_USAGE, "EventUsage");
    static const std::pair<ZQ_Specification, const char *> names[] = {
        {ZQ_EventUsageEvent, "ZQ_EventUsageEvent"},
        {ZQ_EventUsageLabel, "ZQ_EventUsageLabel"},
        {ZQ_EventUsageTime, "ZQ_EventUsageTime"},
        {ZQ_EventUsageStarter, "ZQ_EventUsageStarter"},
        {ZQ_EventUsageJob, "ZQ_EventUsageJob"},
        {ZQ_DispatchUsageStarter, "ZQ_DispatchUsageStarter"},
        {ZQ_DispatchUsageJob, "ZQ_DispatchUsageJob"},
        {ZQ_DispatchUsageEvents, "ZQ_DispatchUsageEvents"},
    };
    for (const auto &[code, name] : names) register_specification_name(code, name);
}

// The values keep the order toValues gives them, which is the order readUsage hands back to
// fromValues. The caller owns the array, and the array owns its items.
Element *usageElement(const Rusage &usage) {
    long long values[Rusage::kValueCount];
    usage.toValues(values);
    std::vector<Element *> items;
    for (long long v : values) items.push_back(Element::allocate_int64(v));
    return Element::allocate_array(std::move(items));
}

// The values are gathered in a local array first, so usage changes only when all of them
// converted. A wrong item count, a null item or one without a 64-bit form, such as a string or a
// float, answers 0 and leaves usage as it was.
int readUsage(const Element &e, Rusage &usage) {
    std::vector<Element *> *items = nullptr;
    if (!const_cast<Element &>(e).to_vector(items) || items->size() != Rusage::kValueCount)
        return 0;
    long long values[Rusage::kValueCount];
    for (int i = 0; i < Rusage::kValueCount; ++i) {
        int64_t v = 0;
        if (!(*items)[i] || !(*items)[i]->to_int64(v)) return 0;
        values[i] = v;
    }
    usage.fromValues(values);
    return 1;
}

// --- EventUsage ---

int EventUsage::encode(ZqStream &s) {
    return route_variable(s, ZQ_EventUsageEvent) && route_variable(s, ZQ_EventUsageLabel) &&
           route_variable(s, ZQ_EventUsageTime) && route_variable(s, ZQ_EventUsageStarter) &&
           route_variable(s, ZQ_EventUsageJob);
}

Element *EventUsage::fetch(ZQ_Specification spec) {
    if (spec == ZQ_EventUsageEvent) return fieldElement(event);
    if (spec == ZQ_EventUsageLabel) return fieldElement(label);
    if (spec == ZQ_EventUsageTime) return fieldElement(time);
    if (Rusage *usage = usageField(*this, spec)) return usageElement(*usage);
    return Context::fetch(spec);
}

int EventUsage::insert(ZQ_Specification spec, Element *v) {
    if (!v) return 0;
    // The holder deallocates v on each return below; the last line releases it because
    // Context::insert takes v over itself, and it would otherwise be freed twice.
    ElementHolder value(v);
    if (spec == ZQ_EventUsageEvent) return readFieldValue(*v, event);
    if (spec == ZQ_EventUsageLabel) return readFieldValue(*v, label);
    if (spec == ZQ_EventUsageTime) return readFieldValue(*v, time);
    if (Rusage *usage = usageField(*this, spec)) return readUsage(*v, *usage);
    return Context::insert(spec, value.release());
}

int EventUsage::routeFastPath(ZqStream &s) {
    // No tags mark the fields here, so writer and reader agree by order alone; a field added or
    // moved must change on both sides at once.
    return s.route(event) && s.route(label) && s.route(time) && starterUsage.route(s) &&
           jobUsage.route(s);
}

// --- DispatchUsage ---

void DispatchUsage::addEvent(int event, const string &label, int64_t time) {
    // The new event starts with no references; append() takes the one that keeps it alive, and
    // clearing the list drops that one and deletes it. Its usages are copies, so later updates of
    // the dispatch leave recorded events alone.
    auto *e = new EventUsage;
    e->event = event;
    e->label = label;
    e->time = time;
    e->starterUsage = starterUsage;
    e->jobUsage = jobUsage;
    events_.append(e);
}

int DispatchUsage::update_usage(int event, const string &label, const Rusage *starter,
                                const Rusage *job) {
    // The usages are stored before addEvent copies them, so the event shows the new figures. With
    // a starter usage given and job null, the event gets the new starter usage and the job usage
    // stored earlier.
    if (starter) starterUsage = *starter;
    if (job) jobUsage = *job;
    int now = static_cast<int>(::time(nullptr));
    addEvent(event, label, now);
    return now;
}

void DispatchUsage::update_event(int event, const string &label, int64_t time) {
    addEvent(event, label, time);
}

void DispatchUsage::dup(const DispatchUsage &other) {
    // Copying onto itself would clear the very list that is walked below.
    if (&other == this) return;
    starterUsage = other.starterUsage;
    jobUsage = other.jobUsage;
    events_.clear();
    UiList<EventUsage>::cursor_t cursor = nullptr;
    while (EventUsage *e = other.events_.next(cursor)) {
        // Each event is duplicated, not shared by reference, so the two dispatches can change or
        // end independently.
        auto *copy = new EventUsage;
        copy->event = e->event;
        copy->label = e->label;
        copy->time = e->time;
        copy->starterUsage = e->starterUsage;
        copy->jobUsage = e->jobUsage;
        events_.append(copy);
    }
}

int DispatchUsage::encode(ZqStream &s) {
    // The events bypass route_variable because fetch() has no element for them; encodeCountedList
    // writes the tag and then the list.
    return route_variable(s, ZQ_DispatchUsageStarter) && route_variable(s, ZQ_DispatchUsageJob) &&
           encodeCountedList(s, ZQ_DispatchUsageEvents, events_);
}

int DispatchUsage::decode(ZQ_Specification spec, ZqStream &s) {
    // The value after this tag is a count followed by the events, not the single element that
    // Context::decode would read and pass to insert().
    if (spec == ZQ_DispatchUsageEvents) return events_.route(s);
    return Context::decode(spec, s);
}

Element *DispatchUsage::fetch(ZQ_Specification spec) {
    if (Rusage *usage = usageField(*this, spec)) return usageElement(*usage);
    return Context::fetch(spec);
}

int DispatchUsage::insert(ZQ_Specification spec, Element *v) {
    if (!v) return 0;
    ElementHolder value(v);
    // Only the two usages arrive this way, since decode() has already taken the events.
    if (Rusage *usage = usageField(*this, spec)) return readUsage(*v, *usage);
    return Context::insert(spec, value.release());
}

int DispatchUsage::routeFastPath(ZqStream &s) {
    // Starter, job, then events, the same order in both directions; the events follow in their own
    // untagged form.
    return starterUsage.route(s) && jobUsage.route(s) && events_.routeFastPath(s);
}
