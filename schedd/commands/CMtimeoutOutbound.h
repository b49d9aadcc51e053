// CMtimeout (66) as this daemon sends it: retried until it gets through,
// or until the daemon shuts down.
#pragma once

#include "runtime/process/CMtimeoutOutbound.h"

class ScheddCMtimeoutOutboundTransaction : public CMtimeoutOutboundTransaction {
  public:
    using CMtimeoutOutboundTransaction::CMtimeoutOutboundTransaction;
    int reInit(int attempts) override;
};
