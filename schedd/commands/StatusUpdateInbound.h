// JobStatus (63): one machine's status of a step from its execution daemon.
// It runs beside the global thread control; the step lock guards the
// status and the status machine behind it. The answer is 1, -1 (unknown
// step or machine, a final status, an older dispatch) or 99, which asks
// the sender for the number of networks in one more record.
#pragma once

#include "schedd/commands/ScheddTransActions.h"
#include "runtime/process/PendingCommand.h"

class StatusUpdateInboundTransaction : public WithoutThreadControl<InboundTransAction> {
  public:
    using WithoutThreadControl<InboundTransAction>::WithoutThreadControl;
    void do_command() override;
};
