// JobMgr: carries one step from start to end as a chain of stages: the
// prolog, the set-up, the user environment prolog, the privilege check of
// the standard files, the master task, the task-end report, the user
// environment epilog, the epilog and the final status, after which the
// starter exits with 0. A stage either goes straight on or starts a child
// and continues in that child's exit handler. Orders from outside
// (vacate, remove, kill, reject, complete, suspend, resume, limits) cut in
// at any point and steer the chain to its clean-up stages.
#pragma once

#include <signal.h>

#include <memory>
#include <vector>

#include "lib/UiList.h"
#include "runtime/base/String.h"
#include "runtime/process/Timer.h"
#include "runtime/sync/Semaphore.h"
#include "starter/Environment.h"
#include "starter/RunDirectory.h"
#include "starter/StatusMgr.h"

class Credential;
class Job;
class JobMgr;
class StarterProcess;
class StatusFile;
class Step;
class StepVars;
class Task;
class TaskInstance;

class ExitTimerEvent : public SynchronizationEvent {
  public:
    explicit ExitTimerEvent(JobMgr *owner) : owner_(owner) {}
    void post_ready() override;

  private:
    JobMgr *owner_;
};

// The order that follows a signal to the step once the pause is over.
class PausedOrderEvent : public SynchronizationEvent {
  public:
    explicit PausedOrderEvent(JobMgr *owner) : owner_(owner) {}
    void post_ready() override;

  private:
    JobMgr *owner_;
};

class JobMgr {
  public:
    explicit JobMgr(Job *job);
    virtual ~JobMgr();
    JobMgr(const JobMgr &) = delete;
    JobMgr &operator=(const JobMgr &) = delete;

    virtual const char *jobType() const = 0;
    virtual void sendStartupMail() {}
    virtual int hardLimitSignal() { return SIGKILL; }
    virtual void initMasterTask(StarterProcess *p);
    virtual void terminateTasks(int sig);
    virtual void taskCompletes() { cleanupJob(); }
    // The whole job of the step: the one received serves; 1 with the
    // message when the step cannot be run.
    virtual int getFullJob(string &) { return 0; }
    // Before the prolog: the machines of the step's tasks where a manager
    // needs them; 1 with the message when the step cannot be run.
    virtual int buildHostList(string &) { return 0; }
    // InitiateExecutable: a parallel step's master task may start.
    virtual void initiateExecOrder() {}
    // A task's connection passed by the execution daemon with its command
    // word; the manager owns fd (the base closes it).
    virtual void runSlaveTask(int fd, int command);

    int runJob();
    int jobRecovery();

    // Orders.
    void vacateOrder();
    void removeOrder();
    void killOrder();
    void rejectOrder(const string &reason);
    void completeOrder();
    virtual void suspendOrder();
    void resumeOrder();
    void flushOrder() {}
    void signalStep(int sig);
    // Signals the step and gives the tasks a pause to end on it before
    // order (vacate, remove or kill) follows; a step that ends in the pause
    // ends as the order would have ended it.
    enum class PausedOrder { None, Vacate, Remove, Kill };
    void signalThenOrder(int sig, PausedOrder order);
    void runPausedOrder();
    void signalMaster(int sig);
    void hardLimitExceeded(int type);
    void softLimitExceeded(int type);
    void killStep();
    void terminateStep(int sig);
    void childStartupFailure(int pid, const string &message);
    // Whether pid is one of the live children.
    bool isChild(int pid);

    // Exit handlers (StarterProcess::terminated).
    void prologExit(StarterProcess *p);
    void uePrologExit(StarterProcess *p);
    void checkPrivExit(StarterProcess *p);
    void masterTaskExit(StarterProcess *p);
    // A task process started on a passed connection ended.
    void taskExit(StarterProcess *p);
    // What a manager does with a task's end before the step goes on.
    virtual void taskEnded(StarterProcess *) {}
    void epilogExit(StarterProcess *p);
    void ueEpilogExit(StarterProcess *p);
    void uePrologLine(const string &line);

    // Child side: runs in a forked child before its program.
    int initProlog();
    int initCheckPriv();
    [[noreturn]] void runUserChild(StarterProcess *p);
    [[noreturn]] void startupFailure(const string &message);

    Job *job() const { return job_; }
    Step *step() const { return step_; }
    StatusMgr &statusMgr() { return statusMgr_; }
    Environment &environment() { return env_; }
    StatusFile *statusFile() const { return statusFile_.get(); }
    string prologPath() const;
    string epilogPath() const;
    string uePrologPath() const;
    string ueEpilogPath() const;
    int processCount() const { return processes_.count(); }

  protected:
    void stepError(const string &message, int code);
    void runProlog();
    void continueSetup();
    // Stages the master task's executable in the step's run directory;
    // 0 to go on, 1 when the step has failed.
    int masterSetup();
    void runUeProlog();
    void prologsComplete() { runCheckPriv(); }
    void runCheckPriv();
    virtual void setupComplete();
    // The dispatcher serves orders while a stage sends: true (logged) when
    // one has ended the step, and the stage must then start nothing.
    bool endedWhileSending(const char *next);
    void runMaster();
    virtual void cleanupJob();
    void runUeEpilog();
    void runEpilog();
    void stepComplete();
    void cleanupStdErr();
    void terminateProcesses(int sig);
    // Ends the step in order's state (logged, as the order's own line
    // says); false when the step had already ended.
    bool endAs(PausedOrder order);
    // The user's program starts: the child does its own identity switch.
    int startAsUser(StarterProcess *p, const std::vector<string> &argv,
                    const std::vector<string> &env, int in = -1, int out = -1, int err = -1);
    int startAsAdministrator(StarterProcess *p, const string &path);
    void addProcess(StarterProcess *p) { processes_.insert_first(p); }
    StarterProcess *removeProcess(StarterProcess *p);
    void armExitTimer();
    string forkMessage(const char *what, int err);
    bool fetchCredentials();
    string catalog(int set, int number, const char *fallback, ...);

    Job *job_;
    Step *step_;
    std::unique_ptr<StatusFile> statusFile_;
    StatusMgr statusMgr_;
    Task *masterTask_;
    UiList<StarterProcess> processes_;
    Environment env_;
    Timer exitTimer_;
    ExitTimerEvent exitEvent_{this};
    PausedOrder pausedOrder_ = PausedOrder::None;
    Timer pauseTimer_;
    PausedOrderEvent pauseEvent_{this};
    const char *programName_;
    StarterProcess *uePrologProcess_ = nullptr;
    string checkPrivOutput_;
    string runDir_;
    RunDirectory runDirectory_;
    string stagedExecutable_;
    string machineName_;
};
