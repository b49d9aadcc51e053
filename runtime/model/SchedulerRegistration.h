// SchedulerRegistration: a scheduler registered with the resource manager
// to receive events at its host and port.
#pragma once

#include <cstdint>

#include "runtime/model/Context.h"

class RmEvent;
class SchedulerRegistrationManager;

inline constexpr ZQ_Specification ZQ_RegistrationId = ZQ_Specification(18601);
inline constexpr ZQ_Specification ZQ_RegistrationHostname = ZQ_Specification(18602);
inline constexpr ZQ_Specification ZQ_RegistrationPort = ZQ_Specification(18603);
inline constexpr ZQ_Specification ZQ_RegistrationTime = ZQ_Specification(18604);
inline constexpr ZQ_Specification ZQ_RegistrationEventQueueEnabled = ZQ_Specification(18605);

class SchedulerRegistration : public Context {
  public:
    // The context factory's allocator for type 186.
    static SchedulerRegistration *createNew() { return new SchedulerRegistration; }

    SchedulerRegistration() = default;
    ~SchedulerRegistration() override = default;

    int sub_type() const override { return ZQ_TYPE_SCHEDULER_REGISTRATION; }
    const char *type_name() const override { return "SchedulerRegistration"; }

    // List membership: the key is a string element of the id.
    Element *key() const { return Element::allocate_string(id); }
    const string &keyText() const { return id; }
    int matches(Element *key) const { return isStringElement(key, id); }
    // A list of these finds a received key by its name (see ContextList).
    static constexpr bool kMatchesByName = true;
    int enableRoute() const { return 1; }

    int encode(ZqStream &s) override;
    Element *fetch(ZQ_Specification spec) override;
    int insert(ZQ_Specification spec, Element *v) override;
    int routeFastPath(ZqStream &s) override;

    // Hands the event to this registration alone, through the manager
    // that keeps it (the caller keeps its reference on the event).
    void queueEvent(RmEvent *event, SchedulerRegistrationManager &manager);
    // For trace lines: Scheduler <id="...", hostname="...", port=...>.
    string describe() const;

    string id;
    string hostname;
    int port = 0;
    int64_t registration_time = 0;
    int eventQueueEnabled = 1;

  private:
    template <class F>
    int forEachField(F &&f);
};
