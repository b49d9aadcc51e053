// StarterTable: the register of the steps active on this machine. It holds
// one reference on the job of every step it lists; look-ups answer a step
// with a reference of the caller's. The table lock ("starter table") is
// never held while a step lock is requested.
#pragma once

#include <vector>

#include "runtime/base/String.h"
#include "runtime/sync/Semaphore.h"

class StartdStep;

class StarterTable {
  public:
    StarterTable() = default;
    ~StarterTable();
    StarterTable(const StarterTable &) = delete;
    StarterTable &operator=(const StarterTable &) = delete;

    // Enters an accepted step: 1, or -2 when another active step has its
    // job key.
    int addEntry(StartdStep *step);
    // The active step of that id with a reference for the caller (label),
    // or null.
    StartdStep *getEntry(const string &stepId, const char *label);
    // The step whose starter has that pid, with a reference, or null.
    StartdStep *findByStarter(int pid, const char *label);
    // Takes the step out of the table (its reference is released).
    void removeEntry(StartdStep *step);
    // Whether an active step has the job key (-1 never counts); the caller
    // holds the table lock.
    bool duplicateJobKey(int key) const;
    // Sends sig to the starter of every listed step.
    void kill_starters(int sig);
    int count();

  private:
    void lock(const char *label);
    void unlock(const char *label);

    Semaphore lock_{1, 0};
    std::vector<StartdStep *> steps_;
};
