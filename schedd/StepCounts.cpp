/*
 * Maps a step's numeric state to the counter that tallies it, as a pointer into the same object so
 * that a caller can change it in place, and tells in which states a hold is counted too.
 */
#include "schedd/StepCounts.h"

int *StepCounts::counterOf(int state) {
    switch (state) {
        case 0:
            return &idle;
        case 1:
            return &pending;
        case 2:
            return &starting;
        case 3:
            return &running;
        case 6:
            return &removePending;
        case 8:
            return &completed;
        case 10:
            return &removed;
        case 13:
            return &notRun;
        case 15:
            return &state15;
        case 20:
            return &preempted;
        case 21:
            return &preemptPending;
        case 22:
            return &resumePending;
        default:
            return nullptr;
    }
}

// States not listed, unknown ones included, answer false: a held step counts in state 15 but not
// in 8 or 20.
bool StepCounts::holdCountsIn(int state) {
    switch (state) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 6:
        case 15:
            return true;
        default:
            return false;
    }
}
