// SendAllAdapters (120): tells a manager (3 the central manager, 11 the
// region manager, 12 the resource manager) about this machine. The record
// carries the machine's name; retried up to three times, then dropped.
#pragma once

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
    string machine_;
    int retries_ = 0;
    static constexpr int kRetryLimit = 3;
};
