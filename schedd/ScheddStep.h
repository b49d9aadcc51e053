// ScheddStep: the registry's record of one step. Its reference count (the
// Context count) keeps it alive while a thread uses it: the step tree holds
// one reference, every machine queue the step stands on one, and every
// look-up one for its caller. The record holds a reference on its job's
// record, which keeps the job and with it the step alive.
//
// Beside the step it keeps the step's machines by index (the order of the
// step's machine list; index 0 is the primary machine) with their statuses,
// the outbound transactions queued for the step, and the reject
// bookkeeping of the status machine.
#pragma once

#include <atomic>

#include <vector>

#include "lib/UiList.h"
#include "runtime/model/Context.h"
#include "runtime/sync/Semaphore.h"
#include "schedd/LmStep.h"

class OutboundTransAction;
class ScheddJob;
class ScheddMachine;
class Status;
class ZqMachine;

class ScheddStep : public Context {
  public:
    // Bits of the flag word. CM_KNOWS_END: the central manager was told of
    // the step's end already, and its completion tells it nothing more.
    static constexpr int CM_KNOWS_END = 0x1;
    // PURGING is set only while the step purges its transactions on its way
    // back to idle.
    static constexpr int PURGING = 0x2;
    // Removed in a state other than running: its completion sends no mail.
    static constexpr int REMOVED_BEFORE_START = 0x8;
    // Inserted by the start-up scan; cleared when every step is requeued.
    static constexpr int RECOVERY = 0x20;
    // Entered idle while RECOVERY was set: its dispatch data is gone, and
    // stays gone until the requeue of every step, which need not remove it
    // again.
    static constexpr int DISPATCH_REMOVED = 0x40;

    // The answer of the indexed enqueueStep when the machine or its status
    // is missing.
    static constexpr int kNoMachineStatus = 17;

    explicit ScheddStep(LmStep *step);
    ~ScheddStep() override;

    const char *type_name() const override { return "ScheddStep"; }

    // The record routes nothing.
    int encode(ZqStream &) override { return 1; }
    int decode(ZQ_Specification, ZqStream &) override { return 1; }
    using Context::fetch;
    Element *fetch(ZQ_Specification) override { return nullptr; }
    int insert(ZQ_Specification, Element *v) override;

    LmStep *step() const { return step_; }
    const string &stepId() const { return stepId_; }
    ScheddJob *job() const { return job_; }
    // Takes over a job reference the caller took for the record.
    void setJob(ScheddJob *job) { job_ = job; }

    int flags = 0;
    // Set once the step counts among its job's ended steps, so that a
    // second terminal state (not runnable, then removed) is not counted
    // again.
    bool countedEnded = false;
    // Set while the record is in the registry's step tree (changed under
    // the tree lock), so that a holder of the record sees without a
    // look-up whether its job has left the registry.
    std::atomic<bool> inTree{false};
    int rejectCount = 0;
    // The rejecting machine's index; -1 when none.
    int rejectMachineIndex = -1;
    // Set by the status machine and by scale-across resources.
    int resourceState = 0;
    // Sent with the parallel master's port; -1 until the MPICH ready notice.
    int mpichMasterPort = -1;
    // Usage reports since the step's totals were last summed.
    int usageReports = 0;

    // References traced with the step id and the count.
    int get_stepRef(const char *label);
    int rel_stepRef(const char *label);

    // The step lock, for write: the lock of every state change and every
    // job-control operation.
    void Lock(const char *label);
    void UnLock(const char *label);
    // The step lock, shared (UnLock releases it).
    void ShareLock(const char *label);

    // The machine array and the two per-machine arrays, one entry per
    // machine of the step's machine list.
    void createMachineList();
    int machineCount() const { return static_cast<int>(machines_.size()); }
    ZqMachine *machine(int i) const;
    // The status of machine i as the status machine last recorded it.
    Status *machineStatusSlot(int i) const;
    void setMachineStatusSlot(int i, Status *status);
    int machineFlags(int i) const;
    void setMachineFlags(int i, int value);

    // The status of the step on machine m takes code, and the step stands
    // on m's queue while the code is a queued one (1, 2, 4, 6, 7, 8, 10,
    // 14, 18, 19, 20). Answers the status's code afterwards.
    int enqueueStep(ScheddMachine *m, Status *s, int code);
    // The step leaves m's queue and the status becomes 0 (nothing without
    // a machine).
    void dequeueStep(ScheddMachine *m, Status *s);
    int requeueStep(ScheddMachine *m, Status *s, int code);
    // The same for the machine at index i with its status in the step.
    int enqueueStep(int i, int code);
    void dequeueStep(int i);
    int requeueStep(int i, int code);

    // The machine of the first instance with index 0 (interactive job) or
    // of the master task's first instance; null when there is none.
    ZqMachine *getPrimaryMachine();

    // The outbound transactions queued for the step, each held with a
    // reference.
    void enqueued(OutboundTransAction *t);
    void dequeued(OutboundTransAction *t);
    // Takes every active transaction off its machine queue without its
    // being sent (an attempt under way ends first, without a retry).
    void purgeTransActions();
    int activeTransactionCount();

  private:
    bool findIndexed(int i, const char *what, ScheddMachine *&m, Status *&s);

    LmStep *step_;
    string stepId_;
    ScheddJob *job_ = nullptr;
    std::vector<ZqMachine *> machines_;
    std::vector<Status *> statuses_;
    std::vector<int> machineFlags_;
    UiList<OutboundTransAction> activeTransactions_;
    Semaphore activeTransactionsLock_{1, 0};
};
