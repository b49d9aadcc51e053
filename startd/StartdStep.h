// StartdStep: a job step on this machine as the execution daemon keeps it:
// its state and flag words, the starter that runs it, this machine's
// Status inside the step and the step's status file. References are
// counted on the step's job.
#pragma once

#include <mutex>

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "lib/AttributedList.h"
#include "lib/Vector.h"
#include "runtime/base/String.h"
#include "runtime/model/Rusage.h"
#include "runtime/model/Status.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/model/Step.h"
#include "runtime/store/FileDesc.h"
#include "runtime/store/StatusFile.h"
#include "runtime/store/UsageFile.h"
#include "runtime/sync/Semaphore.h"
#include "startd/PolicyScope.h"
#include "startd/ZqSwitchTableList.h"

class ConnectionStream;
class DispatchUsage;
class HierarchicalStatusOutboundTransaction;
class OutboundTransAction;
class Status;
class ZqMachine;

class MachineStreamQueue;
class ProcessTable;
struct ProcessTableEntry;

class WallClockLimit;
class ZqLimit;
class StepSwitchTableFunctor;
class ZqSwitchAdapter;
class ZqSwitchTable;

class StartdStep : public Step {
  public:
    // The state word: one value at a time.
    enum StartdState {
        STARTD_JOB_INITIAL = 1,
        STARTD_JOB_RUNNING = 2,
        STARTD_JOB_TERMINATING = 4,
        STARTD_JOB_VACATING = 8,
        STARTD_JOB_SUSPENDED = 16,
        STARTD_JOB_RECOVERING = 128,
        STARTD_JOB_PENDING = 2048,
        STARTD_JOB_COMPLETED = 4096,
        STARTD_JOB_TASKS_ENDED = 16384,
    };
    // The flag word.
    enum StartdFlag {
        SF_STARTED = 0x4,
        SF_USAGE_SEEN = 0x10,
        SF_TASK_CPU_SOFT_HIT = 0x20,
        SF_TASK_CPU_HARD_HIT = 0x40,
        SF_VACATE_ORDERED = 0x100,
        SF_KILL_WANTED = 0x800,
        SF_CKPT_VACATE_WANTED = 0x1000,
        SF_STARTER_HAS_JOB = 0x2000,
        SF_RECOVERY_STARTER = 0x4000,
        SF_RECONSTRUCTED = 0x8000,
        SF_HIC_LIST = 0x10000,
        SF_SCHEDD_MOVED = 0x20000,
    };
    // Status-file records this daemon writes.
    enum Record {
        REC_USER_ID = 0,
        REC_JOB_USAGE = 2,
        REC_STARTER_USAGE = 3,
        REC_STARTER_PID = 6,
        REC_INITIATOR_COUNT = 13,
        REC_TASK_CPU_HARD_LIMIT = 14,
        REC_TASK_CPU_SOFT_LIMIT = 15,
        REC_DISPATCH_TIME = 18,
        REC_CKPT_IN_PROGRESS = 19,
        REC_CKPT_PENDING = 20,
        REC_CKPT_END_CODE = 21,
        REC_CKPT_END_VALUE = 22,
        REC_PRIMARY_NODE = 23,
        REC_JOB_KEY = 24,
        REC_HIER_LEVEL = 26,
        REC_HIER_STATE = 27,
        REC_HIER_CHILDREN = 28,
        REC_WALL_CLOCK_ENFORCED = 29,
        REC_ADAPTER_PREEMPTABLE = 30,
        REC_NETWORK_TABLE_ENTRIES = 31,
        REC_FAILURE_MESSAGE = 101,
        REC_CLASS_NAME = 105,
        REC_SCHEDD_HOST = 107,
        REC_HIER_PARENT = 108,
        REC_HIER_NODES = 109,
        REC_NETWORK_TABLES = 110,
    };

    explicit StartdStep(int flags);
    ~StartdStep() override;
    // The step factory of this daemon.
    static Step *createStartdStep();

    // The step's fields are not locked while the step is routed: the
    // callers hold the step locks where they need them.
    void contextLock(ZqStream *) override {}
    void contextReadLock(ZqStream *) override {}
    void contextUnLock(ZqStream *) override {}

    // Fills the daemon's fields from the received job; 0, or 1 when this
    // machine has no Status in the step.
    int initialize(const string &executeDir);
    // The same with the name of this machine given.
    int initializeFor(const string &executeDir, const string &localMachine);
    // A task CPU limit of the step scaled by its initiators here (no
    // limit stays none; the largest value stands for an overflow).
    int64_t limitsFactor(int64_t limit) const;
    // Stores the state and its time, and stamps this daemon's machine
    // with that time.
    void change_state(int state);
    // This machine's Status counts as ended.
    bool isTerminated() const;
    // Whether this machine runs the step's master task (for a job of the
    // parallel launcher: the task instance numbered 0). The answer is kept.
    int isPrimaryNode();
    // The records of an accepted step, in one rewrite of the status file;
    // 2 on an I/O error.
    int saveToFile();
    // The records back from the status file: 0, or the failing answer
    // (this machine's Status and records 105 to 22 fail on any answer, the
    // later ones only on an I/O error).
    int restoreFromFile();
    // At step end: the status and usage files go to the terminated
    // directory; the step keeps neither object. Answers their new paths.
    std::vector<string> move_files();
    // Syncs the files and their directory's names (failures are logged).
    static void makeDurable(const std::vector<string> &paths);
    // Both files removed (a step that is not taken).
    void delete_files();
    // The step lets go of both file objects; the files stay.
    void detachFiles();
    // 1 when the terminated directory holds this step's status file with
    // the step's dispatch time.
    int alreadyTerminated();
    // A step rebuilt from a status file (its usage file in dir): 1 when
    // rebuilt, else 0. A step without a job gets one, whose first
    // reference (label "int StartdStep::reconstruct(const string&, const
    // string&)") is the caller's to release.
    int reconstruct(const string &file, const string &dir);
    // The same with the name of this machine given.
    int reconstructFor(const string &file, const string &dir, const string &localMachine);

    // Status from the starter; the callers hold statusLock.
    void receive_status();
    void processStatus();
    void processStatusAlways();
    // After a restart: the step's status collected from its starter with
    // a ping (a failed ping starts a recovery starter; one that answers is
    // watched). Returns once queued: the starters are pinged at once.
    void queueDeferredStatus();
    // Asks the running starter for the step's job (SendJob) and waits for
    // the answer; the step it answers is entered in place of this one, or
    // this one ends vacated.
    void fetchJob();
    // The step state the machine status moves to; the step lock is held.
    void handle_state_change(int code);

    // ---- The step in a tree of execution daemons: its status and
    // accounting collections (every call with childrenStatusLock held for
    // write). A node collects the reports of its subtree, its own
    // included, and sends them in one transaction once its own and one
    // from each immediate child are in: to its parent, or from the top of
    // the tree (and when forced) to the job-queue daemon.
    using MachineStatusSet = AttributedSet<ZqMachine, Status>;
    // This machine's status enters the status collection.
    void updateHierarchicalStatus(Status &status);
    // The open collection is sent (force: to the job-queue daemon even
    // from below the top) and closed.
    void sendHierarchicalStatus(int force);
    // The reports sendHierarchicalStatus made: each is queued once
    // childrenStatusLock is free (a Hold of it does this as it ends), and
    // the step whose last report it is leaves the table first, which takes
    // the step lock.
    void sendPendingTreeReports();
    // Starts asking the subtree for its status again: 1 when started.
    int reCollectHierStatus();
    // Tree job commands: the failed list is emptied and an open collection
    // closed unsent.
    void cleanHierarchicalStatus();
    void resetHierarchicalStatus();
    // Children the job-queue daemon reports as failed count as reported.
    void anyChildrenFailed(const Vector<string> *failed);
    // A child's report (158) for the machines of its subtree: the pairs
    // are merged, the child counted once; the collection is sent when it
    // is complete. 0 when the record of the opened collection could not
    // be saved.
    int mergeChildStatus(const string &child, MachineStatusSet &pairs);
    // Whether a child's report of state is taken while the tree's orders
    // stand as they are.
    bool acceptsChildStatus(int state) const;
    // This machine's and a child's accounting (160).
    void updateHierarchicalAcct(Status &status);
    void mergeChildAcct(const string &child, MachineStatusSet &pairs);
    void sendHierarchicalAcct();
    void clearHierarchicalAcct();
    // Whether machine stands below this node in the step's tree, and
    // whether it stands at or below top.
    bool belowHere(const string &machine) const;
    bool atOrBelow(const string &machine, const string &top) const;
    // 1 when host has not reported into the open status collection.
    int newStatusUpdate(const string &host) const;
    void addReportedChild(const string &host);
    void clearReportedChildren();

    int hierState() const { return hierState_; }
    int hierStatusTime() const { return hierStatusTime_; }
    void setHierStatusTime(int t) { hierStatusTime_ = t; }
    int hierLevel() const { return hierLevel_; }
    int hierChildren() const { return hierChildren_; }
    int hierOrderedState() const { return hierOrderedState_; }
    void setHierOrderedState(int state) { hierOrderedState_ = state; }
    int hierVerify() const { return hierVerify_; }
    void setHierVerify(int on) { hierVerify_ = on ? 1 : 0; }
    // Whether the step's status goes up a tree of daemons.
    bool inTree() const;

    // What the tree job commands keep on the step (childrenStatusLock
    // held), besides the ordered state and the verify mark above (both put
    // back when the status collection closes, so that a repeated command
    // finds its mark and does nothing): the reports counted in the open
    // collection, minus one (-1: none open), and the failed children.
    int hierReportCount() const { return hierReportCount_; }
    void addHierReportCount(int n) { hierReportCount_ += n; }
    const std::vector<string> &failedChildren() const { return failedChildren_; }
    // Every tree command restarts the step's pending count.
    int64_t pendingCheckTime() const { return pendingCheckTime_.load(); }
    void setPendingCheckTime(int64_t t) { pendingCheckTime_ = t; }

    // Preempt and resume orders carried to the starter (step lock held):
    // preempt answers 1 when the step could not be stopped as asked,
    // unpreempt 1 when the step is to be vacated instead. A preempt before
    // the step is ready waits for its ready report.
    int preempt();
    int unpreempt();
    // The result of stop and resume.
    enum rc_stop_resume {
        STOP_RESUME_OK = 0,
        STOP_RESUME_WINDOWS_FAILED = 1,
        STOP_RESUME_PROCESSES_FAILED = 2,
        STOP_RESUME_TERMINATED = 3,
    };
    // The step's processes frozen (or the freeze deferred while it ends)
    // and its wall clock paused; resume undoes it (step lock held).
    int stop();
    int resume();
    // The freeze itself: 0, or -1 when it failed twice.
    int suspend_job();
    // A deferred freeze done once the step reports ready or running.
    void stopStepProcesses();
    bool preemptPending() const { return preemptPending_; }
    // Whether the run policy counts the step's initiators out while it
    // is preempted.
    bool initiatorsFreed() const { return initiatorsFreed_; }
    bool stopDeferred() const { return stopDeferred_; }
    bool isStopped() const { return stopped_; }

    // ---- Orders to the step's starter. Without a signal value of the
    // order's own the starter gets a Unix signal (as root); with one a
    // SignalJob carries it. suspend_order and resume_order run with the
    // step lock held; vacate_order and kill_job take it.
    void kill_starter(int sig);
    void suspend_order();
    void resume_order();
    void vacate_order(int sig, const int *signal);
    // ok 1: ended as removed (SIGINT); 0: killed (SIGQUIT). A step
    // without a starter is rejected.
    void kill_job(int ok, const int *signal);
    // The policy pass for a step that is not pending (step lock held,
    // now in seconds): by its state, KILL or VACATE mark it for the pass's
    // action (1), SUSPEND and CONTINUE suspend and resume it at once, and
    // one terminating for more than 240 seconds has its starter killed.
    // An expression that cannot be evaluated throws a ZqError.
    int evaluate_situation(int now, const StartdPolicy &policy);
    // The start of the pending period the 300-second rule counts.
    int pendingStateTimer() const { return pendingStateTimer_; }
    void setPendingStateTimer(int t) { pendingStateTimer_ = t; }
    // The master task's virtual address of a checkpointable parallel step,
    // registered on the machine of the parallel environment's host; throws
    // a ZqError when it cannot be.
    void setupVirtualMaster();
    string masterVirtualAddress;
    string parallelEnvHost;

    // Step end. reaper: the step's starter has ended with wait status.
    void reaper(int status);
    // The status of a step whose recovery starter died (step lock held).
    void validateStatus();
    // The usage settled and the end reported (statusLock held).
    void step_dies();
    // A starter in recovery mode for the step (step lock held).
    void recover_starter();
    // The step ends vacated: neither its file nor its starter could be read.
    void failedRecovery();
    // Out of the table: the working directory and the files (step lock
    // taken here).
    void finish();
    void cleanup_dir(int uid);
    // The node's threads switched on to state, or off: 0, or -1 after one
    // try to go back to the state the machine recorded.
    int enableSMT(SmtStateType state);
    int disableSMT();
    void set_best_usage();
    void last_acct_event();
    // The usage of the step's starter (its entry of the last walk) and of
    // its process tree, recorded under event; nothing once a vacate or
    // kill was ordered (step lock held).
    void calc_job_usage(int event, const char *label, const ProcessTableEntry &starter,
                        const ProcessTable &table);
    // The usage as it stands when a vacate or kill is ordered, kept for
    // the step's end (step lock held).
    int save_usage();
    // The accounting totals to the job-queue daemon (step lock held).
    void send_acct_totals();

    // References on the job, traced under label.
    static void get_ref(StartdStep *step, const char *label);
    static void rel_ref(StartdStep *step, const char *label);

    int starterPid() const { return starterPid_.load(); }
    // A new starter gets a queue to its own socket.
    void setStarterPid(int pid);
    int startdState() const { return state_.load(); }
    int stateTimer() const { return stateTimer_; }
    int startdFlags() const { return flags_.load(); }
    void setStartdFlags(int flags) { flags_ = flags; }
    void addStartdFlags(int flags) { flags_ |= flags; }
    const string &className() const { return className_; }
    uid_t userId() const { return userId_; }
    const string &userName() const { return userName_; }
    int stepInitiatorCount() const { return initiatorCount_; }
    // The step's place in the tree of a start order: the machine it came
    // from, this machine's level, how many machines it passes the order
    // to, and every machine of the order.
    void setTreePosition(const string &parent, int level, int children,
                         const std::vector<string> &nodes);
    const string &hierParent() const { return hierParent_; }
    const std::vector<string> &hierNodes() const { return hierNodes_; }
    Status *localStatus() const { return machineStatus_; }
    StatusFile *statusFile() const { return statusFile_.get(); }
    UsageFile *usageFile() const { return usageFile_.get(); }
    int runningReports() const { return runningReports_; }
    int64_t taskCpuSoftLimit() const { return taskCpuSoftLimit_; }
    int64_t taskCpuHardLimit() const { return taskCpuHardLimit_; }
    // Whether this daemon times the step's wall-clock limits; kept in the
    // status file.
    int wallClockEnforced() const { return wallClockEnforced_; }
    void setWallClockEnforced(int on) { wallClockEnforced_ = on ? 1 : 0; }
    // Whether the step's adapter windows may be given up while it is
    // preempted; kept in the status file.
    int adapter_preemptable() const { return adapterPreemptable_; }
    void set_adapter_preemptable(int on) { adapterPreemptable_ = on ? 1 : 0; }
    // On the step's primary node, the wall-clock limits it has are taken
    // up when the step enters the table.
    void setupWallClock();
    // The wall-clock timers paused and taken up again (the seconds the
    // step had used of its limit), and lengthened by seconds (hard, soft:
    // which of the two).
    int ignoreWallClock();
    int monitorWallClock();
    void adjustWallClock(int64_t seconds, int hard, int soft);

    // ---- Limits (step lock held). The CPU seconds the step's tasks used
    // by the last usage pass; whether it has a task CPU limit; the test of
    // both CPU limits.
    int64_t usedCpuSeconds() const;
    bool jobLimits() const;
    int job_limit_check();
    // An exceeded limit of type (0 hard and 1 soft task CPU, 2 hard and 3
    // soft wall clock) goes to the starter; the hard ones mark the step
    // for vacating. Without a starter the step ends removed.
    void redline_cpu(int type, const char *text, int64_t value, const ZqLimit &limit);

    // The usage the starter reported at the step's end.
    Rusage stepRusage;
    Rusage starterRusage;

    Semaphore statusLock{1, 0};
    Semaphore childrenStatusLock{1, 0};

    // One of the step's three locks (the step lock guards the daemon's
    // fields, statusLock this machine's Status, childrenStatusLock the tree
    // fields), held while the object lives and traced with the caller's
    // label and line. statusLock is taken before the other two.
    enum class Lock { Step, Status, ChildrenStatus };
    class Hold {
      public:
        Hold(StartdStep &step, Lock which, const char *label, bool write = true,
             int line = __builtin_LINE());
        ~Hold();
        Hold(const Hold &) = delete;
        Hold &operator=(const Hold &) = delete;

      private:
        StartdStep &step_;
        Lock which_;
        const char *label_;
        int line_;
        Semaphore &lock_;
    };

    // ---- Network tables of a parallel step (StepNetworkTables.cpp). The
    // tables built here, the partial tables of this node's subtree, the
    // complete tables, and one list per table child of what waits for
    // that child's first report.
    ZqSwitchTableList _final_network_tables;
    ZqSwitchTableList _partial_network_tables;
    ZqSwitchTableList _local_network_tables;
    std::vector<std::unique_ptr<ZqSwitchTableList>> _children_network_tables;
    // The task ids of the whole step that carry rows (every task but the
    // master), from the start order.
    void setNetworkTaskIds(std::vector<int> ids) { networkTaskIds_ = std::move(ids); }
    const std::vector<int> &networkTaskIds() const { return networkTaskIds_; }
    static std::vector<int> rowTaskIds(Step &whole);
    // The tables go along the start order's tree, with the nodes at its
    // top joined under its first node: the node a table goes up to (empty
    // at that root and for a step alone), and the nodes below this one.
    string tableParent() const;
    std::vector<string> tableChildren() const;
    // At the local start: the tables built, loaded at once for a step
    // alone, saved, and the step's start requested (or the step rejected).
    void buildLocalNetworks();
    ZqSwitchAdapter *loadSwitchTable(ZqSwitchTable *t);
    ZqSwitchAdapter *loadEnSwitchTable(ZqSwitchTable *t);
    ZqSwitchAdapter *loadMLSwitchTable(ZqSwitchTable *t);
    // f on every adapter that carries a local table: the adapter f
    // stopped at, or null.
    ZqSwitchAdapter *traverseSwitchTables(StepSwitchTableFunctor &f);
    int adapterType();
    void displaySwitchTables();
    bool areNetworkTablesLoaded();
    bool saveLocalNetworkTables();
    void restoreLocalNetworkTables();
    void processLocalNetworkTables();
    void receivedNetworkTableFromChild(const string &from, ZqSwitchTable *t);
    void sendNetworkTableToChildren(ZqSwitchTable *t);
    void buildNetworkTables(ZqSwitchTable *t);
    void sendNetworkTable(const string &host, ZqSwitchTable *t);
    // At the step's end: its tables unloaded and their windows freed.
    void releaseNetworkTables();

    // The starter's transaction socket, from the starter pid of the first
    // call; and the queue of transactions to it, made at the first call.
    string starterUnixPath();
    MachineStreamQueue *unixStreamQueue();
    // Hands tx to the starter's queue, which owns it from now on. The
    // queue reaches the starter by its socket's path: machine (this one)
    // decides nothing.
    void enQueue(OutboundTransAction *tx, ZqMachine *machine = nullptr);
    // A stream connection to the starter's socket for passed connections
    // ("_pos_sun" of the current starter pid), or null: a failed connect
    // is logged, a socket that cannot be made is not.
    std::unique_ptr<FileDesc> contact_starter();
    // Passes the connection to the starter with the command word code.
    void pass_open_socket(ConnectionStream &stream, int code);

  private:
    // Every machine of the tree, each followed by one blank.
    string hierNodesText() const;
    // The step lets go of its status file object; this machine's Status
    // stops writing to it first.
    void releaseStatusFile();
    // The step's reference on this machine's usage record, traced.
    void holdDispatchUsage(DispatchUsage *usage, const char *label);

    std::mutex starterQueueLock_;
    string starterSocketPath_;
    MachineStreamQueue *starterQueue_ = nullptr;
    std::atomic<int> starterPid_{0};
    std::atomic<int> state_{STARTD_JOB_INITIAL};
    std::atomic<int> flags_;
    string className_;
    int stateTimer_ = 0;
    uid_t userId_ = static_cast<uid_t>(-1);
    string userName_;
    int initiatorCount_ = 0;
    int primaryNode_ = -1;
    // ---- Tree fields (childrenStatusLock).
    int hierLevel_ = -1;
    int hierChildren_ = 0;
    int hierState_ = 17;
    std::atomic<int64_t> pendingCheckTime_{0};
    int hierStatusTime_ = 0;
    string hierParent_;
    std::vector<string> hierNodes_;
    MachineStatusSet hierStatusList;
    MachineStatusSet hierAcctList;
    // Reports counted in the open collection, minus one; -1 when closed.
    int hierReportCount_ = -1;
    std::vector<string> reportedChildren_;
    int hierOrderedState_ = 17;
    int hierVerify_ = 0;
    int acctReportCount_ = -1;
    std::vector<string> acctReportedChildren_;
    std::vector<string> failedChildren_;
    // The open collection holds a job reference (one reopened from the
    // status file after a restart holds none).
    bool collectionRef_ = false;
    struct PendingTreeReport {
        HierarchicalStatusOutboundTransaction *report;
        bool toParent;
        bool last;  // this machine's last report: the step leaves the table
    };
    std::mutex pendingReportsLock_;
    std::vector<PendingTreeReport> pendingReports_;
    // Opens the status collection with state (record 27 saved): the
    // file's answer.
    int openHierarchicalStatus(int state);
    // This node's place in hierNodes_, or -1.
    int treeIndexOf(const string &machine) const;
    Status *machineStatus_ = nullptr;
    std::vector<int> networkTaskIds_;
    int _adapter_type = -1;
    ZqSwitchAdapter *_switch_adapter = nullptr;
    // The loading of t on adapter a (one of the load functions' last
    // steps): the adapter, or null when it failed (the step is rejected).
    ZqSwitchAdapter *loadOn(ZqSwitchAdapter *a, ZqSwitchTable *t, const char *fn);
    std::unique_ptr<StatusFile> statusFile_;
    std::unique_ptr<UsageFile> usageFile_;
    // One reference held; this machine's Status holds the record too.
    DispatchUsage *dispatchUsage_ = nullptr;
    int runningReports_ = 0;
    int64_t taskCpuSoftLimit_ = -1;
    int64_t taskCpuHardLimit_ = -1;
    int ckptValues_[4] = {0, 0, 0, 0};
    int wallClockEnforced_ = 0;
    int adapterPreemptable_ = 0;
    // ---- Stop and resume (step lock).
    bool stopped_ = false;
    bool windowsKept_ = true;
    bool stopDeferred_ = false;
    int resumeRc_ = STOP_RESUME_OK;
    int stopRc_ = STOP_RESUME_OK;
    bool preemptPending_ = false;
    bool initiatorsFreed_ = false;
    int stopCount_ = 0;
    int pendingStateTimer_ = 0;
    // The administrators are told of a failed stop or resume (rc: the
    // stop's or the resume's result).
    void stopResumeErrorMail(bool stopping, int rc);
    std::unique_ptr<WallClockLimit> softWallClock_, hardWallClock_;
    // The job and starter usage when a vacate or kill was ordered.
    std::unique_ptr<std::pair<Rusage, Rusage>> savedUsage_;
};
