// RmApiEvent (203): a job event from a job-queue daemon, which holds this
// daemon's own registration. The type code, then the event; answered 0
// before the event is applied to the job and step store. Other kinds are
// acknowledged and dropped.
#pragma once

#include "resmgr/commands/ResMgrTransActions.h"

class JobStepStore;
class ZqStream;
class RmEvent;

class RmdEventInboundTransaction
    : public FromConfiguredDaemon<InboundTransAction, ResMgrFilter::Runs::Schedd> {
  public:
    using FromConfiguredDaemon::FromConfiguredDaemon;
    void do_command() override;
};

// Reads a type code and the event of that code, referenced once for the
// caller; null (logged) when either cannot be read or the code is no event.
RmEvent *readRmEvent(ZqStream &s);

// Applies a received event to the store; kinds without a store change are
// left alone.
void applyRmEvent(JobStepStore &store, RmEvent &event);
