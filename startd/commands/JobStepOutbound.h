// JobStep (128): hands a prestarted starter the job of the step it was
// given. The answer is one int (the starter's ack). Tried at most four
// times, once only while the daemon shuts down.
#pragma once

#include "runtime/net/TransAction.h"

class StartdStep;

class JobStepOutboundTransaction : public OutboundTransAction {
  public:
    // Holds one reference on the step's job while it lives.
    explicit JobStepOutboundTransaction(StartdStep *step);
    ~JobStepOutboundTransaction() override;
    void do_command() override;
    int reInit(int attempts) override;

  private:
    StartdStep *step_;
    int retries = 0;
    int maxRetries = 3;
};
