// One wall-clock limit of a step on its primary node: a timer that, when
// it runs out, tells the central manager, which decides what becomes of
// the step (its answer comes back as StepLimit). The timer only reads
// its own copy of the step id.
#pragma once

#include <cstdint>

#include "runtime/base/String.h"
#include "runtime/process/Timer.h"

class WallClockLimit : public SynchronizationEvent {
  public:
    // type: 2 hard, 3 soft.
    WallClockLimit(const string &stepId, int type, int64_t seconds);
    ~WallClockLimit() override;
    void post_ready() override;
    Timer timer;
    int type() const { return type_; }

  private:
    string stepId_;
    int type_;
};
