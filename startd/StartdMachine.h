// StartdMachine: this daemon's own machine object (the runtime makes every
// machine of the process through StartdMachine::allocate). It carries the
// machine's run policy (starter maxima, run classes and the starters they
// have in use) under the machine lock "Machine"; a configuration read
// installs a new policy and keeps the previous one until the
// reconfiguration has merged its counts into the new one.
#pragma once

#include <memory>
#include <vector>

#include "runtime/config/ZqRunpolicy.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/sync/Semaphore.h"
#include "startd/PolicyScope.h"

class MemorySamples;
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
    // The standard report set marked beside what is marked already, under
    // the machine lock.
    void markReportSet();
    void resetChangebits() { changedFields().clearAll(); }
    // Logs the name of each marked code (its number when it has none).
    void displayChangebits() const;
    // A step changed state at t: the time the machine entered its state.
    void timeStamp(int t);
    // The machine's adapters become the stanza's (the managers hear of
    // them in SendAllAdapters).
    void setAdapters(const std::vector<ZqAdapter *> &adapters);

    // What this daemon knows of its machine, taken from the system at each
    // configuration read: the CPUs online, the architecture and operating
    // system, the time of the configuration, and that it runs.
    void measure(int configTime);
    // The start-up measurement (memory, swap, large pages, subnet, the
    // idle clock), run at each configuration read before initState.
    void reset();
    // The state word, and the time the machine entered it.
    void initState();
    // "None" without starters, else "Idle", "Running" or "Busy" by the
    // starters in use; the caller holds the machine lock.
    void getStateInfo(string &state) const;
    // Every poll: memory (on the first poll and while idle), disk, the
    // keyboard idle time and the load average.
    void evaluateLoad();
    // Before every report and every step's start: the memory figures.
    void memoryRealVirtual();
    // Before every report: the configuration time, the state word, the
    // starters in use and the custom metric.
    void evaluateConfig();
    // The custom metric command's exit code; 1 when it cannot be parsed or
    // started or a signal ended it.
    static int forkCustomMetric(const string &command);
    // The keyboard idle time: the least of the logged-in terminals' and
    // the activity devices' idle times, the time since the last X event,
    // and the last idle time carried forward on the clock.
    int userIdleTime();
    int userIdleTimeAt(int now);
    // A keyboard or pointer event at t (XEvent).
    void xEventAt(int t);
    // Where the measurements look: the memory samples, the utmp file and
    // the device directory (fixture trees stand in for them in tests).
    void setMeasurementSources(MemorySamples *samples, const string &utmpPath,
                               const string &devDir);
    void setActivityDevices(const string &first, const string &second);

    // The drain mark of the named run classes ("allclasses" first: every
    // class) set or cleared; unknown names are passed over. The run
    // classes are marked for the next report and the configuration time
    // the machine reports is refreshed.
    void drain_class(const std::vector<string> &classes);
    void resume_class(const std::vector<string> &classes);

    // The marks of a round of reports (one to each manager): the fields
    // marked since the last round; the standard report set is marked for
    // the next one.
    BitVector takeReportMarks();
    // The machine report (StartdInfo): the machine's group instance, then
    // the machine's name and those of its fields that the marks name.
    int routeStartdInfo(ZqStream &s, const BitVector &marks);
    int encode(ZqStream &s) override;

    // The daemon's own rules for the fields it measures: memory is kept in
    // MB (free real memory given in KB, rounded half up), the level delay
    // as a running mean; each marks its code only when the value changes.
    void set_free_real_memory(int64_t kb) override;
    void set_hierarchical_level_delay(double delay) override;

    // The CPU inventory, each evaluation under the machine lock: the
    // available CPUs, NUMA nodes, cores and the SMT state, each marking its
    // change bit when it changed (SMT: when it changed outside this daemon).
    static constexpr int kCpusChanged = 25155;
    static constexpr int kMcmsChanged = 25156;
    static constexpr int kSmtChanged = 25163;
    static constexpr int kLastVersionWithoutSmtFields = 139;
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

    // Whether the step may run here: the START expression, evaluated for
    // the step and this machine, is true (a START that cannot be evaluated
    // is logged and refuses the step). The lock is taken here.
    bool jobMatch(StartdStep *step);
    // The machine's attributes and the SUSPEND, CONTINUE, VACATE and KILL
    // expressions for one policy pass, under the lock.
    StartdPolicy policy();

  private:
    // The inventory evaluated, and the CPUs it offers as the machine's
    // count when it found any (whether it did); the lock held.
    bool refreshCpus();
    // Set on the thread that encodes a machine report.
    static thread_local const BitVector *reporting_;
    void markClasses(const std::vector<string> &classes, bool drain);
    void markStandardSet();
    // The memory figures of the current sample, each through its setter.
    void setMemoryFigures();
    Semaphore lock_{1, 0};
    MemorySamples &samples() const;
    MemorySamples *samples_ = nullptr;
    // Empty: the configuration's UTMP_FILE.
    string utmpPath_;
    string devDir_{"/dev"};
    std::vector<string> activityDevices_{string(), string()};
    int firstEvaluation_ = 1;
    // START without a step as the last poll found it.
    int startExpressionValue_ = 1;
    // The machine's attributes as the policy expressions name them, as
    // this daemon last measured them: a step's order brings the machine's
    // fields as its sender knew them, which the expressions do not take.
    ExprAttributes measured_;
    void keepMeasured();
    void keepMeasuredMemory();
    // Whether the poll's START test without a step asks for a report: it
    // cannot be evaluated, or its value changed (kept); the lock held.
    bool startExpressionChanged();
    int lastXEventTime_ = 0;
    int userIdleTime_ = 86400;
    int userIdleComputedAt_ = 0;
    std::unique_ptr<ZqRunpolicy> runPolicy_;
    std::unique_ptr<ZqRunpolicy> previous_;
};
