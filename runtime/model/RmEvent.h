// RmEvent: an event the resource manager sends to the registered
// schedulers; each kind of event is a subclass.
#pragma once

#include "runtime/model/Context.h"

class RmEvent : public Context {
  public:
    explicit RmEvent(int type) : eventType(type) {}
    ~RmEvent() override = default;

    int eventType;
    string schedulerId;  // the scheduler the event is for; empty for all
};
