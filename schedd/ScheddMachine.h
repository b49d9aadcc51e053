// ScheddMachine: a machine as the job-queue daemon knows it, with the
// queue of the steps whose status on the machine calls for it (each held
// with a step reference), guarded by the machine's own lock. The runtime
// makes every machine of this daemon one of these (Machine::_allocFcn).
#pragma once

#include "lib/UiList.h"
#include "runtime/model/ZqMachine.h"

class ScheddStep;

class ScheddMachine : public ZqMachine {
  public:
    // The machine factory of this daemon.
    static ZqMachine *allocateMachine();

    ScheddMachine() = default;
    // Frees the queue's links; the steps' references stay with them.
    ~ScheddMachine() override;

    // Calls fn for every queued step in queue order, under the machine's
    // lock.
    virtual void scanQueuedSteps(void (*fn)(ScheddStep *));
    // Appends the step, taking a step reference.
    virtual void enqueueStep(ScheddStep *step);
    // Takes the step off the queue and drops the queue's reference;
    // nothing when it is not queued.
    virtual void dequeueStep(ScheddStep *step);

  private:
    UiList<ScheddStep> queuedSteps_;
};
