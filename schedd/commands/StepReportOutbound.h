// The step reports to a central manager: JobStatus (a code per state),
// CMCompletion (10, 178) with the completion code and CMReject (11, 174)
// with the rejecting machine. Each carries the step id and dispatch time
// and is retried until it gets through, or until the daemon shuts down;
// the central manager accepts a report twice.
#pragma once

#include <cstdint>

#include "runtime/net/TransAction.h"

class JobStatusOutboundTransaction : public OutboundTransAction {
  public:
    JobStatusOutboundTransaction(int code, const string &stepId, int64_t dispatchTime,
                                 int vacateAndHold);
    // A step the daemon does not know: dispatch time 0.
    JobStatusOutboundTransaction(const string &stepId, int code);
    void do_command() override;
    int reInit(int attempts) override;
    // Reports to one central manager go several at a time, each leaving
    // the queue once its own acknowledgement came.
    bool pipelined() const override { return true; }

  protected:
    // The class's name, which begins its messages.
    virtual const char *txName() const { return "JobStatusOutTx"; }
    // What follows the dispatch time; false when it could not be sent.
    virtual bool sendBody();
    // The central manager's acknowledgement; status_ 1 when it came.
    void receiveAcknowledgement();

    string stepId_;
    int64_t dispatchTime_;
    int vacateAndHold_;
};

class CMCompletionOutboundTransaction : public JobStatusOutboundTransaction {
  public:
    CMCompletionOutboundTransaction(int code, const string &stepId, int64_t dispatchTime,
                                    int completionCode)
        : JobStatusOutboundTransaction(code, stepId, dispatchTime, 0),
          completionCode_(completionCode) {}

  protected:
    const char *txName() const override { return "CMCompletionOutTx"; }
    bool sendBody() override;

  private:
    int completionCode_;
};

class CMRejectOutboundTransaction : public JobStatusOutboundTransaction {
  public:
    CMRejectOutboundTransaction(int code, const string &stepId, int64_t dispatchTime,
                                const string &machine)
        : JobStatusOutboundTransaction(code, stepId, dispatchTime, 0), machine_(machine) {}

  protected:
    const char *txName() const override { return "CMRejectOutTx"; }
    bool sendBody() override;

  private:
    string machine_;
};
