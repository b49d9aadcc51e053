// The master's configuration service, where the configuration lives in a
// database: the raw configuration for a configuration loader (79), which
// registers the loader's machine, and that machine's deregistration (224).
#pragma once

#include "runtime/net/TransAction.h"

class InboundRawConfiguratorTransAction : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

// Only the machine the connection proved is taken out of the list: the
// request names none.
class DeregisterHostCommandIn : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};
