// OutboundStepTransAction: the base of every outbound transaction about one
// step (start orders, vacate, preempt, resume, complete, the notices to API
// listeners). It holds a reference on the step's record for its whole
// life and, while a machine queue holds it, stands in the step's active
// transactions, so that a step going back to idle takes it off its queue
// (ScheddStep::purgeTransActions). A transaction built without a step
// takes no step reference and registers nowhere.
#pragma once

#include "runtime/net/TransAction.h"

class ScheddStep;

class OutboundStepTransAction : public OutboundTransAction {
  public:
    // How a subclass's reInit retries: with the retry limit, or without.
    enum Requeue { WithoutLimit = 0, WithLimit = 1 };

    OutboundStepTransAction(int number, SocketType type, ScheddStep *step, Requeue mode);
    ~OutboundStepTransAction() override;

    // The base's, then the step's active transactions (with a reference of
    // their own) when there is a step.
    int enqueued(MachineQueue *queue) override;
    // Out of the step's active transactions, then the base's.
    void dequeued() override;
    void cancel() override { cancel_requeue(); }
    // What a cancelled order undoes; nothing unless a subclass says.
    virtual void cancel_requeue() {}

    ScheddStep *step() const { return step_; }

  protected:
    ScheddStep *step_;
    int tries_ = 0;
    int retryLimit_ = 0;
    Requeue requeue_;
};
