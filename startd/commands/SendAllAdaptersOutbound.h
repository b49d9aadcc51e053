// SendAllAdapters (120): tells a manager (3 the central manager, 11 the
// region manager, 12 the resource manager) about this machine's adapters.
// The record is the machine's name and adapter list as they stood when the
// transaction was made; retried up to three times, then dropped.
#pragma once

#include <memory>

#include "runtime/model/ZqMachine.h"
#include "runtime/net/TransAction.h"
#include "runtime/sync/Thread.h"

class SendAllAdaptersOutboundTransaction : public OutboundTransAction {
  public:
    SendAllAdaptersOutboundTransaction(int kind, const string &machine);
    // Runs alongside the transactions that hold the global thread control.
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override;
    int reInit(int attempts) override;

  private:
    const char *targetName() const;

    int kind_;
    // A copy: sending waits on the peer, never under the machine's lock.
    std::unique_ptr<ZqMachine> machine_;
    int retries_ = 0;
    static constexpr int kRetryLimit = 3;
};
