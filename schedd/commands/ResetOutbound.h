// The resets (22) that tell the managers this daemon has (re)started or
// that their view of its jobs is wrong: ResetCM makes the central manager
// forget and re-learn the daemon's jobs; ResetResMgr asks the resource
// manager for the daemon's job-key range. Both are retried until they get
// through, or until the daemon shuts down.
#pragma once

#include "runtime/net/TransAction.h"

class JobKeys;

class ResetCMOutboundTransaction : public OutboundTransAction {
  public:
    ResetCMOutboundTransaction() : OutboundTransAction(22, ZQ_SOCKET_STREAM) {}
    // An empty record; nothing is answered.
    void do_command() override;
    int reInit(int attempts) override;
};

class ResetResMgrOutboundTransaction : public OutboundTransAction {
  public:
    explicit ResetResMgrOutboundTransaction(JobKeys &keys)
        : OutboundTransAction(22, ZQ_SOCKET_STREAM), keys_(keys) {}
    // An empty record; the answer is the first key of the daemon's range.
    void do_command() override;
    int reInit(int attempts) override;

  private:
    JobKeys &keys_;
};

// Retry until the daemon's shutdown begins.
int retryUntilShutdown();
