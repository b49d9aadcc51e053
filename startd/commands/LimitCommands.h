// The limit transactions: JobLimit (78) tells a step's starter which limit
// the step exceeded; StepLimit (90) tells the central manager that a
// wall-clock timer of a step ran out, and comes back from it as the order
// to act on that limit; ExtendWallClockLimits (35) lengthens a running
// step's wall-clock limits at the job-queue daemon's word.
#pragma once

#include "runtime/base/String.h"
#include "startd/commands/StartdTransActions.h"
#include "startd/commands/StatusOutbound.h"

class ZqLimit;

// type: 0 hard task CPU, 1 soft task CPU, 2 hard wall clock, 3 soft wall
// clock, 4 and 5 the checkpoint-time limits. Tried at most four times.
class JobLimitOutboundTransaction : public StartdOutboundTransaction {
  public:
    JobLimitOutboundTransaction(StartdStep *step, int type, const ZqLimit &limit);
    void do_command() override;
    int reInit(int attempts) override;

  private:
    int64_t hard_, soft_;
    int resource_;
    int limitType_;
    int retries_ = 0;
    static constexpr int kMaxRetries = 3;
};

// type: 2 hard, 3 soft.
class StepLimitOutboundTransaction : public OutboundTransAction {
  public:
    StepLimitOutboundTransaction(int type, const string &stepId);
    void do_command() override;

  private:
    int limitType_;
    string stepId_;
};

// From the central manager only: answers 1 when the step is known.
class StepLimitCommand : public InboundStartd {
  public:
    using InboundStartd::InboundStartd;
    int commandFilter() override;
    void do_command() override;
};

// From the step's job-queue daemon only; no answer.
class ExtendWallClockLimitsInboundTransaction : public InboundStartd {
  public:
    using InboundStartd::InboundStartd;
    void do_command() override;
};
