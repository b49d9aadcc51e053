/*
 * Ties a transaction to its step's record by a counted reference from construction to destruction,
 * and passes queue changes on to that record.
 */
#include "schedd/OutboundStepTransAction.h"

#include "schedd/ScheddStep.h"

OutboundStepTransAction::OutboundStepTransAction(int number, SocketType type, ScheddStep *step,
                                                 Requeue mode)
    : OutboundTransAction(number, type), step_(step), requeue_(mode) {
    if (step_)
        step_->get_stepRef(
            "OutboundStepTransAction::OutboundStepTransAction(int, SocketType, ScheddStep*, "
            "Requeue)");
}

OutboundStepTransAction::~OutboundStepTransAction() {
    if (step_) step_->rel_stepRef("virtual OutboundStepTransAction::~OutboundStepTransAction()");
}

int OutboundStepTransAction::enqueued(MachineQueue *queue) {
    int result = OutboundTransAction::enqueued(queue);
    // The step learns of the transaction only once the base has accepted it; dequeued undoes the
    // two in reverse order.
    if (result && step_) step_->enqueued(this);
    return result;
}

void OutboundStepTransAction::dequeued() {
    if (step_) step_->dequeued(this);
    OutboundTransAction::dequeued();
}
