// StatusMgr: the keeper of a step's state on this machine. It holds this
// machine's Status record of the step and the states of the step's task
// instances, turns the end of each child process into state changes and
// messages, saves what a recovery starter needs in the step's status file,
// and sends StarterStatus (63) to the execution daemon when the state
// moves.
#pragma once

#include <functional>

#include "runtime/base/String.h"

class JobMgr;
class Status;
class StatusFile;
class Step;
class StarterProcess;
class Task;
class TaskInstance;

// Status-file items the starter writes or reads.
namespace StepItem {
constexpr int EPILOG_PENDING = 8;
constexpr int UE_EPILOG_PENDING = 9;
constexpr int SWITCH_TABLE_LOADED = 10;
constexpr int RSET_ALLOCATED = 25;
constexpr int ADAPTER_WINDOWS = 104;
constexpr int RSET_NAME = 106;
constexpr int SCHEDD_HOST = 107;
// The checkpoint data: pending flag, start time, end time, return code.
constexpr int CKPT_PENDING = 19;
constexpr int CKPT_RETURN_CODE = 22;
constexpr int USER_VARIABLE = 102;
constexpr int ENVIRONMENT = 103;
}  // namespace StepItem

// Task-instance states as the starter reports them.
namespace TaskState {
constexpr int INITIAL = 0;
constexpr int READY = 1;
constexpr int RUNNING = 2;
constexpr int EXITED = 3;
constexpr int REJECTED = 4;
constexpr int REMOVED = 5;
constexpr int VACATED = 6;
constexpr int SYSTEM_REMOVED = 7;
}  // namespace TaskState

// The step's master task: the task of type master, else the first task
// (a serial step's only program).
Task *masterTaskOf(Step *step);
// Every task instance of every task of every node, in list order.
void forEachTaskInstance(Step *step, const std::function<void(TaskInstance *)> &fn);

class StatusMgr {
  public:
    StatusMgr(Step *step, StatusFile *file, JobMgr *mgr);

    Status *statusRec();
    void stepInitialization();
    // A step that runs afresh has no checkpoint yet: its checkpoint items
    // are saved as 0.
    void saveNoCheckpoint();
    void prologProcessingStarted() { runEpilog(1); }
    void uePrologProcessingStarted() { runUeEpilog(1); }
    void runEpilog(int flag);
    void runUeEpilog(int flag);
    bool prologComplete(StarterProcess *p);
    bool uePrologComplete(StarterProcess *p);
    int processStartupFailed(StarterProcess *p, const string &message);
    // State 2 and every task ready, then the status; 1 when the send failed.
    int setupComplete();
    void taskStarted(TaskInstance *instance);
    void masterRunning(TaskInstance *instance);
    void masterTaskCompleted(StarterProcess *p);
    // Parallel steps: one process runs every ready instance of this
    // machine; a task process ended; every exited instance ready again.
    void allTasksStarted();
    void taskCompleted(StarterProcess *p);
    void readyTasks();
    void mpichTaskStarted(TaskInstance *instance);
    bool isPreempted() { return preempted(); }
    void softLimitExceeded(const string &message, int count);
    void stepTerminated(int code);
    void stepTerminated(const string &message, int code);
    void epilogComplete(const string &message);
    void ueEpilogComplete(const string &message);
    void epilogComplete(StarterProcess *p);
    void ueEpilogComplete(StarterProcess *p);
    void stepSuspended();
    void stepResumed();
    void stepPreempt();
    void stepUnpreempt();
    bool sendStatusStartd();
    void stepComplete();
    int restore();
    int saveScheddHost(const string &host);
    // The step's state and whether it is terminated (false without a record).
    int state();
    bool terminated();
    void setMessage(const string &text, int level);

    int epilogPending() const { return epilogPending_; }
    int ueEpilogPending() const { return ueEpilogPending_; }
    int startedTasks() const { return startedTasks_; }
    // A task limit was exceeded (the flag a task's exit report carries).
    int limitFlag() const { return softLimit_; }
    void setCredentialProblem() { credentialProblem_ = 1; }
    bool checkpointInProgress() const { return ckptInProgress_ != 0; }

  private:
    void changeStepState(int code);
    void changeTaskState(TaskInstance *instance, int code);
    void setTasksStatus(int code);
    bool preempted();
    bool allInstancesIn(int state);
    void logExit(const char *line, int status);
    // The ended child's usage goes into the step's job usage.
    void accumUsage(StarterProcess *p);
    bool prologSucceeded(int status, const string &path, const char *signalText);
    void message(int level, int number, const char *fallback, ...);

    int prologState_ = 0;
    int uePrologState_ = 0;
    int prologStatus_ = 0;
    int uePrologStatus_ = 0;
    int epilogPending_ = 0;
    int ueEpilogPending_ = 0;
    int switchTableLoaded_ = 0;
    int rsetAllocated_ = 0;
    int startedTasks_ = 0;
    int softLimit_ = 0;
    int credentialProblem_ = 0;
    Step *step_;
    Status *status_ = nullptr;
    int beforePreempt_ = 0;
    int beforeSuspend_ = 0;
    StatusFile *file_;
    JobMgr *mgr_;
    int ckptInProgress_ = 0;
    string rsetName_;
};
