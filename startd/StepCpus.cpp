/*
 * Passes the stages of a step's life on to the CPU-affinity table, which is looked up afresh on
 * each call. Without a daemon object or with affinity off there is no table, and reserve then
 * answers 1.
 */
#include "startd/StepCpus.h"

#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "startd/StepStart.h"

namespace {
constexpr int kNoCpuFree = 25;

StartdLinuxCpuAffinity *table() {
    Startd *d = Startd::theStartd;
    return d && d->cpuAffinityOn() ? d->cpuAffinity() : nullptr;
}
}  // namespace

namespace StepCpus {

int reserve(StartdStep *step) {
    StartdLinuxCpuAffinity *t = table();
    if (!t) return 1;
    const int count = t->reserveCpu(step->id().c_str());
    if (count == -1) {
        StepStart::rejectJob(step, kNoCpuFree);
        return -2;
    }
    // A nonzero pid means the starter already runs, so its entry is recovered from that process.
    if (count >= 0 && step->starterPid() != 0)
        t->recoverCpu(step->id().c_str(), step->starterPid());
    return 1;
}

void pin(StartdStep *step) {
    if (StartdLinuxCpuAffinity *t = table()) t->setAffinity(step->id().c_str(), step->starterPid());
}

void starterReaped(int pid) {
    if (StartdLinuxCpuAffinity *t = table()) t->clearAffinity("UNSPEC", pid);
}

void stepLeaves(StartdStep *step) {
    if (StartdLinuxCpuAffinity *t = table())
        t->clearAffinity(step->id().c_str(), step->starterPid());
}

void rejected(StartdStep *step, int code) {
    // With this code reserve obtained no CPU, so there is nothing to give back.
    if (code == kNoCpuFree) return;
    if (StartdLinuxCpuAffinity *t = table()) t->releaseCpu(step->id().c_str());
}

}  // namespace StepCpus
