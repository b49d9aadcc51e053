// ParallelMgr: the job manager of a parallel step (step type 1). Every
// machine of the step runs one; the one whose machine runs the master task
// fetches the whole job and starts the master task on InitiateExecutable.
// Every one of them, once set up, opens the socket for passed connections
// and starts a task for each request passed to it (PassOpenSocketStartd
// 76 for one task id, SpawnParallelTaskManager 130 for all tasks of the
// machine); an exited task's instance is ready again for a later request.
#pragma once

#include <signal.h>

#include <vector>

#include "starter/JobMgr.h"

class ConnectionStream;

class ParallelMgr : public JobMgr {
  public:
    explicit ParallelMgr(Job *job) : JobMgr(job) {}
    ~ParallelMgr() override;
    const char *jobType() const override { return "PARALLEL"; }
    int hardLimitSignal() override { return SIGTERM; }
    int getFullJob(string &message) override;
    void initiateExecOrder() override;
    void runSlaveTask(int fd, int command) override;
    void taskCompletes() override;
    void terminateTasks(int sig) override;
    // A parallel step is never stopped by a suspend order.
    void suspendOrder() override {}
    // Master starter: the host list (entry n names the machine of task n)
    // written to the machine file as the user, one name a line.
    int buildHostList(string &message) override;

  protected:
    void setupComplete() override;
    // Removes the machine file, then the base clean-up.
    void cleanupJob() override;
    string machineFilePath() const;
    // MPICH steps leave the file's mode as created.
    virtual bool sharedMachineFile() const { return true; }
    virtual void readyTasks() { statusMgr_.readyTasks(); }
    // Whether the master task runs on this machine: an instance of it is
    // bound to this machine, or to none (a step of one machine).
    bool masterHere() const;
    // Starts command for instance (null: every ready instance) as the
    // user, its standard streams on stdio when given; 0, or -errno.
    int startTask(TaskInstance *instance, const string &command, int stdio);
    // The task process itself, listed first among the processes; null and
    // -errno in rc when it could not be started.
    StarterProcess *spawnTask(TaskInstance *instance, const string &command, int stdio, int &rc);
    // Sends one record holding value.
    static bool answer(ConnectionStream &s, int value);
    TaskInstance *firstReady() const;

    // The whole job, fetched by the master starter (every machine's tasks).
    Job *fullJob_ = nullptr;
    std::vector<string> hostList_;
};
