// JobStep and Step: a step of a job. A step is named by its job-queue
// daemon's host, the job number and the step number (host.job.step); it
// carries its state with the previous state and the time of the last
// change, its flags, its messages, and the step lock that every reader
// (shared) and writer (exclusive) of the step takes. A dispatched step also
// carries its machines, each with the step's Status there, and its nodes
// with their tasks; the step variables hold what it was submitted with.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>

#include "lib/AttributedList.h"
#include "lib/UiList.h"
#include "runtime/model/Context.h"
#include "runtime/model/CountedList.h"
#include "runtime/model/Node.h"
#include "runtime/model/RareTexts.h"
#include "runtime/model/Status.h"
#include "runtime/model/StepVars.h"
#include "runtime/model/ZqNetworkUsage.h"

class Job;
class Step;

// Specification codes of the step fields.
inline constexpr ZQ_Specification ZQ_StepId = ZQ_Specification(40001);
inline constexpr ZQ_Specification ZQ_StepNumber = ZQ_Specification(40002);
inline constexpr ZQ_Specification ZQ_StepFlags = ZQ_Specification(40003);
inline constexpr ZQ_Specification ZQ_StepUserHoldTime = ZQ_Specification(40004);
inline constexpr ZQ_Specification ZQ_StepMessages = ZQ_Specification(40005);
inline constexpr ZQ_Specification ZQ_StepState = ZQ_Specification(40006);
inline constexpr ZQ_Specification ZQ_StepPreviousState = ZQ_Specification(40007);
inline constexpr ZQ_Specification ZQ_StepStateChangeTime = ZQ_Specification(40008);
inline constexpr ZQ_Specification ZQ_StepRecordedState = ZQ_Specification(40009);
inline constexpr ZQ_Specification ZQ_StepJobType = ZQ_Specification(40010);
inline constexpr ZQ_Specification ZQ_StepDispatchTime = ZQ_Specification(40011);
inline constexpr ZQ_Specification ZQ_StepArrivalTime = ZQ_Specification(40012);
inline constexpr ZQ_Specification ZQ_StepHistoryWritten = ZQ_Specification(40013);
inline constexpr ZQ_Specification ZQ_StepJobKey = ZQ_Specification(40014);
inline constexpr ZQ_Specification ZQ_StepLastHoldTime = ZQ_Specification(40015);
inline constexpr ZQ_Specification ZQ_StepLastSystemHoldTime = ZQ_Specification(40016);
inline constexpr ZQ_Specification ZQ_StepMachines = ZQ_Specification(40017);
inline constexpr ZQ_Specification ZQ_StepNodes = ZQ_Specification(40018);
inline constexpr ZQ_Specification ZQ_StepVariables = ZQ_Specification(40019);
inline constexpr ZQ_Specification ZQ_StepStartTime = ZQ_Specification(40020);
inline constexpr ZQ_Specification ZQ_StepCompletionTime = ZQ_Specification(40021);
inline constexpr ZQ_Specification ZQ_StepCompletionCode = ZQ_Specification(40022);
inline constexpr ZQ_Specification ZQ_StepRunCount = ZQ_Specification(40023);
inline constexpr ZQ_Specification ZQ_StepNumberOfNetworks = ZQ_Specification(40024);
inline constexpr ZQ_Specification ZQ_StepPreemptedSeconds = ZQ_Specification(40025);
inline constexpr ZQ_Specification ZQ_StepPreemptTime = ZQ_Specification(40026);
inline constexpr ZQ_Specification ZQ_StepReservationId = ZQ_Specification(40027);
inline constexpr ZQ_Specification ZQ_StepAccountingKey = ZQ_Specification(40028);
inline constexpr ZQ_Specification ZQ_StepTracker = ZQ_Specification(40029);
inline constexpr ZQ_Specification ZQ_StepUsageTotal = ZQ_Specification(40030);
inline constexpr ZQ_Specification ZQ_StepReservationRequest = ZQ_Specification(40032);
inline constexpr ZQ_Specification ZQ_StepReservationBinding = ZQ_Specification(40033);
inline constexpr ZQ_Specification ZQ_StepReservationBound = ZQ_Specification(40034);
inline constexpr ZQ_Specification ZQ_StepNetworkUsages = ZQ_Specification(40031);
inline constexpr ZQ_Specification ZQ_StepWallClockEnforcement = ZQ_Specification(40035);

// A unit of a job's steps: a single step, or a container of steps.
class JobStep : public Context {
  public:
    using Cursor = UiLink<Step> *;

    virtual Step *getFirstJobStep(Cursor &cursor) = 0;
    virtual Step *getNextJobStep(Cursor &cursor) = 0;
    virtual int size() const = 0;

    // The steps that depend on this one; the list holds no references.
    void addSucc(Step *step);
    void removeSucc(Step *step);
    const UiList<Step> &successors() const { return successors_; }

    StepVars &stepVars() { return stepVars_; }

  private:
    UiList<Step> successors_;
    StepVars stepVars_;
};

class Step : public JobStep {
  public:
    // Step states (Step::state_code); the numbers travel on the wire and
    // in the job queue.
    enum state_code {
        STATE_IDLE = 0,
        STATE_PENDING = 1,
        STATE_STARTING = 2,
        STATE_RUNNING = 3,
        STATE_COMPLETE_PENDING = 4,
        STATE_REJECT_PENDING = 5,
        STATE_REMOVE_PENDING = 6,
        STATE_VACATE_PENDING = 7,
        STATE_COMPLETED = 8,
        STATE_REJECTED = 9,
        STATE_REMOVED = 10,
        STATE_VACATED = 11,
        STATE_NOT_RUN = 13,
        STATE_PREEMPTED = 20,
        STATE_PREEMPT_PENDING = 21,
        STATE_RESUME_PENDING = 22,
    };

    // Step flags.
    static constexpr int SYSTEM_HOLD = 0x08;
    static constexpr int USER_HOLD = 0x10;
    // Any of these bits holds the step.
    static constexpr int HOLD_MASK = 0x801a;
    // The step runs on no machine.
    static constexpr int NO_ALLOCATE = 0x100000;

    // Job types.
    static constexpr int SERIAL = 0;
    static constexpr int PARALLEL = 1;

    // Every machine of the step with the step's status there, in order.
    using MachineStatusList = AttributedList<ZqMachine, Status>;

    // Makes the step objects of this process; daemons point it at their own
    // subclass. Null makes plain steps.
    using AllocFcn = Step *(*)();
    static AllocFcn _allocFcn;
    static Step *createStep();

    Step();
    ~Step() override;

    int sub_type() const override { return ZQ_TYPE_STEP; }
    const char *type_name() const override { return "Step"; }

    // host.job.step.
    const string &id() const { return id_; }
    void setId(const string &id) { id_ = id; }
    int number() const { return number_; }
    void setNumber(int number) { number_ = number; }
    // The job the step belongs to, null for a step that travels alone.
    Job *job() const { return job_; }

    // A step is a job step of one.
    Step *getFirstJobStep(Cursor &) override { return this; }
    Step *getNextJobStep(Cursor &) override { return nullptr; }
    int size() const override { return 1; }

    int state() const { return state_; }
    int previousState() const { return previousState_; }
    int64_t stateChangeTime() const { return stateChangeTime_; }
    int recordedState() const { return recordedState_; }
    // Moves the step to code (logged always); nothing when it is the
    // current state.
    void state(int code);
    // The printable name of a step state, "UNKNOWN" for a code without one.
    static const char *stateName(int code);
    // While it lives the step reads as state(code) would leave it, with no
    // state-change line: the form of a record stored in a state the step is
    // not in. The step's own state comes back when it goes.
    class RecordedAs {
      public:
        RecordedAs(Step &step, int code);
        ~RecordedAs();
        RecordedAs(const RecordedAs &) = delete;
        RecordedAs &operator=(const RecordedAs &) = delete;

      private:
        Step &step_;
        int state_, previousState_, recordedState_;
        int64_t stateChangeTime_;
    };

    int flags() const { return flags_; }
    void setFlags(int flags) { flags_ = flags; }
    int64_t userHoldTime() const { return userHoldTime_; }
    void setUserHoldTime(int64_t t) { userHoldTime_ = t; }
    int64_t lastHoldTime() const { return lastHoldTime_; }
    void setLastHoldTime(int64_t t) { lastHoldTime_ = t; }
    int64_t lastSystemHoldTime() const { return lastSystemHoldTime_; }
    void setLastSystemHoldTime(int64_t t) { lastSystemHoldTime_ = t; }
    // Puts the step on user hold from now.
    void setUserHold();

    // 0 serial, 1 parallel, or one of the other kinds.
    int jobType() const { return jobType_; }
    void setJobType(int type) { jobType_ = type; }
    // Seconds; 0 while the step has not been dispatched.
    int64_t dispatchTime() const { return dispatchTime_; }
    void setDispatchTime(int64_t t) { dispatchTime_ = t; }
    // When the step's job arrived (seconds); 0 once the step went back to
    // the queue.
    int64_t arrivalTime() const { return arrivalTime_; }
    void setArrivalTime(int64_t t) { arrivalTime_ = t; }
    // Set once the step's record is in the job history file.
    int historyWritten() const { return historyWritten_; }
    void setHistoryWritten(int mark) { historyWritten_ = mark; }
    // The job key the resource manager's range gave the step.
    int jobKey() const { return jobKey_; }
    void setJobKey(int key) { jobKey_ = key; }
    int accountingKey() const { return accountingKey_; }
    void setAccountingKey(int key) { accountingKey_ = key; }
    // Set at dispatch when the execution daemon is to time the step's
    // wall-clock limits (1) rather than leave them to the central manager.
    int wallClockEnforcement() const { return wallClockEnforcement_; }
    void setWallClockEnforcement(int on) { wallClockEnforcement_ = on ? 1 : 0; }

    // Run data (seconds since the epoch; 0 for none).
    int64_t startTime() const { return startTime_; }
    void setStartTime(int64_t t) { startTime_ = t; }
    int64_t completionTime() const { return completionTime_; }
    void setCompletionTime(int64_t t) { completionTime_ = t; }
    int completionCode() const { return completionCode_; }
    void setCompletionCode(int code) { completionCode_ = code; }
    // Raised each time the step becomes running.
    int runCount() const { return runCount_; }
    void setRunCount(int count) { runCount_ = count; }
    int number_of_networks() const { return numberOfNetworks_; }
    void set_number_of_networks(int n) { numberOfNetworks_ = n; }
    // Seconds the step spent preempted, and when the last preemption was
    // ordered.
    int preemptedSeconds() const { return preemptedSeconds_; }
    void setPreemptedSeconds(int seconds) { preemptedSeconds_ = seconds; }
    int64_t preemptTime() const { return preemptTime_; }
    void setPreemptTime(int64_t t) { preemptTime_ = t; }
    // The reservation the step runs in; empty for none.
    const string &reservationId() const { return rare_.get(&Texts::reservationId); }
    void setReservationId(const string &id) { rare_.set(&Texts::reservationId, id); }
    // The reservation the step's submission asked for, until the central
    // manager binds it.
    const string &reservationRequest() const { return rare_.get(&Texts::reservationRequest); }
    void setReservationRequest(const string &id) { rare_.set(&Texts::reservationRequest, id); }
    // How the step is bound to its reservation (4 or 8), and whether the
    // job's steps follow a reservation made for it (1).
    int reservationBinding() const { return reservationBinding_; }
    void setReservationBinding(int method) { reservationBinding_ = method; }
    int reservationBound() const { return reservationBound_; }
    void setReservationBound(int bound) { reservationBound_ = bound; }
    // The tracker program of the step; empty for none.
    const string &tracker() const { return rare_.get(&Texts::tracker); }
    void setTracker(const string &program) { rare_.set(&Texts::tracker, program); }
    // The usage of the step's processes over all its machines. A step that
    // has not run holds no usage of its own; the reader sees zeros.
    Rusage &usageTotal();
    const Rusage &usageTotal() const;
    // Sums the job usage of every machine's dispatch usage into the total.
    void recalcUsageTotal();

    // The resource manager's id of the step: its id, "@" and the host of
    // its job's job-queue daemon (the id alone without a job).
    string resmgrid() const;

    // Whether the step holds machines: dispatched and not yet back in the
    // queue or final.
    bool isRunningLike() const { return isRunningLikeState(state_); }
    static bool isRunningLikeState(int code);

    MachineStatusList &machineList() { return machines_; }
    int machineCount() const { return machines_.associations.count(); }
    // The machines of the machine list in order, over the caller's cursor.
    ZqMachine *getFirstMachine(MachineStatusList::cursor_t &cursor);
    ZqMachine *getNextMachine(MachineStatusList::cursor_t &cursor);
    // The status of machine in the machine list, or null.
    Status *machineStatus(ZqMachine *machine);
    CountedList<Node> &nodes() { return nodes_; }
    // The step's network statements; travel in the tagged form when any.
    CountedList<ZqNetworkUsage> &networkUsages() { return networkUsages_; }
    // The first task of type master over the nodes in order, or null.
    Task *masterTask();
    // The initiators of every node (Node::initiatorCount with the master).
    int initiatorCount() const;
    // The task instances of every task of every node.
    int taskInstanceCount() const;

    // Adds to the machine list every machine the nodes are assigned to
    // that the list lacks, each with a new Status.
    virtual void generateMachineList();
    // Forgets the dispatch: the machine list, the nodes' machine
    // assignments and the task instances' machines, and the dispatch time.
    virtual void removeDispatchData();
    // Makes an ended step new for its next run: the run data go and, with
    // withDispatch, the dispatch too (as removeDispatchData).
    void restoreStepToIdle(bool withDispatch);

    // The step lock itself, for holders that trace their own lock lines.
    Semaphore &stepLock() { return objectLock_; }
    // Guards the step's spooled executable: taken shared while it is sent
    // to a starter, exclusively while it is removed.
    Semaphore &executableLock() { return executableLock_; }

    // Appends text to the step's messages under the messages lock.
    void messages(const string &text);
    string messages();
    void clearMessages();

    // A readable text of several lines: the id, the state, the flags, the
    // times, the run data and every machine with the step's status there.
    // The caller holds the step lock (shared at least).
    void printMe(std::ostream &out);

    // The step lock: nothing is locked while the step is routed into the
    // job history record (route context 0x27000000).
    void contextLock(ZqStream *s) override { lockStep(this, s); }
    void contextReadLock(ZqStream *s) override { readLockStep(this, s); }
    void contextUnLock(ZqStream *s) override { unlockStep(this, s); }
    // The same for a step pointer that may be null: a null step is logged
    // and ignored.
    static void lockStep(Step *step, ZqStream *s);
    static void readLockStep(Step *step, ZqStream *s);
    static void unlockStep(Step *step, ZqStream *s);

    // Traced with "+REF(STEP)" and "-REF(STEP)".
    int get_ref(const char *label) override;
    int rel_ref(const char *label) override;

    // Tagged form: the fields (those of the routing transaction's
    // specification vector when it names any), the messages, the step
    // variables, the machine list and the nodes. Untagged form: the same
    // in a fixed order.
    int encode(ZqStream &s) override;
    int decode(ZQ_Specification spec, ZqStream &s) override;
    Element *fetch(ZQ_Specification spec) override;
    int insert(ZQ_Specification spec, Element *v) override;
    int encodeField(ZqStream &s, ZQ_Specification spec) override;
    int decodeField(ZQ_Specification spec, ZqStream &s) override;
    int routeFastPath(ZqStream &s) override;

  private:
    friend class Job;  // sets job_ when the step joins or leaves it

    // Calls f(code, field) for every routed field but the messages, in the
    // untagged order, while f answers nonzero; answers the last result.
    template <class F>
    int forEachField(F &&f);
    int routeUsageTotal(ZqStream &s);

    string id_;
    int number_ = 0;
    Job *job_ = nullptr;
    int state_ = 0;
    int previousState_ = 0;
    int64_t stateChangeTime_ = 0;
    int recordedState_ = 0;
    int flags_ = 0;
    int64_t userHoldTime_ = 0;
    int64_t lastHoldTime_ = 0;
    int64_t lastSystemHoldTime_ = 0;
    int jobType_ = SERIAL;
    int64_t dispatchTime_ = 0;
    int64_t arrivalTime_ = 0;
    int historyWritten_ = 0;
    int jobKey_ = 0;
    int accountingKey_ = 0;
    int wallClockEnforcement_ = 0;
    int64_t startTime_ = 0;
    int64_t completionTime_ = 0;
    int completionCode_ = 0;
    int runCount_ = 0;
    int numberOfNetworks_ = 0;
    int preemptedSeconds_ = 0;
    int64_t preemptTime_ = 0;
    int reservationBinding_ = 0;
    int reservationBound_ = 0;
    // The reservation and the tracker, which most steps have not.
    struct Texts {
        string reservationId;
        string tracker;
        string reservationRequest;
        bool empty() const {
            return reservationId.empty() && tracker.empty() && reservationRequest.empty();
        }
    };
    RareTexts<Texts> rare_;
    std::unique_ptr<Rusage> usageTotal_;  // null until the step has usage
    MachineStatusList machines_;
    CountedList<Node> nodes_;
    CountedList<ZqNetworkUsage> networkUsages_;
    string messages_;
    Semaphore messagesLock_{1, 0};
    Semaphore executableLock_{1, 0};
};
