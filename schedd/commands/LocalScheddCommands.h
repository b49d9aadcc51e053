// Commands that only this machine gives the daemon: ClearJobQueueKey (152)
// from a local process, and the drain (45) and resume (46) that a spool
// failure and its recovery queue on the daemon's own local route. The
// local drain and resume run with the "Configuration" lock held for write,
// as the master's drain and resume do.
#pragma once

#include "schedd/commands/ScheddTransActions.h"

class ClearJobQueueKeyInboundTransaction : public InboundLocalTransAction {
  public:
    using InboundLocalTransAction::InboundLocalTransAction;
    // Reads the key; no reply. The status is the read's result.
    void do_command() override;
};

using LocalConfigurationWriter = ConfigurationWriter<OutboundTransAction, false>;

class DrainLocalScheddCommand : public LocalConfigurationWriter {
  public:
    DrainLocalScheddCommand() : LocalConfigurationWriter(45, ZQ_SOCKET_STREAM) {}
    void do_command() override;
};

class ResumeLocalScheddCommand : public LocalConfigurationWriter {
  public:
    ResumeLocalScheddCommand() : LocalConfigurationWriter(46, ZQ_SOCKET_STREAM) {}
    void do_command() override;
};

// Queues t on the daemon's own local route; false when it could not be
// queued (logged; t went with the refusal).
bool queueOnLocalRoute(OutboundTransAction *t);
