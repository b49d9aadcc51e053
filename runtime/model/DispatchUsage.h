// DispatchUsage: what one dispatch of a step used on one machine: the
// starter's usage, the usage of the step's processes, and the accounting
// events of the dispatch (EventUsage: an event number, a label, the time
// and the two usages at that moment). A machine's Status holds one.
#pragma once

#include <cstdint>

#include "runtime/model/Context.h"
#include "runtime/model/CountedList.h"
#include "runtime/model/Rusage.h"

inline constexpr int ZQ_TYPE_DISPATCH_USAGE = 53;
inline constexpr int ZQ_TYPE_EVENT_USAGE = 54;

inline constexpr ZQ_Specification ZQ_EventUsageEvent = ZQ_Specification(38101);
inline constexpr ZQ_Specification ZQ_EventUsageLabel = ZQ_Specification(38102);
inline constexpr ZQ_Specification ZQ_EventUsageTime = ZQ_Specification(38103);
inline constexpr ZQ_Specification ZQ_EventUsageStarter = ZQ_Specification(38104);
inline constexpr ZQ_Specification ZQ_EventUsageJob = ZQ_Specification(38105);
inline constexpr ZQ_Specification ZQ_DispatchUsageStarter = ZQ_Specification(38001);
inline constexpr ZQ_Specification ZQ_DispatchUsageJob = ZQ_Specification(38002);
inline constexpr ZQ_Specification ZQ_DispatchUsageEvents = ZQ_Specification(38003);

class EventUsage : public Context {
  public:
    EventUsage() = default;

    int sub_type() const override { return ZQ_TYPE_EVENT_USAGE; }
    const char *type_name() const override { return "EventUsage"; }

    int event = 0;
    string label;
    int64_t time = 0;
    Rusage starterUsage;
    Rusage jobUsage;

    int encode(ZqStream &s) override;
    Element *fetch(ZQ_Specification spec) override;
    int insert(ZQ_Specification spec, Element *v) override;
    int routeFastPath(ZqStream &s) override;
};

class DispatchUsage : public Context {
  public:
    DispatchUsage() = default;

    int sub_type() const override { return ZQ_TYPE_DISPATCH_USAGE; }
    const char *type_name() const override { return "DispatchUsage"; }

    Rusage starterUsage;
    Rusage jobUsage;
    CountedList<EventUsage> &events() { return events_; }
    const CountedList<EventUsage> &events() const { return events_; }

    // Records an event at the current time. The given usages (null: none)
    // become the dispatch's usages and are kept with the event; the event
    // keeps the dispatch's usages otherwise. Answers the time recorded.
    int update_usage(int event, const string &label, const Rusage *starter, const Rusage *job);
    // Records an event at the given time with the dispatch's usages.
    void update_event(int event, const string &label, int64_t time);
    // Becomes a copy of other: both usages and every event.
    void dup(const DispatchUsage &other);
    // The same: the usage received from a machine replaces the stored one.
    void assign(const DispatchUsage &other) { dup(other); }

    int encode(ZqStream &s) override;
    int decode(ZQ_Specification spec, ZqStream &s) override;
    Element *fetch(ZQ_Specification spec) override;
    int insert(ZQ_Specification spec, Element *v) override;
    int routeFastPath(ZqStream &s) override;

  private:
    void addEvent(int event, const string &label, int64_t time);
    CountedList<EventUsage> events_;
};

// A usage record as the tagged form carries it: an array of its values.
Element *usageElement(const Rusage &usage);
// Reads such an array; 0 when it is not one.
int readUsage(const Element &e, Rusage &usage);
