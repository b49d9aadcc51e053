// The step reports this daemon sends: JobStatus (63) and AcctUpdate (60)
// to the step's job-queue daemon, and to the step's starter CompleteJob
// (89) and Ping (75).
#pragma once

#include <cstdint>
#include <memory>

#include "runtime/base/String.h"
#include "runtime/model/Status.h"
#include "runtime/net/TransAction.h"

class StartdStep;

// Holds a reference on the step's job for its life.
class StartdOutboundTransaction : public OutboundTransAction {
  public:
    StartdOutboundTransaction(int number, SocketType type, StartdStep *step);
    ~StartdOutboundTransaction() override;

  protected:
    StartdStep *step_;
};

// This machine's status of a step, as it stood when it was queued.
class SendStatusOutboundTransaction : public OutboundTransAction {
  public:
    SendStatusOutboundTransaction(const string &stepId, int64_t dispatchTime);
    ~SendStatusOutboundTransaction() override;
    void do_command() override;
    int reInit(int attempts) override;

    // Takes the copy (null: nothing is sent).
    void setReport(Status *status) { report_.reset(status); }
    Status *report() const { return report_.get(); }
    // The shutdown's count of step work is lowered when this one goes.
    void setCountsActiveStep() { countsActiveStep_ = 1; }

  private:
    string stepId_;
    std::unique_ptr<Status> report_;
    int ack_ = 0;
    int64_t dispatchTime_;
    int countsActiveStep_ = 0;
};

// The step's usage (its Status with the dispatch usage); a terminated one
// is retried until it is delivered.
class AcctUpdateCommand : public OutboundTransAction {
  public:
    explicit AcctUpdateCommand(StartdStep *step);
    void do_command() override;
    int reInit(int attempts) override;

  private:
    string stepId_;
    std::unique_ptr<Status> report_;
};

// CompleteJob to the step's starter: an empty record. When it cannot be
// delivered the step is killed.
class CompleteJobOutboundTransaction : public StartdOutboundTransaction {
  public:
    explicit CompleteJobOutboundTransaction(StartdStep *step);
    void do_command() override;
    int reInit(int attempts) override;
};

// Ping to the starter of a step taken up after a restart; a starter that
// answers as the process pid is watched from then on.
class PingOutboundTransaction : public StartdOutboundTransaction {
  public:
    PingOutboundTransaction(StartdStep *step, int pid);
    void do_command() override;
    int reInit(int attempts) override;

  private:
    void collected();
    int pid_;
};

// Status and accounting go to the job-queue daemon's machine on its status
// queue (a peer of protocol 2 or below: its ordinary one).
void queueStatusTo(const string &host, OutboundTransAction *t);
