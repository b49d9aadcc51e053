// The task states of a parallel step's instances on this machine.
#include "runtime/base/Log.h"
#include "runtime/model/Status.h"
#include "runtime/model/Step.h"
#include "runtime/model/Task.h"
#include "starter/Starter.h"
#include "starter/StarterProcess.h"
#include "starter/StatusMgr.h"

void StatusMgr::allTasksStarted() {
    // One process runs all the ready instances, so the count rises by one however many turn
    // RUNNING: with four of them startedTasks_ goes from 0 to 1, and taskCompleted brings it back
    // to 0.
    ++startedTasks_;
    if (terminated()) return;
    forEachTaskInstance(step_, [&](TaskInstance *i) {
        if (i->state == TaskState::READY) changeTaskState(i, TaskState::RUNNING);
    });
    const int next =
        allInstancesIn(TaskState::RUNNING) ? Status::STATUS_RUNNING : Status::STATUS_STARTED;
    if (next == state()) return;
    const bool wasPreempted = preempted();
    changeStepState(next);
    if (!wasPreempted) sendStatusStartd();
}

void StatusMgr::taskCompleted(StarterProcess *p) {
    --startedTasks_;
    logExit("%s Task exited, termsig = %d, coredump = %d, retcode = %d\n", p->waitStatus());
    accumUsage(p);
    const int pid = static_cast<int>(p->pid());
    // A task manager ran every instance it was started for.
    forEachTaskInstance(step_, [&](TaskInstance *i) {
        if (i->pid != pid) return;
        // Clearing the pid keeps a later process with the same number from matching this instance.
        // A state above EXITED, such as REMOVED, is kept.
        i->setPid(0);
        if (i->state < TaskState::EXITED) changeTaskState(i, TaskState::EXITED);
    });
}

void StatusMgr::readyTasks() {
    forEachTaskInstance(step_, [&](TaskInstance *i) {
        // Instances that were rejected, removed or vacated do not become ready again. A mix of
        // states leaves the step's state alone, and nothing is sent.
        if (i->state == TaskState::EXITED) changeTaskState(i, TaskState::READY);
    });
    if (terminated()) return;
    int next = state();
    if (allInstancesIn(TaskState::RUNNING))
        next = Status::STATUS_RUNNING;
    else if (allInstancesIn(TaskState::READY))
        next = Status::STATUS_READY;
    if (next == state()) return;
    const bool wasPreempted = preempted();
    changeStepState(next);
    if (!wasPreempted) sendStatusStartd();
}

void StatusMgr::mpichTaskStarted(TaskInstance *instance) {
    ++startedTasks_;
    if (terminated()) return;
    changeTaskState(instance, TaskState::RUNNING);
    const int next =
        allInstancesIn(TaskState::RUNNING) ? Status::STATUS_RUNNING : Status::STATUS_STARTED;
    if (next == state()) return;
    const bool wasPreempted = preempted();
    changeStepState(next);
    // With instances -1, 0 and 1 started in that order, the first brings STARTED and a report, the
    // second no change, the third RUNNING and a report.
    if (!wasPreempted && (instance->taskId == -1 || next == Status::STATUS_RUNNING))
        sendStatusStartd();
}
