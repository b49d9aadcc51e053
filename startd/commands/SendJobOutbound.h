// SendJob (88) to the still running starter of a step whose status file
// could not be read back after a restart: the starter answers its step's
// job and its pid, and the step it names takes the old one's place.
#pragma once

#include "startd/commands/StatusOutbound.h"

class Job;
class Semaphore;

class SendJobOutboundTransaction : public StartdOutboundTransaction {
  public:
    // done is released when the transaction goes, answered or not.
    SendJobOutboundTransaction(StartdStep *step, Semaphore *done);
    ~SendJobOutboundTransaction() override;
    void do_command() override;
    // The old step is listed as it was rebuilt and ends vacated.
    int reInit(int attempts) override;

  private:
    // Whether the answered step can stand for the old one: the same id,
    // the starter that was asked, a status of this machine.
    bool answersForTheStep(StartdStep *received, int pid);

    Job *receivedJob = nullptr;
    Semaphore *done_;
};
