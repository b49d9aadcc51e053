// RmEvent: an event for the registered schedulers; each kind of event is a
// subclass with a context type code of its own. On a stream an event is its
// scheduler id, then what its kind carries.
#pragma once

#include "runtime/model/Context.h"

class RmEvent : public Context {
  public:
    explicit RmEvent(int type) : eventType(type) {}
    ~RmEvent() override = default;

    // The client interface's name of the kind ("ZQR_JOB_ADD_EVENT"), or the
    // class name for a kind without one.
    virtual const char *eventName() const { return type_name(); }
    int routeFastPath(ZqStream &s) override;

    int eventType;
    string schedulerId;  // the scheduler the event is for; empty for all

  protected:
    virtual int routePayload(ZqStream &) { return 1; }
};
