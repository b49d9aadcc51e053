// Job commands that travel down the tree of execution daemons: the payload
// StartdJobCmd, delivered on every machine a job-queue daemon names, acts
// on the step it names and answers through the communique's completion
// word. Verify (55) is served; the other tree commands are not served by
// this daemon yet and are taken without effect, as before.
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

  private:
    void verifyJob(int &completion);

    StartdStep *step_ = nullptr;  // the active step, with a reference
};
