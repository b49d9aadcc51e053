// ResMgrDaemon: the resource manager's process object. It keeps the
// cluster-wide view: a record of every machine (ResMgrMachine), the job and
// step trees, the job-key ranges of the job-queue daemons and the schedulers
// registered for events, and runs start-up, reconfiguration and shutdown.
// ResMgrDaemon::theResMgr points to it while the process lives.
//
// Locks, always in this order: "Configuration"; "job_key_set_manager"
// (alone, released before the rest); the Update Queues lock; the machine
// walk; one machine's lock; "scheduler_registrations".
#pragma once

#include <atomic>
#include <vector>

#include "lib/UiList.h"
#include "resmgr/JobKeySetManager.h"
#include "resmgr/JobStepStore.h"
#include "resmgr/RmdSchedulerRegistrationManager.h"
#include "runtime/process/Timer.h"
#include "runtime/process/ZqNetProcess.h"
#include "runtime/sync/Semaphore.h"

class Job;
class ResMgrMachine;
class SchedulerRegistration;
class ZqMachine;

// The liveness monitor's timer: every MACHINE_UPDATE_INTERVAL seconds.
class MonitorMachines : public IntervalTimer {
  public:
    MonitorMachines() = default;
    ~MonitorMachines() override { stop(); }

  protected:
    // One pass of the liveness monitor with the period in seconds.
    void do_action() override;
};

class ResMgrDaemon : public ZqNetProcess {
  public:
    static constexpr const char *kUpdateQueuesLock = "Update Queues";
    static constexpr const char *kJobKeysLock = "job_key_set_manager";
    static constexpr const char *kMachineSync = "MachineSync";

    ResMgrDaemon();
    ~ResMgrDaemon() override;

    static ResMgrDaemon *theResMgr;
    // Machine::_allocFcn of this process.
    static ZqMachine *allocResMgrMachine();

    int initialize(int argc, char **argv) override;
    void config() override;
    void init_params() override;
    void set_sigs() override;
    void startThreads() override;
    [[noreturn]] void shutdown() override;
    void exit(int status) override;
    void reconfig();
    // One pass of the liveness monitor: machines whose daemons and region
    // managers that have been silent for more than interval seconds.
    void monitor_machines(int interval);

    const char *netprocessService() override;
    int netprocessStreamPort() override;
    int netprocessDgramPort() override { return 0; }
    // "resd_unix_stream" in the communication directory (the configured
    // COMM, else the spool directory), built once.
    const char *netprocessUnixPath() override;
    const char *myName() override;
    const char *myDebugName() override { return "resd_debug"; }
    const char *myDCEName() override { return "ZqNetProcess_DCE"; }
    void form_logfilename(string &name) override;
    uint64_t get_debugflags() override;
    long get_max_log_size() override;
    int get_max_logbuffer_size() override;
    int get_trunc_on_open() override;
    int transactionOrigin() override { return 12; }
    int resourceManagerPort() override { return netprocessStreamPort(); }
    int daemonPort(int routeKind, SocketType type) override;
    // No central-manager queue.
    int init_cm() { return -1; }
    // The own machine is the resource manager's and counts as reported.
    int init_resd();

    void handleSighup() override;
    void handleSigint() override;
    void handleSigquit() override;
    void handleSigterm() override;

    // A new registration of this daemon itself, referenced once for the
    // caller: the own host and stream port, event queue enabled.
    SchedulerRegistration *getMySchedulerRegistration();

    Semaphore &updateQueuesLock() { return updateQueuesLock_; }
    rmdSchedulerRegistrationManager &registrations() { return registrations_; }
    JobKeySetManager &jobKeySets() { return jobKeySets_; }
    MonitorMachines &machineTimer() { return machineTimer_; }
    // The ENFORCED_RESOURCES of the configuration in force, as the bits of
    // ResMgrMachine::enforcedResourceBit, and its LARGE_PAGE_MEMORY switch.
    unsigned enforcedResources() const { return enforcedResources_.load(); }
    bool largePageMemory() const { return largePageMemory_.load(); }
    const string &spoolDirectory() const { return spool_; }
    // The job of that id with a reference, or null.
    Job *findJob(const string &id) { return store_.findJob(id); }
    // The jobs and steps the job-queue daemons reported in their events.
    JobStepStore &store() { return store_; }

    // Every machine by name, each referenced for the walk, while a shared
    // hold on MachineSync keeps the walks in the lock order.
    class MachineWalk {
      public:
        MachineWalk(ResMgrDaemon &daemon, const char *label);
        ~MachineWalk();
        MachineWalk(const MachineWalk &) = delete;
        MachineWalk &operator=(const MachineWalk &) = delete;
        const std::vector<ZqMachine *> &machines() const { return machines_; }

      private:
        Semaphore &lock_;
        const char *label_;
        std::vector<ZqMachine *> machines_;
    };

  private:
    JobStepStore store_;
    MonitorMachines machineTimer_;
    Semaphore updateQueuesLock_{1, 0};
    Semaphore machineSync_{1, 0};
    string unixPath_;
    // Candidates for being marked down (the liveness monitor's).
    UiList<ResMgrMachine> machineDownList_;
    rmdSchedulerRegistrationManager registrations_;
    JobKeySetManager jobKeySets_;
    string spool_;
    std::atomic<int> shuttingDown_{0};
    std::atomic<int> exitStatus_{0};
    std::atomic<unsigned> enforcedResources_{0};
    std::atomic<bool> largePageMemory_{false};
};
