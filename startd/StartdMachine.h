// StartdMachine: this daemon's own machine object (the runtime makes every
// machine of the process through StartdMachine::allocate). It carries the
// machine's run policy (starter maxima, run classes and the starters they
// have in use) under the machine lock "Machine"; a configuration read
// installs a new policy and keeps the previous one until the
// reconfiguration has merged its counts into the new one.
#pragma once

#include <memory>

#include "runtime/config/ZqRunpolicy.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/sync/Semaphore.h"

class StartdStep;

class StartdMachine : public ZqMachine {
  public:
    // The change bit of the run classes (drain marks, starters in use).
    static constexpr int kRunClassesChanged = 25034;
    // The run policy's count of prestarted starters, when it was clamped.
    static constexpr int kPrestartedStartersChanged = 29013;

    // A new machine starts with the standard report set marked.
    explicit StartdMachine(const string &name = string()) : ZqMachine(name) { setChangebits(); }
    static ZqMachine *allocate() { return new StartdMachine; }
    // The registered machine of the daemon's stanza with a reference for
    // the caller, or null.
    static StartdMachine *local(const char *label);

    // The machine lock, traced (flag 32).
    void lock(const char *label);
    void unlock(const char *label);

    // The callers hold the machine lock.
    ZqRunpolicy *runPolicy() const { return runPolicy_.get(); }
    // The new policy becomes the current one; the current one is kept as
    // the previous one (a previous one still kept goes).
    void setCurrentRunpolicy(std::unique_ptr<ZqRunpolicy> policy);
    std::unique_ptr<ZqRunpolicy> takePreviousRunpolicy() { return std::move(previous_); }
    // A code marks the bit of its index (code minus the base, minus 1); one
    // outside the set is ignored.
    void setChangebit(int code) { changedFields().set(code); }
    // Clears every bit and marks the standard report set: the fields every
    // report carries, and the feature list for a machine without a group
    // or in a group whose name begins with "+".
    void setChangebits();
    void resetChangebits() { changedFields().clearAll(); }
    // Logs the name of each marked code (its number when it has none).
    void displayChangebits() const;
    // A step changed state at t: the time the machine entered its state.
    void timeStamp(int t);

    // What this daemon knows of its machine, taken from the system at each
    // configuration read: the CPUs online, the architecture and operating
    // system, the time of the configuration, and that it runs.
    void measure(int configTime);
    // The machine report (StartdInfo): the machine's group instance, then
    // the machine with the fields measure sets, and nothing this daemon
    // does not know (the managers keep their own values of those).
    int routeStartdInfo(ZqStream &s);
    int encode(ZqStream &s) override;

    // The CPU inventory, each evaluation under the machine lock: the
    // available CPUs, NUMA nodes, cores and the SMT state, each marking its
    // change bit when it changed (SMT: when it changed outside this daemon).
    static constexpr int kCpusChanged = 25155;
    static constexpr int kMcmsChanged = 25156;
    static constexpr int kSmtChanged = 25163;
    static constexpr int kPCoresChanged = 25164;
    void evaluateCPU();
    void evaluateMCM();
    void evaluatePCore();
    void evaluateSMT();
    // The four in that order.
    void evaluateCpuInventory();
    // 0, with the SMT state the threads show now in state.
    int buildSmtOrigState(SmtStateType *state);
    // At start-up: the SMT state found becomes the boot and current one.
    void initSmtState();
    // The current SMT state, read under the machine lock.
    SmtStateType smtState();

    // Whether the step may run here: the START expression and the
    // machine's requirements are not evaluated by this daemon, so every
    // step matches.
    bool jobMatch(StartdStep *) const { return true; }

  private:
    // The inventory evaluated, and the CPUs it offers as the machine's
    // count when it found any (whether it did); the lock held.
    bool refreshCpus();
    // Set on the thread that encodes a machine report.
    static thread_local bool reporting_;
    Semaphore lock_{1, 0};
    std::unique_ptr<ZqRunpolicy> runPolicy_;
    std::unique_ptr<ZqRunpolicy> previous_;
};
