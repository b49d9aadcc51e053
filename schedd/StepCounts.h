// StepCounts: the job-queue daemon's step counters, one per counted step
// state and one for held steps. The registry keeps them under count_lock;
// the daemon copies them into its machine data for the central manager
// and the resource manager, and a draining daemon is idle once running,
// pending, starting and remove-pending are all 0.
#pragma once

struct StepCounts {
    int idle = 0;
    int pending = 0;
    int starting = 0;
    int running = 0;
    int removePending = 0;
    int completed = 0;
    int removed = 0;
    int notRun = 0;
    int state15 = 0;
    int preempted = 0;
    int preemptPending = 0;
    int resumePending = 0;
    // Steps on user or system hold while idle, pending, starting, running,
    // remove-pending or in state 15.
    int held = 0;

    // The counter of a step state; null for a state without one.
    int *counterOf(int state);
    // Whether a step held in its step variables counts as held in state.
    static bool holdCountsIn(int state);

    bool operator==(const StepCounts &) const = default;
};
