// Inbound transaction shapes every daemon's command table uses: a command
// that runs beside whichever transaction holds the global thread control,
// and a command whose work is not built yet, which fails its transaction.
#pragma once

#include "runtime/net/TransAction.h"
#include "runtime/sync/Thread.h"

// Runs alongside whichever transaction holds the global thread control.
template <class Base>
class WithoutThreadControl : public Base {
  public:
    using Base::Base;
    void set_thread_control() override { Thread::loseControl(); }
};

// Logs that the command is not served yet and fails the transaction.
void failPendingCommand(InboundTransAction &t);

template <class Base>
class PendingCommand : public Base {
  public:
    using Base::Base;
    void do_command() override { failPendingCommand(*this); }
};
