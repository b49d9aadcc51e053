// A step of the registry found by id, held with a reference and its write
// lock for the life of the object (both let go in that order at its end);
// null when the id names no step. At its end the thread also gives up the
// global thread control: what is left of the order, the wait for its
// stores' durability and the answer, needs none, and the other orders'
// stores share that sync instead of waiting for it one after another.
#pragma once

#include "runtime/sync/Thread.h"
#include "schedd/LmDaemon.h"
#include "schedd/ScheddStep.h"

class LockedStep {
  public:
    LockedStep(LmDaemon &daemon, const string &id, const char *label) : label_(label) {
        record_ = daemon.registry().findStep(id, label);
        if (record_ && !record_->step()) {
            record_->rel_stepRef(label);
            record_ = nullptr;
        }
        if (record_) record_->Lock(label);
    }
    ~LockedStep() {
        if (record_) {
            record_->UnLock(label_);
            record_->rel_stepRef(label_);
        }
        Thread::loseControl();
    }
    LockedStep(const LockedStep &) = delete;
    LockedStep &operator=(const LockedStep &) = delete;

    ScheddStep *record() const { return record_; }

  private:
    const char *label_;
    ScheddStep *record_ = nullptr;
};
