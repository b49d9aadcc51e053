/*
 * Keeps the record that stands for one step in the registry: its reference count, its access to
 * the step's lock, its machines by index and its outstanding transactions. The constructor copies
 * the step's machine list into arrays and puts the step back on the queues of machines whose
 * status calls for it. Calls by index are resolved to a machine and its status, then passed to the
 * forms that change the status code and the machine's queue. The transaction list has a lock of
 * its own, apart from the step lock, and holds a reference on each entry.
 */
#include "schedd/ScheddStep.h"

#include "runtime/base/Log.h"
#include "runtime/net/TransAction.h"
#include "schedd/ReleasedId.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddMachine.h"

namespace {
// Printed in the lock traces as fixed numbers; they do not follow the position of the code.
constexpr int kLockLine = 308;
constexpr int kUnlockLine = 312;
const char *const kMachineLabel = "void ScheddStep::createMachineList()";
const char *const kStatusLabel = "void ScheddStep::setMachineStatusSlot(int, Status*)";

// Codes that put the step on the machine's queue, and codes that only set
// the status.
constexpr unsigned kQueuedCodes = 0x1c45d6;
// The two masks have one bit per code and do not overlap. Code 6 is bit 0x40 in the first, so it
// sets the status and queues the step; code 11 is bit 0x800 in the second, so it only sets the
// status; code 3 is in neither and changes nothing.
constexpr unsigned kStatusOnlyCodes = 0x2801;
}  // namespace

// A null step gives a record with an empty id and no machines, which the methods below tolerate.
ScheddStep::ScheddStep(LmStep *step) : step_(step), stepId_(step ? step->id() : string()) {
    if (!step_ || step_->machineCount() <= 0) return;
    createMachineList();
    for (int i = 0; i < machineCount(); ++i) {
        Status *status = step_->machineStatus(machines_[i]);
        // The status already has this code, so the call leaves it alone and only queues the step
        // where the code asks for it.
        if (status) enqueueStep(i, status->state());
    }
}

// Gives back every reference the record holds: transactions, machines, statuses and the job's
// record. It does not touch the step itself.
ScheddStep::~ScheddStep() {
    while (OutboundTransAction *t = activeTransactions_.delete_first()) t->rel_ref(nullptr);
    for (ZqMachine *m : machines_)
        if (m) m->rel_ref(kMachineLabel);
    for (Status *s : statuses_)
        if (s) s->rel_ref(kStatusLabel);
    if (job_) job_->rel_jobRef("virtual ScheddStep::~ScheddStep()");
}

// Discards the element and reports success, so nothing is ever stored through this call.
int ScheddStep::insert(ZQ_Specification, Element *v) {
    if (v) v->deallocate();
    return 1;
}

int ScheddStep::get_stepRef(const char *label) {
    int count = get_ref(label);
    dprintfx(D::LOCKS, "%s: Step %s stepRef count incremented to %d.\n", label, stepId_.c_str(),
             count);
    return count;
}

int ScheddStep::rel_stepRef(const char *label) {
    // The id is kept apart because rel_ref may delete this record; after that call no member may
    // be used.
    ReleasedId id(stepId_);
    int count = rel_ref(label);
    dprintfx(D::LOCKS, "%s: Step %s stepRef count decremented to %d.\n", label, id.c_str(), count);
    if (count == 0)
        dprintfx(D::ALWAYS, "%s: Step %s stepRef count decremented to 0. ScheddStep deleted.\n",
                 label, id.c_str());
    return count;
}

// Takes the lock of the step, not one of the record. Without a step it logs and returns, and
// UnLock does the same, so a pair of calls stays balanced.
void ScheddStep::Lock(const char *label) {
    if (!step_) {
        dprintfx(D::LOCKS, "%s: Attempt to lock null Step exclusive at line %d\n", label,
                 kLockLine);
        return;
    }
    Semaphore &lock = step_->stepLock();
    // The lock's value is read (under its own mutex) only for a line that
    // is written.
    if (logWants(D::LOCKS))
        dprintfx(D::LOCKS, "%s-%d: Attempting to lock Step %s for write, value = %d\n", label,
                 kLockLine, stepId_.c_str(), lock.value());
    lock.p();
    if (logWants(D::LOCKS))
        dprintfx(D::LOCKS, "%s: Got Step write lock, value = %d\n", label, lock.value());
}

void ScheddStep::ShareLock(const char *label) {
    constexpr int kShareLockLine = 317;
    if (!step_) {
        dprintfx(D::LOCKS, "%s: Attempt to lock null Step shared at line %d\n", label,
                 kShareLockLine);
        return;
    }
    Semaphore &lock = step_->stepLock();
    if (logWants(D::LOCKS))
        dprintfx(D::LOCKS, "%s-%d: Attempting to lock Step %s for read, value = %d\n", label,
                 kShareLockLine, stepId_.c_str(), lock.value());
    // Takes the same semaphore as Lock, but for reading.
    lock.pr();
    if (logWants(D::LOCKS))
        dprintfx(D::LOCKS, "%s: Got Step read lock, value = %d\n", label, lock.value());
}

void ScheddStep::UnLock(const char *label) {
    if (!step_) {
        dprintfx(D::LOCKS, "%s: Attempt to release lock on null Step at line %d\n", label,
                 kUnlockLine);
        return;
    }
    Semaphore &lock = step_->stepLock();
    if (logWants(D::LOCKS))
        dprintfx(D::LOCKS, "%s-%d: Releasing lock on Step %s , value = %d\n", label, kUnlockLine,
                 stepId_.c_str(), lock.value());
    lock.v();
}

// --- Machines by index ---

void ScheddStep::createMachineList() {
    // An index into the old list means nothing once the list is rebuilt.
    rejectMachineIndex = -1;
    const int n = step_ ? step_->machineCount() : 0;
    // The arrays hold references, so that an entry never outlives what it
    // names when the step's own lists change.
    for (ZqMachine *m : machines_)
        if (m) m->rel_ref(kMachineLabel);
    for (Status *s : statuses_)
        if (s) s->rel_ref(kStatusLabel);
    // The three arrays always have the same length and share one index, so a single range check
    // serves them all.
    machines_.assign(n, nullptr);
    statuses_.assign(n, nullptr);
    machineFlags_.assign(n, 0);
    int i = 0;
    for (auto *link = step_ ? step_->machineList().associations.firstLink() : nullptr;
         link && i < n; link = link->next) {
        ZqMachine *m = link->elem ? link->elem->object : nullptr;
        // Stops at the first link without a machine; the remaining entries stay null, which is why
        // an index within range can still yield no machine.
        if (!m) break;
        m->get_ref(kMachineLabel);
        machines_[i++] = m;
        dprintfx(0x18000, "createMachineList: Step %s on %s.\n", stepId_.c_str(),
                 m->name().c_str());
    }
}

ZqMachine *ScheddStep::machine(int i) const {
    return i >= 0 && i < machineCount() ? machines_[i] : nullptr;
}

// The slot is the record's own entry and starts out null. The calls by index do not read it; they
// ask the step for the machine's status.
Status *ScheddStep::machineStatusSlot(int i) const {
    return i >= 0 && i < machineCount() ? statuses_[i] : nullptr;
}

void ScheddStep::setMachineStatusSlot(int i, Status *status) {
    if (i < 0 || i >= machineCount() || statuses_[i] == status) return;
    // The new reference is taken before the old one is released, and the same pointer has already
    // returned above, so the stored status is never dropped by its own replacement.
    if (status) status->get_ref(kStatusLabel);
    if (statuses_[i]) statuses_[i]->rel_ref(kStatusLabel);
    statuses_[i] = status;
}

// An index out of range reads as 0, the same as an entry with no flags set.
int ScheddStep::machineFlags(int i) const {
    return i >= 0 && i < machineCount() ? machineFlags_[i] : 0;
}

void ScheddStep::setMachineFlags(int i, int value) {
    if (i >= 0 && i < machineCount()) machineFlags_[i] = value;
}

// Returns the status code in force afterwards, which is the old one when code is refused, or
// kNoMachineStatus without a status. A null machine still lets the status change, but nothing is
// queued.
int ScheddStep::enqueueStep(ScheddMachine *m, Status *s, int code) {
    if (!s) return kNoMachineStatus;
    // The check keeps the shift below within the width of the word; 20 is the highest code in
    // either mask.
    if (code >= 0 && code <= 20) {
        const unsigned bit = 1u << code;
        if (bit & (kQueuedCodes | kStatusOnlyCodes)) {
            // Taking the code it has already would lose its previous one.
            if (s->state() != code) s->state(code);
            if ((bit & kQueuedCodes) && m) m->enqueueStep(this);
        }
    }
    return s->state();
}

void ScheddStep::dequeueStep(ScheddMachine *m, Status *s) {
    // Without a machine the status is left as it is, too.
    if (!m) return;
    m->dequeueStep(this);
    // Skipped when already idle, since setting the same code again would lose the previous one.
    if (s && s->state() != Status::STATUS_IDLE) s->state(Status::STATUS_IDLE);
}

// With a machine, the status passes through STATUS_IDLE even if code is the one it had. A code in
// neither mask therefore leaves the step off the queue and idle: from 6, a requeue to 3 ends in
// STATUS_IDLE.
int ScheddStep::requeueStep(ScheddMachine *m, Status *s, int code) {
    dequeueStep(m, s);
    return enqueueStep(m, s, code);
}

// Resolves an index to a machine and the step's status on it, logging the reason when it returns
// false. The first letter of what selects the message, so it must be the name of the operation.
bool ScheddStep::findIndexed(int i, const char *what, ScheddMachine *&m, Status *&s) {
    const bool enqueue = what[0] == 'e';
    ZqMachine *found = machine(i);
    if (!found) {
        if (enqueue)
            dprintfx(D::ALWAYS,
                     "enqueueStep: Unable to find machine object, index(%d) for non-idle step "
                     "%s.\n",
                     i, stepId_.c_str());
        else
            dprintfx(D::ALWAYS,
                     "dequeueStep: Unable to find machine object, index(%d) for step %s.\n", i,
                     stepId_.c_str());
        return false;
    }
    s = step_->machineStatus(found);
    if (!s) {
        dprintfx(D::ALWAYS,
                 "%s: Status requested for machine %s (index(%d) not allocated to step %s.\n", what,
                 found->name().c_str(), i, stepId_.c_str());
        return false;
    }
    // May be null although the result is true, when the machine is not a ScheddMachine; the
    // pointer forms check for that.
    m = dynamic_cast<ScheddMachine *>(found);
    return true;
}

int ScheddStep::enqueueStep(int i, int code) {
    ScheddMachine *m = nullptr;
    Status *s = nullptr;
    if (!findIndexed(i, "enqueueStep", m, s)) return kNoMachineStatus;
    return enqueueStep(m, s, code);
}

void ScheddStep::dequeueStep(int i) {
    ScheddMachine *m = nullptr;
    Status *s = nullptr;
    if (findIndexed(i, "dequeueStep", m, s)) dequeueStep(m, s);
}

int ScheddStep::requeueStep(int i, int code) {
    ScheddMachine *m = nullptr;
    Status *s = nullptr;
    // One look-up serves both halves, and a failed one leaves queue and status untouched. The name
    // passed makes a failure read as one of enqueueing.
    if (!findIndexed(i, "enqueueStep", m, s)) return kNoMachineStatus;
    return requeueStep(m, s, code);
}

// For an interactive job this is the machine of the first task instance with index 0, searched
// through all nodes and tasks; otherwise it is that of the first instance of the first master
// task.
ZqMachine *ScheddStep::getPrimaryMachine() {
    if (!step_) return nullptr;
    const bool interactive = step_->job() && step_->job()->isInteractive();
    UiList<Node>::cursor_t nodeCursor = nullptr;
    while (Node *node = step_->nodes().next(nodeCursor)) {
        UiList<Task>::cursor_t taskCursor = nullptr;
        while (Task *task = node->tasks.next(taskCursor)) {
            if (interactive) {
                UiList<TaskInstance>::cursor_t instanceCursor = nullptr;
                while (TaskInstance *instance = task->instances.next(instanceCursor))
                    if (instance->index == 0) return instance->machine();
            } else if (task->type == Task::MASTER) {
                // The search ends at this task even if it has no instance, and the result is then
                // null.
                TaskInstance *first = task->instances.first();
                return first ? first->machine() : nullptr;
            }
        }
    }
    return nullptr;
}

// --- Active transactions ---

void ScheddStep::enqueued(OutboundTransAction *t) {
    static const char *const fn = "void ScheddStep::enqueued(OutboundTransAction*)";
    if (!t) return;
    int count;
    {
        SemaphoreWriteGuard guard(activeTransactionsLock_);
        activeTransactions_.insert_last(t);
        // Taken inside the lock, so that dequeued or a purge on another thread cannot release the
        // list's reference before it exists.
        count = t->get_ref(fn);
    }
    traceTransactionRef(fn, t, count, true);
}

void ScheddStep::dequeued(OutboundTransAction *t) {
    static const char *const fn = "void ScheddStep::dequeued(OutboundTransAction*)";
    OutboundTransAction *removed;
    {
        SemaphoreWriteGuard guard(activeTransactionsLock_);
        UiList<OutboundTransAction>::cursor_t at = nullptr;
        removed = t ? activeTransactions_.delete_elem(t, at) : nullptr;
    }
    // Null when a purge has already taken the transaction off the list; the purge releases the
    // reference, and a second release here would be one too many.
    if (!removed) return;
    // Logged before the release, with the count worked out in advance, because the transaction may
    // be deleted by it.
    traceTransactionRef(fn, removed, removed->display_ref() - 1, false);
    removed->rel_ref(fn);
}

void ScheddStep::purgeTransActions() {
    static const char *const fn = "void ScheddStep::purgeTransActions()";
    UiList<OutboundTransAction> purged;
    {
        // Empties the list in one hold of the lock; a transaction added later is not part of this
        // purge.
        SemaphoreWriteGuard guard(activeTransactionsLock_);
        while (OutboundTransAction *t = activeTransactions_.delete_first()) purged.insert_last(t);
    }
    // Outside the lock: a transaction leaving its queue tells the step
    // through dequeued, which takes the lock. Each is taken off its queue
    // (its purge runs there); one in the middle of an attempt leaves when
    // the attempt ends, without a retry.
    while (OutboundTransAction *t = purged.delete_first()) {
        if (!t->leaveQueue()) t->purge();
        traceTransactionRef(fn, t, t->display_ref() - 1, false);
        // Releases the reference that enqueued took. A dequeued call made meanwhile finds the list
        // without this transaction and releases nothing.
        t->rel_ref(nullptr);
    }
}

// The figure can be out of date as soon as the lock is released, so it suits a trace or a quick
// test, not a guarantee that the list is empty.
int ScheddStep::activeTransactionCount() {
    SemaphoreWriteGuard guard(activeTransactionsLock_);
    return activeTransactions_.count();
}
