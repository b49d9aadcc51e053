// The CPU-affinity table at the steps' road: the reservation at the entry
// into the starter table, the pin of the starter at its start, the freeing
// at its reaping and at the step's removal, the give-back at a rejection.
// Each does nothing unless CPU_AFFINITY is "PHYSICAL" or "LOGICAL".
#pragma once

class StartdStep;

namespace StepCpus {
// 1, or -2 when no CPU was free and the step was rejected with code 25. A
// step whose starter runs already (taken up after a restart) holds the
// entry its starter's mask matches.
int reserve(StartdStep *step);
// The step's starter has just been started.
void pin(StartdStep *step);
void starterReaped(int pid);
void stepLeaves(StartdStep *step);
void rejected(StartdStep *step, int code);
}  // namespace StepCpus
