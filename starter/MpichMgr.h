// MpichMgr: the job manager of an MPICH parallel step (step-variable flag
// MPICH). Tasks come only as spawns (SpawnMpichParallelTaskCmd 167): the
// starter opens with 1 on the master task's machine (0 elsewhere), reads
// the command and whether the task's standard streams are to be the
// connection, and answers 0 started, -7 no ready instance, -9 the step has
// ended. A task started without its streams on the connection appends to
// the step's standard files.
#pragma once

#include "starter/ParallelMgr.h"

class MpichMgr : public ParallelMgr {
  public:
    explicit MpichMgr(Job *job) : ParallelMgr(job) {}
    ~MpichMgr() override;
    const char *jobType() const override { return "MPICH PARALLEL"; }
    void runSlaveTask(int fd, int command) override;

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
};
