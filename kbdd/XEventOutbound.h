// XEvent (28) to the execution daemon of this machine, as a datagram on
// its Unix datagram socket: the header alone, nothing answered.
#pragma once

#include "runtime/net/TransAction.h"

class XEventCommand : public OutboundTransAction {
  public:
    XEventCommand() : OutboundTransAction(28, ZQ_SOCKET_DGRAM) {}
    void do_command() override;
};
