// RegMgrDaemon: the region manager's process object. It watches the network
// interfaces of its region's execution-daemon machines: their adapter
// reports fill the adapter status path, the heartbeats they send by UDP
// are received on one thread and applied on another, a status timer counts
// missed beats, and a sender thread reports every change to the central
// manager and the resource manager and mails the administrators.
// RegMgrDaemon::theRegMgr points to it while the process lives.
//
// Locks, outermost first: the status change queue, a machine's lock, the
// adapter status path; the heartbeat queue, the region machine list and the
// own-interface record are taken alone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "regmgr/AdapterStatusTree.h"
#include "regmgr/HeartbeatIntake.h"
#include "runtime/process/Timer.h"
#include "runtime/process/ZqNetProcess.h"

class RegMgrMachine;
class SendHeartbeatStatus;
class ZqMachine;
class ZqRegion;

class RegMgrDaemon : public ZqNetProcess {
  public:
    RegMgrDaemon();
    ~RegMgrDaemon() override;

    static RegMgrDaemon *theRegMgr;
    static ZqMachine *allocRegMgrMachine();

    int initialize(int argc, char **argv) override;
    void config() override;
    void init_params() override;
    void set_sigs() override;
    void startThreads() override;
    [[noreturn]] void shutdown() override;
    void reconfig();

    const char *netprocessService() override { return "Tarv_region_mgr"; }
    int netprocessStreamPort() override;
    const char *netprocessUnixPath() override;
    const char *myName() override { return "Tarv_region_mgr"; }
    const char *myDebugName() override { return "regm_debug"; }
    void form_logfilename(string &name) override;
    uint64_t get_debugflags() override;
    long get_max_log_size() override;
    int get_max_logbuffer_size() override;
    int get_trunc_on_open() override;
    int transactionOrigin() override { return 11; }
    int negotiatorPort() override;
    int resourceManagerPort() override;
    int daemonPort(int routeKind, SocketType type) override;

    void handleSighup() override;
    void handleSigint() override;
    void handleSigquit() override;
    void handleSigterm() override;
    void handleSigusr2() override;

    std::string regionName() const;

    AdapterStatusTree &statusTree() { return tree_; }

    // Whether host is an execution-daemon machine of this region.
    bool regionMachineConfigured(const std::string &host) const;
    void addRegionMachine(const std::string &name);
    void removeRegionMachine(const std::string &name);

    // SendAllAdapters: the machine's records rebuilt from its adapter list
    // (machine lock held) and its heartbeat map queued.
    void registerAdapters(RegMgrMachine &machine);
    // RemoveStartdMonitoring.
    void stopWatching(const std::string &machine);

    // The notices: RegMgrNotify to the local master (when master is set),
    // then RegMgrNotifyCmd and RegionMgrInfo to the resource manager.
    void sendNotices(bool master);
    void updateRegionInfo();
    // A new resource manager named by the master.
    void resourceManagerChanged(const std::string &host);

    // The status timer's pass at now (milliseconds).
    void checkStatus(int64_t now);

    void printConfig();
    void dumpRegionMachineNames() const;

  private:
    class StatusManagementTimer : public IntervalTimer {
      public:
        explicit StatusManagementTimer(RegMgrDaemon &d) : daemon_(d) {}
        ~StatusManagementTimer() override { stop(); }

      protected:
        void do_action() override;

      private:
        RegMgrDaemon &daemon_;
    };
    class RegionUpdateTimer : public IntervalTimer {
      public:
        explicit RegionUpdateTimer(RegMgrDaemon &d) : daemon_(d) {}
        ~RegionUpdateTimer() override { stop(); }

      protected:
        void do_action() override;

      private:
        RegMgrDaemon &daemon_;
    };

    static void adapterHeartbeatListen(void *self);
    static void adapterStatusUpdate(void *self);
    static void sendAdapterStatus(void *self);
    void listenLoop();
    void updateLoop();
    void sendLoop();
    void startThread(void (*fn)(void *), const std::string &name);
    // Interfaces of this machine from its stanza.
    std::vector<AdapterStatusTree::Interface> ownInterfaces() const;
    // Machine heartbeat states from the interfaces of the changed entries.
    void updateMachineStates(const std::vector<AdapterStatusTree::Change> &changes);
    void checkOwnInterfaces();
    // The status report of the changes for a manager, or null when it
    // could not be built whole.
    static SendHeartbeatStatus *reportFor(const std::vector<AdapterStatusTree::Change> &changes,
                                          int target);
    void mailAdministrators(const std::string &subject, const std::string &second);
    void postStatusChange(std::vector<AdapterStatusTree::Change> changes,
                          std::vector<std::string> subnetsDown);

    AdapterStatusTree tree_;

    HeartbeatIntake intake_;

    // Changes waiting for the sender thread, and subnets to mail about.
    std::mutex statusChangeLock_;
    std::condition_variable statusChangePosted_;
    std::vector<AdapterStatusTree::Change> statusChanges_;
    std::vector<std::string> subnetMails_;
    bool statusChangePending_ = false;

    mutable std::mutex regionMachineLock_;
    std::vector<std::string> regionMachines_;

    // Own interfaces reported down, and when they were last looked at.
    std::mutex downInterfaceLock_;
    std::vector<std::string> downInterfaces_;
    int64_t lastOwnCheck_ = 0;

    mutable std::mutex settingsLock_;
    std::string region_;
    std::vector<AdapterStatusTree::Interface> own_;
    std::atomic<int> interval_{30};
    std::atomic<int> retries_{2};
    std::atomic<int> port_{0};

    string unixPath_;
    std::atomic<int> shuttingDown_{0};
    StatusManagementTimer statusTimer_{*this};
    RegionUpdateTimer regionTimer_{*this};
};
