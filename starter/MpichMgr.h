// MpichMgr: the job manager of an MPICH parallel step (step-variable flag
// MPICH). Tasks come only as spawns (SpawnMpichParallelTaskCmd 167): the
// starter opens with 1 on the master task's machine (0 elsewhere), reads
// the command and whether the task's standard streams are to be the
// connection, and answers 0 started, -7 no ready instance, -9 the step has
// ended. A task started without its streams on the connection appends to
// the step's standard files.
#pragma once

#include <vector>

#include "starter/ParallelMgr.h"

class MpichMgr : public ParallelMgr {
  public:
    explicit MpichMgr(Job *job) : ParallelMgr(job) {}
    ~MpichMgr() override;
    const char *jobType() const override { return "MPICH PARALLEL"; }
    void runSlaveTask(int fd, int command) override;

    void taskEnded(StarterProcess *p) override;
    // The master starter counts the step's task exits (task id, wait
    // status, machine, limit flag); a task ended by a signal ends the step.
    void processTaskStatus(int taskId, int status, const string &host, int limit);

  protected:
    void setupComplete() override;
    bool sharedMachineFile() const override { return false; }

  private:
    // The manager process the master machine's spawner names.
    int managerPid_ = -1;
    // On the master machine, the first connection of a task started
    // without its streams stays open until the step ends.
    int keptConnection_ = -1;
    bool unforwardedStart_ = false;
    std::vector<unsigned> exitStatuses_;
    int completedCount_ = 0;
    bool mpichCompleted_ = false;
    bool terminateSent_ = false;

    // Every task counted: the kept connection closed and, when a task was
    // started without its streams, the manager process ended.
    void completeMpichStep();
    // Asks the job-queue daemon, once, to end the step.
    void removeStep(const string &message);
};
