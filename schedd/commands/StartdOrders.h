// The flat orders to one execution daemon about one step, each queued on
// that machine's execution-daemon queue: vacate (56), preempt (95), resume
// (96), complete (89) and the wall-clock extension (35). Each holds a step
// reference; vacate and complete give up after their own number of
// failures with the outcome the step then takes on that machine.
#pragma once

#include <cstdint>

#include "schedd/OutboundStepTransAction.h"

class ScheddStep;

// An order about the machine at index of the step.
class StartdStepOrder : public OutboundStepTransAction {
  public:
    StartdStepOrder(int number, ScheddStep *step, int index, Requeue mode, int maximum);
    int index() const { return index_; }

  protected:
    // The name of the order's machine ("" when the step has none there).
    string machineName() const;
    // Sends [step id] and the end of the record; false when it failed.
    bool sendStepId();

    int index_;
    int failures_ = 0;
    int maximum_;
};

class StartdVacateOutboundTransaction : public StartdStepOrder {
  public:
    StartdVacateOutboundTransaction(ScheddStep *step, int index);
    void do_command() override;
    int reInit(int attempts) override;
    void cancel_requeue() override;
};

// Preempt (95) and resume (96): the step id, no answer.
class StartdPreemptOutboundTransaction : public StartdStepOrder {
  public:
    StartdPreemptOutboundTransaction(ScheddStep *step, int index);
    void do_command() override;
};

class StartdResumeOutboundTransaction : public StartdStepOrder {
  public:
    StartdResumeOutboundTransaction(ScheddStep *step, int index);
    void do_command() override;
};

class CompleteJobOutboundTransaction : public StartdStepOrder {
  public:
    CompleteJobOutboundTransaction(ScheddStep *step, int index);
    void do_command() override;
    int reInit(int attempts) override;
};

class ExtendWallClockLimitsOutboundTransaction : public OutboundStepTransAction {
  public:
    ExtendWallClockLimitsOutboundTransaction(ScheddStep *step, const string &machine,
                                             int64_t seconds, int hard, int soft);
    void do_command() override;

  private:
    string machine_;
    int64_t seconds_;
    int hard_, soft_;
};
