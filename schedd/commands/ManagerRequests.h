// The central manager's requests for the whole job list: SendAllJobs (25)
// holds the daemon's reports to it and sends every job of the built-in
// scheduler; EnableNegotiatorQueue (118) releases the reports once the
// central manager has the list. Both only from the configured central
// manager. The forms from another cluster's central manager (181, 182)
// share the classes; this daemon belongs to no multicluster.
#pragma once

#include "schedd/commands/ScheddTransActions.h"

class SendAllJobsInboundTransaction : public InboundCmTransAction {
  public:
    using InboundCmTransAction::InboundCmTransAction;
    // 181 comes from another cluster's central manager.
    int commandFilter() override;
    // Holds the reports before the list is made, so that none overtakes it.
    void log_trans_start() override;
    void do_command() override;
};

class EnableNegotiatorQueueInboundTransaction : public InboundCmTransAction {
  public:
    using InboundCmTransAction::InboundCmTransAction;
    // 182 comes from another cluster's central manager.
    int commandFilter() override;
    void do_command() override;
};
