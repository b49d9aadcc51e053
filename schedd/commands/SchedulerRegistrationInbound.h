// SchedulerRegistrationCmd (210) from the resource manager: the schedulers
// to send the job events to, and what to do with them (0 the whole list,
// 1 register them, 2 unregister them). A newly registered scheduler gets
// every job it may see in one all-jobs event. No reply.
#pragma once

#include "schedd/commands/ScheddTransActions.h"

class SchedulerRegistrationInboundTransaction : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    int commandFilter() override { return ScheddFilter::fromResourceManager(peer()) ? 0 : 1; }
    void do_command() override;
};
