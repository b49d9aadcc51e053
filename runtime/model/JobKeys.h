// JobKeys: a job-queue daemon's pool of job keys, the 65,536 keys of the
// range the resource manager gave it, with the keys found in use twice.
#pragma once

#include "lib/UiList.h"
#include "runtime/model/BitVector.h"
#include "runtime/model/Context.h"

class JobKeys : public Context {
  public:
    static constexpr int kKeyCount = 65536;

    JobKeys() = default;
    ~JobKeys() override;

    Semaphore &lock() { return lock_; }
    BitVector &keys() { return keys_; }
    // Records a key found in use twice; the pool keeps its own copy.
    void addDuplicate(int key) { duplicates_.insert_last(new int(key)); }
    const UiList<int> &duplicates() const { return duplicates_; }

    // The first key of the range the resource manager gave; until it has
    // given one the pool has no valid keys.
    void setJobKeyBase(int base);
    int jobKeyBase();
    bool valid();

  private:
    Semaphore lock_{1, 0};
    UiList<int> duplicates_;
    BitVector keys_{0, kKeyCount};
    int base_ = 0;
    bool valid_ = false;
};
