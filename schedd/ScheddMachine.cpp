/*
 * Keeps a machine's queue of steps, pairing the link enqueueStep makes with a step reference that
 * dequeueStep gives back, with the queue changed under the machine's object lock.
 */
#include "schedd/ScheddMachine.h"

#include "runtime/sync/Semaphore.h"
#include "schedd/ScheddStep.h"

ZqMachine *ScheddMachine::allocateMachine() {
    return new ScheddMachine;
}

ScheddMachine::~ScheddMachine() {
    queuedSteps_.destroy();
}

void ScheddMachine::scanQueuedSteps(void (*fn)(ScheddStep *)) {
    SemaphoreWriteGuard guard(objectLock_);
    UiList<ScheddStep>::cursor_t cursor = nullptr;
    while (ScheddStep *step = queuedSteps_.next(cursor)) fn(step);
}

void ScheddMachine::enqueueStep(ScheddStep *step) {
    step->get_stepRef("virtual void ScheddMachine::enqueueStep(ScheddStep*)");
    SemaphoreWriteGuard guard(objectLock_);
    queuedSteps_.insert_last(step);
}

void ScheddMachine::dequeueStep(ScheddStep *step) {
    ScheddStep *removed;
    {
        SemaphoreWriteGuard guard(objectLock_);
        UiList<ScheddStep>::cursor_t at = nullptr;
        removed = queuedSteps_.delete_elem(step, at);
    }
    // Released after the guard's scope ends, so that if this was the last reference the record is
    // not torn down under the machine's lock.
    if (removed) removed->rel_stepRef("virtual void ScheddMachine::dequeueStep(ScheddStep*)");
}
