// The payloads of the tree that act on a running step: StartdJobCmd (a job
// command of the job-queue daemon: remove files, kill, verify, vacate,
// complete, preempt, resume, remove, accounting marks, signal) and
// StartdMasterPort (the port and host of a parallel step's master task),
// delivered on every machine of the step. A job command answers through
// the communique's completion word; a command whose effect the step was
// already ordered to produce, or that finds the step ended, leaves it
// alone.
#pragma once

#include "runtime/model/HierarchicalData.h"

class StartdStep;

class StartdJobCmd : public HierJobCmd {
  public:
    static HierJobCmd *allocStartdJobCmd();
    int deliver(Semaphore *done, int &completion, HierarchicalCommunique &communique) override;

    // Completion words of a delivered job command.
    static constexpr int kTaken = 3;
    static constexpr int kNoStepData = 8;
    static constexpr int kEndedHere = 16;

    // Whether a command's effect is still to be produced on the step; a
    // command that is marks the step with it (childrenStatusLock held).
    static bool admit(StartdStep &step, int command);

  private:
    void act(int &completion);
    void removeStep();
    void completeJob(int &completion);
    void vacateJob(int &completion, const int *signalValue);
    void killJob(int &completion, const int *signalValue);
    void verifyJob(int &completion);
    void rmStartdFiles();
    void preemptJob();
    void resumeJob();
    // The kept status file of the step in the terminated directory.
    string terminatedPath() const;

    StartdStep *step_ = nullptr;  // the step, with a reference
};

class StartdMasterPort : public HierMasterPort {
  public:
    static HierMasterPort *allocStartdMasterPort();
    int deliver(Semaphore *done, int &completion, HierarchicalCommunique &communique) override;
};
