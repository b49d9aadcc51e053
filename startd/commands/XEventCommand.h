// XEvent (28): the keyboard daemon saw input on the machine's display. The
// record is the header alone and nothing is answered; the daemon's idle
// clock restarts. Only a local process of root or the administrator (the
// credentials the kernel gave the datagram or the Unix connection) may
// send it: anyone else could keep the machine looking busy.
#pragma once

#include "startd/commands/StartdTransActions.h"

class XEventCommand : public InboundStartd {
  public:
    using InboundStartd::InboundStartd;
    int commandFilter() override;
    void do_command() override;
};
