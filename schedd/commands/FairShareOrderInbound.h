// FairShareOrder (155) from the central manager: order 0 empties the
// daemon's fair-share table, order 1 replaces it with the table that
// follows; other orders are only logged. Each change is stored before the
// answer, 0, or -1 when the order could not be read.
#pragma once

#include "schedd/commands/ScheddTransActions.h"

class FairShareOrderInboundTransaction : public InboundCmTransAction {
  public:
    using InboundCmTransAction::InboundCmTransAction;
    void do_command() override;

  private:
    void answer(int value);
};
