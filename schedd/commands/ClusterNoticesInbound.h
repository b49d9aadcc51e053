// The central manager's notices about the other clusters of a multicluster:
// RefetchJobsTx (116) asks for a reset from clusters that came back, and
// ClusterFailure (187) names a failed cluster and the steps to vacate for
// it. Both only from the configured central manager; both answer 1.
#pragma once

#include "schedd/commands/ScheddTransActions.h"

class RefetchJobsInboundTx : public InboundCmTransAction {
  public:
    using InboundCmTransAction::InboundCmTransAction;
    void do_command() override;
};

class ClusterFailureInboundTransaction : public InboundCmTransAction {
  public:
    using InboundCmTransAction::InboundCmTransAction;
    void do_command() override;
};
